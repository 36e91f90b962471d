#include "core/transport/internet/udp/hub.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/common/buf/io.h"

namespace norrix::transport::internet::udp {

namespace {

// Datagrams taken per readiness before the reader lets other work of the loop run.
constexpr int kBurst = 64;
// The control-message buffer of a hub: room for the original destination and more.
constexpr size_t kControlSize = 256;

Error SysError(int err) { return errors::FromCode(std::error_code(err, std::generic_category())); }

net::Destination FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &ss, sizeof(sin));
    uint8_t ip[4];
    std::memcpy(ip, &sin.sin_addr, 4);
    return net::UDPDestination(net::IPAddress(ip), net::Port(ntohs(sin.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof(sin6));
    uint8_t ip[16];
    std::memcpy(ip, &sin6.sin6_addr, 16);
    return net::UDPDestination(net::IPAddress(ip), net::Port(ntohs(sin6.sin6_port)));
  }
  return {};
}

}  // namespace

HubOption HubCapacity(size_t n) {
  return [n](HubParams& p) { p.capacity = n; };
}

Hub::Hub(asio::ip::udp::socket socket, const HubParams& params)
    : loop_(socket.get_executor()),
      socket_(std::move(socket)),
      capacity_(params.capacity),
      recv_orig_dest_(params.recv_orig_dest),
      queue_(std::make_shared<BoundedQueue<Payload>>(params.capacity)) {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (!ec) {
    local_ = net::DestinationFromAddr(ep);
    v6_socket_ = ep.address().is_v6();
  }
  // Reads and sends are made without waiting on the descriptor itself (the reader waits for
  // readiness first), so WriteTo never holds up the thread that calls it.
  socket_.non_blocking(true, ec);
}

Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::Open(asio::ip::udp::socket socket, const HubParams& params) {
  auto hub = std::make_shared<Hub>(std::move(socket), params);
  asio::co_spawn(
      hub->loop_, [hub]() -> Awaitable<void> { co_await hub->ReadLoop(); }, asio::detached);
  return hub;
}

Awaitable<std::optional<Payload>> Hub::Receive(const session::Context* ctx) {
  return queue_->Pop(ctx);
}

Result<UDPMsg> ReadUDPMsg(int fd, std::span<uint8_t> payload, std::span<uint8_t> control) {
  sockaddr_storage from{};
  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.empty() ? nullptr : control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(SysError(errno));
  UDPMsg out;
  // With MSG_TRUNC the kernel reports the datagram's full length; what was stored is the buffer.
  out.n = std::min(static_cast<size_t>(n), payload.size());
  out.oobn = msg.msg_controllen;
  out.flags = msg.msg_flags;
  out.source = FromSockaddr(from);
  return out;
}

net::Destination RetrieveOriginalDest(std::span<const uint8_t> control) {
  // Walked by hand with copies, not with CMSG_NXTHDR over the bytes: the bytes need not be
  // aligned, and a length that points past the end must end the walk, not read beyond it.
  size_t off = 0;
  while (off + sizeof(cmsghdr) <= control.size()) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, sizeof(h));
    if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > control.size() - off) return {};
    if (h.cmsg_level == SOL_IP && h.cmsg_type == IP_ORIGDSTADDR) {
      const size_t data_off = off + CMSG_LEN(0);
      if (h.cmsg_len < CMSG_LEN(0) + 8) return {};
      const uint8_t* d = control.data() + data_off;
      uint8_t ip[4] = {d[4], d[5], d[6], d[7]};
      return net::UDPDestination(net::IPAddress(ip),
                                 net::Port(static_cast<uint16_t>(d[2] << 8 | d[3])));
    }
    off += CMSG_ALIGN(h.cmsg_len);
  }
  return {};
}

Result<bool> Hub::ReadOne(std::span<uint8_t> control) {
  buf::Buffer b = buf::New();
  std::span<uint8_t> room = b.Extend(buf::kSize);
  auto msg = ReadUDPMsg(socket_.native_handle(), room, control);
  if (!msg) {
    const auto code = msg.error().Code();
    if (code == std::errc::resource_unavailable_try_again ||
        code == std::errc::operation_would_block) {
      return false;
    }
    return std::unexpected(msg.error());
  }
  if (msg->n == 0) return true;  // an empty datagram carries nothing to relay
  b.Resize(0, static_cast<int32_t>(msg->n));

  Payload p{std::move(b), msg->source, {}};
  if (recv_orig_dest_ && msg->oobn > 0) {
    p.original_destination = RetrieveOriginalDest(control.first(msg->oobn));
    if (p.original_destination.IsValid()) {
      errors::WriteToLog(
          newError("UDP original destination: ", p.original_destination.String()).AtDebug());
    } else {
      errors::WriteToLog(newError("failed to read UDP original destination"));
    }
  }
  // A full queue drops the datagram: the reader never waits for a slow consumer.
  queue_->TryPush(p);
  return true;
}

Awaitable<void> Hub::ReadLoop() {
  alignas(cmsghdr) std::array<uint8_t, kControlSize> control;
  Error err;
  while (!err) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, kUseTuple);
    if (ec) {
      err = buf::FromIoError(ec);
      break;
    }
    for (int i = 0; i < kBurst; ++i) {
      auto more = ReadOne(control);
      if (!more) {
        err = more.error();
        break;
      }
      if (!*more) break;
    }
  }
  errors::WriteToLog(newError("failed to read UDP msg").Base(err));
  queue_->Close();
}

Result<size_t> Hub::WriteTo(std::span<const uint8_t> bytes, const net::Destination& dest) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!dest.address || !net::IsIP(dest.address.Family())) {
    return std::unexpected(newError("cannot send to ", dest.String(), ": not an IP address"));
  }
  const auto ip = dest.address.IP();
  std::lock_guard lock(fd_mu_);
  if (closed_) return std::unexpected(newError("hub closed"));
  // An IPv6 socket sends to IPv4 destinations through their mapped form.
  if (ip.size() == 4 && !v6_socket_) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(dest.port.Value());
    std::memcpy(&sin.sin_addr, ip.data(), 4);
    std::memcpy(&ss, &sin, sizeof(sin));
    len = sizeof(sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(dest.port.Value());
    if (ip.size() == 4) {
      sin6.sin6_addr.s6_addr[10] = 0xFF;
      sin6.sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(&sin6.sin6_addr.s6_addr[12], ip.data(), 4);
    } else {
      std::memcpy(&sin6.sin6_addr, ip.data(), 16);
    }
    std::memcpy(&ss, &sin6, sizeof(sin6));
    len = sizeof(sin6);
  }
  ssize_t n;
  do {
    n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(SysError(errno));
  return static_cast<size_t>(n);
}

net::Destination Hub::Addr() const {
  std::lock_guard lock(fd_mu_);
  if (closed_) return {};
  return local_;
}

Error Hub::Close() {
  {
    std::lock_guard lock(fd_mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // The socket belongs to the reader's loop: closing it there ends the reader's wait without
  // racing its reads.
  asio::post(loop_, [self = shared_from_this()] {
    std::lock_guard lock(self->fd_mu_);
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

}  // namespace norrix::transport::internet::udp
