// glibc's <netinet/in.h> must come before the kernel header, which then leaves its own
// definitions out.
#include <netinet/in.h>
#include <sys/socket.h>
// (keep this order)
#include <linux/netfilter_ipv4.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/transport/internet/tcp/tcp.h"

namespace norrix::transport::internet::tcp {

Result<net::Destination> GetOriginalDestination(const Connection& conn) {
  const auto* sys = dynamic_cast<const SyscallConn*>(&conn);
  if (sys == nullptr) return std::unexpected(newError("unable to get syscall.Conn"));
  Result<int> fd = sys->SyscallFd();
  if (!fd) return std::unexpected(newError("failed to control connection").Base(fd.error()));
  // The kernel writes an IPv4 socket address: port at bytes 2-3 (high byte first), address at
  // bytes 4-7.
  uint8_t addr[sizeof(sockaddr_in6)] = {};
  socklen_t len = sizeof(addr);
  if (getsockopt(*fd, SOL_IP, SO_ORIGINAL_DST, addr, &len) != 0) {
    Error cause = errors::FromCode(std::error_code(errno, std::system_category()));
    errors::WriteToLog(newError("failed to call getsockopt").Base(cause));
    return std::unexpected(newError("failed to call getsockopt"));
  }
  net::Port port = net::PortFromBytes(addr + 2);
  return net::TCPDestination(net::IPAddress(std::span<const uint8_t>(addr + 4, 4)), port);
}

}  // namespace norrix::transport::internet::tcp
