#pragma once
// The UDP hub: a listening UDP socket with one reader task that turns every received datagram
// into a Payload (content, sender, and the original destination of transparently redirected
// traffic) on a bounded queue. Inbound UDP workers and the mKCP listener receive through it and
// answer with WriteTo.

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/udp/queue.h"

namespace norrix::transport::internet::udp {

inline constexpr errors::Component newError{"core/transport/internet/udp"};

// One received datagram.
struct Payload {
  // The datagram (its first 2048 bytes); owned by whoever takes the payload from the queue.
  buf::Buffer content;
  // The sender's IP and port.
  net::Destination source;
  // Where the datagram was sent before transparent redirection; invalid when unknown.
  net::Destination original_destination;
};

// What a hub is opened with.
struct HubParams {
  // The number of payloads the queue holds.
  size_t capacity = 256;
  // Whether to read the original destination of each datagram.
  bool recv_orig_dest = false;
};

// Adjusts a hub before it opens.
using HubOption = std::function<void(HubParams&)>;
// Sets the number of payloads the queue holds (default 256).
HubOption HubCapacity(size_t n);

class Hub : public Listener, public std::enable_shared_from_this<Hub> {
 public:
  // Use ListenUDP (or Open); public only for make_shared.
  Hub(asio::ip::udp::socket socket, const HubParams& params);
  ~Hub() override;

  // Takes an open, bound socket and starts its reader task on the socket's loop.
  static std::shared_ptr<Hub> Open(asio::ip::udp::socket socket, const HubParams& params);

  // The next payload, in arrival order; none once the hub is closed and the queued payloads are
  // taken, or when `ctx` is cancelled while waiting.
  Awaitable<std::optional<Payload>> Receive(const session::Context* ctx = nullptr);

  // Sends the bytes as one datagram from the hub's socket to the destination's IP and port.
  // Never waits: when the socket's send buffer is full the datagram is refused with the system's
  // error (UDP may lose datagrams; the caller decides whether to resend). Any thread may call it.
  Result<size_t> WriteTo(std::span<const uint8_t> bytes, const net::Destination& dest);

  // The socket's local address (UDP); invalid once there is no socket.
  net::Destination Addr() const override;

  // Closes the socket; the reader task then ends and the queue ends after what it holds. Always
  // succeeds; a second call does nothing.
  Error Close() override;

  size_t capacity() const { return capacity_; }
  // The loop the hub's reader runs on, where its sessions live too.
  const Executor& GetExecutor() const { return loop_; }

 private:
  Awaitable<void> ReadLoop();
  // One datagram read without waiting: true when one was taken (or dropped), false when the
  // socket has nothing more to give now; an error ends the reader.
  Result<bool> ReadOne(std::span<uint8_t> control);

  Executor loop_;
  asio::ip::udp::socket socket_;
  size_t capacity_;
  bool recv_orig_dest_;
  std::shared_ptr<BoundedQueue<Payload>> queue_;
  net::Destination local_;
  bool v6_socket_ = false;
  // Guards the socket's descriptor against a close while WriteTo sends on it.
  mutable std::mutex fd_mu_;
  bool closed_ = false;
};

// Parses Linux socket control messages and gives the destination of the first IPv4 original
// destination message (SOL_IP / IP_ORIGDSTADDR) as a UDP destination; the invalid destination
// when the bytes do not parse or hold no such message.
net::Destination RetrieveOriginalDest(std::span<const uint8_t> control);

// The result of one ReadUDPMsg.
struct UDPMsg {
  size_t n = 0;     // payload bytes stored (at most the buffer's size)
  size_t oobn = 0;  // control bytes stored
  int flags = 0;    // recvmsg flags (MSG_TRUNC: the datagram was longer than the buffer)
  net::Destination source;
};

// One recvmsg on the descriptor without waiting: the datagram into `payload`, its control
// messages into `control`. A socket with nothing to read fails with the system's would-block
// error (errors::Error::Code() == std::errc::resource_unavailable_try_again).
Result<UDPMsg> ReadUDPMsg(int fd, std::span<uint8_t> payload, std::span<uint8_t> control);

}  // namespace norrix::transport::internet::udp
