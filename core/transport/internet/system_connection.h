#pragma once
// The connection over a system socket: TCP and Unix stream sockets, and connected UDP sockets
// (one datagram per read and per write). Transports wrap accepted or dialled sockets in it.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

// What the maker of a socket knows about it that spares its connection system calls.
struct SocketFacts {
  // TCP_NODELAY is on already (an accepted socket takes it over from its listener).
  bool no_delay = false;
  // This side has just connected the socket: its peer has most likely sent nothing yet, so the
  // first read waits for data (a wait that still looks at once) instead of reading into fresh
  // buffers first.
  bool just_dialled = false;
};

// Makes `socket` (closed, of the right executor) own `fd`, a descriptor that this process has
// just made with SOCK_NONBLOCK (socket or accept4) and that no other descriptor shares. Asio is
// told both: it neither switches the descriptor to non-blocking again nor, before closing it,
// removes it from its poller by a call of its own (closing it does that).
template <typename Socket>
boost::system::error_code AdoptSocket(Socket& socket,
                                      const typename Socket::protocol_type& protocol, int fd);

template <typename Protocol>
class SocketConnection final : public Connection,
                               public buf::PollReader,
                               public SyscallConn,
                               public SpliceSocket,
                               public std::enable_shared_from_this<SocketConnection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

  // Takes an open (connected) socket. Use New() so that the connection is shared-owned. `remote`
  // is the peer's address when the caller knows it already (accepted from it, dialled it); else
  // the system is asked. The local address is asked for when first wanted.
  explicit SocketConnection(Socket socket, std::optional<Endpoint> remote = std::nullopt,
                            SocketFacts facts = {});

  static std::shared_ptr<SocketConnection> New(Socket socket,
                                               std::optional<Endpoint> remote = std::nullopt,
                                               SocketFacts facts = {}) {
    return std::make_shared<SocketConnection>(std::move(socket), std::move(remote), facts);
  }

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Stream sockets offer polled reads (the same results as ReadMultiBuffer), so that an idle
  // relay waits for the socket in its own frame.
  buf::PollReader* Poller() override;
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override;
  void AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) override;
  // Stream sockets send what the socket takes now; the rest is left for WriteMultiBuffer.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  Error Close() override;
  // Stream sockets: shutdown(SHUT_WR). Datagram sockets cannot half-close.
  Error CloseWrite() override;
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  // The socket's own executor: a connection keeps no second copy of it. (This Asio version's
  // get_executor is not const; it only reads.)
  Executor GetExecutor() const override { return const_cast<Socket&>(socket_).get_executor(); }
  Result<int> SyscallFd() const override;
  // Stream sockets only: a datagram's bounds would not survive a pipe.
  Result<int> SpliceFd() const override;
  void AsyncWaitSocket(bool write, const Executor& ex, buf::ReadableCallback& cb) override;

  // The socket itself, for code that needs a socket-level operation. Use it on GetExecutor()
  // only, and never close it directly.
  Socket& socket() { return socket_; }

 private:
  static constexpr bool kStream =
      std::is_same_v<Socket, asio::basic_stream_socket<Protocol, Executor>>;

  // Waits until the socket is readable (writable), the deadline passes or it is closed.
  Awaitable<Error> WaitReady(asio::socket_base::wait_type w, const std::atomic<int64_t>& deadline);
  Awaitable<Error> WaitReadyUntimed(asio::socket_base::wait_type w);
  // One wait for readiness: the error that ended it (none when ready; the end of a stream counts
  // as ready, a reset or another failure is its error).
  Awaitable<boost::system::error_code> Ready(asio::socket_base::wait_type w);
  // What a polled wait's peek that ended with `ec` gives (and notes data as ready).
  Error PeekDone(const boost::system::error_code& ec);
  Awaitable<Error> WaitReadyUntil(asio::socket_base::wait_type w, TimePoint at);
  Error MapError(const boost::system::error_code& ec) const;
  // Sends the stream's buffers from `first` on until all are sent (none) or the socket fails or
  // would block (that error; `first` and the buffers then say what is left). Never waits; its
  // I/O vector lives on the stack, not on the heap or in a writing coroutine's frame.
  boost::system::error_code TrySend(buf::MultiBuffer& mb, size_t& first);
  // One non-blocking read into fresh buffers (several for a stream); nothing when no data is
  // ready. A plain function, so that a waiting read's coroutine frame holds none of its state.
  std::optional<Result<buf::MultiBuffer>> TryReadBuffers();

  // Never moved nor reassigned once made, so its executor may be read from any thread.
  Socket socket_;
  std::atomic<bool> closed_{false};
  // Deadlines as steady-clock ticks; 0 means none.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  // How many buffers the next stream read offers; grows while reads fill them all.
  int read_buffers_ = 1;
  // Where a read wait peeks (see Ready); never read otherwise.
  uint8_t peek_ = 0;
  // The last stream read filled every buffer: more is likely waiting, so read before waiting.
  // Set at first too: a new connection's first bytes (a client's greeting) are often there
  // already; not for a socket this side has just dialled (see SocketFacts).
  bool last_read_full_ = true;
  // A polled wait has just seen the socket readable: the next try reads.
  bool poll_ready_ = false;
  mutable std::once_flag local_once_;
  mutable net::Destination local_;
  net::Destination remote_;
};

using TCPConnection = SocketConnection<asio::ip::tcp>;
using UDPConnection = SocketConnection<asio::ip::udp>;
using UnixConnection = SocketConnection<asio::local::stream_protocol>;

extern template class SocketConnection<asio::ip::tcp>;
extern template class SocketConnection<asio::ip::udp>;
extern template class SocketConnection<asio::local::stream_protocol>;

}  // namespace norrix::transport::internet
