/*
 * Applies the settings of a SocketConfig to a raw descriptor through setsockopt, and binds
 * outgoing UDP sockets to a source address. The outbound and inbound functions share one pattern:
 * the network name decides which protocol options apply, and the first failing call ends the
 * function, leaving the options set before it in place. A setting that is not given makes no
 * system call, so the socket keeps the kernel's value.
 */
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/transport/internet/connection.h"
#include "core/transport/internet/sockopt.h"

namespace norrix::transport::internet {

namespace {

Error Errno(int e) { return errors::FromCode(std::error_code(e, std::system_category())); }

// Sets an int option; the failure is `what` with the system error as cause.
Error SetInt(int fd, int level, int opt, int value, const char* what) {
  if (setsockopt(fd, level, opt, &value, sizeof(value)) != 0) {
    return newError(what).Base(Errno(errno));
  }
  return {};
}

// Matching is exact: a name in neither list gets neither the TCP nor the UDP options, but still
// the ones that do not depend on the protocol.
bool IsTCP(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUDP(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

}  // namespace

// For example, (false, true) gives "udp6", a name that IsUDP accepts.
std::string NetworkName(bool tcp, bool v6) {
  return std::string(tcp ? "tcp" : "udp") + (v6 ? "6" : "4");
}

Error ApplyOutboundSocketOptions(std::string_view network, int fd, const SocketConfig& config) {
  if (config.mark() != 0) {
    if (Error e = SetInt(fd, SOL_SOCKET, SO_MARK, config.mark(), "failed to set SO_MARK")) return e;
  }
  if (IsTCP(network)) {
    // There are three states: Enable writes 1, Disable writes 0, and any other value leaves the
    // system default alone.
    switch (config.tfo()) {
      case SocketConfig::Enable:
        if (Error e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1,
                             "failed to set TCP_FASTOPEN_CONNECT=1")) {
          return e;
        }
        break;
      case SocketConfig::Disable:
        if (Error e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 0,
                             "failed to set TCP_FASTOPEN_CONNECT=0")) {
          return e;
        }
        break;
      default:
        break;
    }
  }
  // IP_TRANSPARENT allows binding to an address that is not local, so it has to be set before the
  // bind. It needs elevated network privileges, without which this call fails.
  if (IsEnabled(config.tproxy())) {
    if (Error e = SetInt(fd, IPPROTO_IP, IP_TRANSPARENT, 1, "failed to set IP_TRANSPARENT")) {
      return e;
    }
  }
  return {};
}

Error BindAddr(int fd, std::span<const uint8_t> ip, uint32_t port) {
  // SO_REUSEADDR affects only a later bind, hence the order.
  if (Error e = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "failed to set resuse_addr")) {
    return e.AtWarning();
  }
  // Large enough and aligned for both address families. Zeroing it leaves the IPv6 flow label and
  // scope id at 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    // The address bytes are copied as they stand, already in network order; only the port needs
    // htons.
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    // An empty address ends here too, with SO_REUSEADDR already set but nothing bound.
    return newError("unexpected length of ip");
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Errno(errno);
  return {};
}

Error ApplyInboundSocketOptions(std::string_view network, int fd, const SocketConfig& config) {
  if (IsTCP(network)) {
    switch (config.tfo()) {
      case SocketConfig::Enable:
        // On a listener the value is the length of the queue of pending fast open requests, not a
        // plain switch; 0 turns the feature off.
        if (Error e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, 1, "failed to set TCP_FASTOPEN=1")) {
          return e;
        }
        break;
      case SocketConfig::Disable:
        if (Error e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, 0, "failed to set TCP_FASTOPEN=0")) {
          return e;
        }
        break;
      default:
        break;
    }
  }
  if (IsEnabled(config.tproxy())) {
    if (Error e = SetInt(fd, IPPROTO_IP, IP_TRANSPARENT, 1, "failed to set IP_TRANSPARENT")) {
      return e;
    }
  }
  // With this option each received datagram carries its original destination as a control message,
  // which a receiver can read with recvmsg.
  if (config.receive_original_dest_address() && IsUDP(network)) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof(one)) != 0) {
      return Errno(errno);
    }
  }
  return {};
}

}  // namespace norrix::transport::internet
