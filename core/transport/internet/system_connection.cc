#include "core/transport/internet/system_connection.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <vector>

#include "core/common/task/deadline.h"

namespace norrix::transport::internet {

namespace {

// At most this many buffers (128 KiB) are offered to one stream read, and at most this many are
// handed to one gathering write. Reads of 128 KiB keep the system calls of a bulk transfer few:
// measured on loopback, a relayed connection moves about a quarter more than with 32 KiB reads,
// while larger reads gain nothing more.
constexpr int kMaxReadBuffers = 64;
constexpr size_t kMaxWriteBuffers = 128;

template <typename Endpoint>
net::Destination AddrOf(const Endpoint& ep) {
  return net::DestinationFromAddr(ep);
}

}  // namespace

namespace {

// A socket that may set what Asio knows of its descriptor's state, which only a derived class
// can reach. The socket itself is then moved into a plain one.
template <typename Socket>
class AdoptingSocket : public Socket {
 public:
  explicit AdoptingSocket(Socket&& s) : Socket(std::move(s)) {}

  boost::system::error_code Adopt(const typename Socket::protocol_type& protocol, int fd) {
    boost::system::error_code ec;
    this->assign(protocol, fd, ec);
    if (ec) return ec;
    namespace ops = asio::detail::socket_ops;
    auto& state = this->impl_.get_implementation().state_;
    // Non-blocking from the start (as the user had asked for it), and not a duplicate of
    // another descriptor: closing it takes it off the poller.
    state |= ops::user_set_non_blocking;
    state &= ~ops::possible_dup;
    return ec;
  }
};

}  // namespace

template <typename Socket>
boost::system::error_code AdoptSocket(Socket& socket,
                                      const typename Socket::protocol_type& protocol, int fd) {
  AdoptingSocket<Socket> s(std::move(socket));
  boost::system::error_code ec = s.Adopt(protocol, fd);
  socket = std::move(static_cast<Socket&>(s));
  return ec;
}

template boost::system::error_code AdoptSocket(asio::ip::tcp::socket&, const asio::ip::tcp&, int);
template boost::system::error_code AdoptSocket(asio::ip::udp::socket&, const asio::ip::udp&, int);
template boost::system::error_code AdoptSocket(asio::local::stream_protocol::socket&,
                                               const asio::local::stream_protocol&, int);

template <typename Protocol>
SocketConnection<Protocol>::SocketConnection(Socket socket, std::optional<Endpoint> remote,
                                             SocketFacts facts)
    : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // Reads and writes are tried at once and only wait when the socket says so. (A socket made
  // non-blocking from the start, or dialled in that mode, needs no second system call.)
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    // Relayed data goes out as it comes: small writes are not held back waiting for an
    // acknowledgement.
    if (!facts.no_delay) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  if (facts.just_dialled) last_read_full_ = false;
  if (!remote) {
    Endpoint ep = socket_.remote_endpoint(ec);
    if (!ec) remote = ep;
  }
  if (remote) remote_ = AddrOf(*remote);
}

template <typename Protocol>
net::Destination SocketConnection<Protocol>::LocalAddr() const {
  // Few sessions ever ask, so the system is asked on the first call only.
  std::call_once(local_once_, [this] {
    if (closed_.load()) return;
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = AddrOf(local);
  });
  return local_;
}

template <typename Protocol>
Error SocketConnection<Protocol>::MapError(const boost::system::error_code& ec) const {
  if (closed_.load() &&
      (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    return ClosedError();
  }
  return buf::FromIoError(ec);
}

template <typename Protocol>
Awaitable<Error> SocketConnection<Protocol>::WaitReady(asio::socket_base::wait_type w,
                                                       const std::atomic<int64_t>& deadline) {
  const int64_t d = deadline.load();
  if (d == 0) return WaitReadyUntimed(w);
  return WaitReadyUntil(w, TimePoint{Clock::duration(d)});
}

template <typename Protocol>
Awaitable<boost::system::error_code> SocketConnection<Protocol>::Ready(
    asio::socket_base::wait_type w) {
  if constexpr (kStream) {
    if (w == asio::socket_base::wait_read) {
      // A one-byte peek into the connection's own byte: it completes when data, the end or an
      // error is there and consumes nothing. Unlike a readiness wait it is tried at once and then
      // left to the reactor as it is registered, so a wait costs no extra system call to re-arm
      // the descriptor (several per session otherwise, each taking the poller's lock).
      auto [ec, n] = co_await socket_.async_receive(asio::buffer(&peek_, 1),
                                                    asio::socket_base::message_peek, kUseTuple);
      (void)n;
      co_return ec == asio::error::eof ? boost::system::error_code() : ec;
    }
  }
  auto [ec] = co_await socket_.async_wait(w, kUseTuple);
  co_return ec;
}

template <typename Protocol>
Awaitable<Error> SocketConnection<Protocol>::WaitReadyUntimed(asio::socket_base::wait_type w) {
  for (;;) {
    if (closed_.load()) co_return ClosedError();
    boost::system::error_code ec = co_await Ready(w);
    // A wait cut short by another wait's deadline (see WaitReadyUntil) simply waits again.
    if (ec == asio::error::operation_aborted && !closed_.load()) continue;
    co_return ec ? MapError(ec) : Error();
  }
}

template <typename Protocol>
Awaitable<Error> SocketConnection<Protocol>::WaitReadyUntil(asio::socket_base::wait_type w,
                                                            TimePoint at) {
  // Waiting for readiness consumes nothing, so the deadline may simply cut the wait short: its
  // timer cancels the socket's waits, and every wait that was cut short looks at its own deadline
  // again. One timer and one wait, where racing the two operations would spawn a coroutine for
  // each (a handshake makes a few such waits on every connection).
  for (;;) {
    if (closed_.load()) co_return ClosedError();
    if (Clock::now() >= at) co_return TimeoutError();
    // An entry in the deadline list, not a timer of its own: dropping it when the wait ends
    // first (the common case) wakes no other thread.
    task::Deadline cut;
    cut.Set(socket_.get_executor(), at, [self = this->shared_from_this()] {
      asio::post(self->socket_.get_executor(), [self] {
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      });
    });
    boost::system::error_code ec = co_await Ready(w);
    cut.Cancel();
    if (ec == asio::error::operation_aborted && !closed_.load()) continue;
    co_return ec ? MapError(ec) : Error();
  }
}

template <typename Protocol>
Awaitable<buf::IoResult> SocketConnection<Protocol>::Read(std::span<uint8_t> dst) {
  if (dst.empty()) co_return buf::IoResult{};
  for (;;) {
    if (closed_.load()) co_return buf::IoResult{0, ClosedError()};
    boost::system::error_code ec;
    size_t n = socket_.receive(asio::buffer(dst.data(), dst.size()), 0, ec);
    if (!ec) co_return buf::IoResult{n, {}};
    if (ec != asio::error::would_block) co_return buf::IoResult{0, MapError(ec)};
    Error err = co_await WaitReady(asio::socket_base::wait_read, read_deadline_);
    if (err) co_return buf::IoResult{0, err};
  }
}

template <typename Protocol>
Awaitable<buf::IoResult> SocketConnection<Protocol>::Write(std::span<const uint8_t> src) {
  size_t done = 0;
  while (done < src.size()) {
    if (closed_.load()) co_return buf::IoResult{done, ClosedError()};
    boost::system::error_code ec;
    size_t n = socket_.send(asio::buffer(src.data() + done, src.size() - done), 0, ec);
    if (!ec) {
      done += n;
      if (!kStream) break;  // one datagram
      continue;
    }
    if (ec != asio::error::would_block) co_return buf::IoResult{done, MapError(ec)};
    Error err = co_await WaitReady(asio::socket_base::wait_write, write_deadline_);
    if (err) co_return buf::IoResult{done, err};
  }
  co_return buf::IoResult{done, {}};
}

template <typename Protocol>
std::optional<Result<buf::MultiBuffer>> SocketConnection<Protocol>::TryReadBuffers() {
  int count = kStream ? read_buffers_ : 1;
  buf::MultiBuffer mb;
  mb.reserve(count);
  std::array<asio::mutable_buffer, kMaxReadBuffers> iov;
  for (int i = 0; i < count; ++i) {
    mb.push_back(buf::New());
    std::span<uint8_t> room = mb.back().Extend(buf::kSize);
    iov[i] = asio::buffer(room.data(), room.size());
  }
  boost::system::error_code ec;
  size_t n = socket_.receive(std::span<asio::mutable_buffer>(iov.data(), count), 0, ec);
  if (ec == asio::error::would_block) {
    last_read_full_ = false;
    return std::nullopt;  // the buffers go back to the pool with `mb`
  }
  if (ec) return std::unexpected(MapError(ec));
  // Trim the buffers to what arrived and hand back only those that hold bytes; the unused ones
  // go back to the pool at once.
  size_t left = n;
  size_t used = 0;
  for (buf::Buffer& b : mb) {
    int32_t len = static_cast<int32_t>(std::min<size_t>(left, buf::kSize));
    left -= len;
    b.Resize(0, len);
    if (len > 0 || (!kStream && used == 0)) {
      if (&mb[used] != &b) mb[used] = std::move(b);
      ++used;
    }
  }
  mb.Truncate(used);
  if (kStream) {
    last_read_full_ = n == static_cast<size_t>(count) * buf::kSize;
    if (last_read_full_) {
      read_buffers_ = std::min(read_buffers_ * 2, kMaxReadBuffers);
    } else if (static_cast<int>(used) * 2 < read_buffers_) {
      read_buffers_ = std::max(read_buffers_ / 2, 1);
    }
  }
  return mb;
}

template <typename Protocol>
Awaitable<Result<buf::MultiBuffer>> SocketConnection<Protocol>::ReadMultiBuffer() {
  for (;;) {
    if (closed_.load()) co_return std::unexpected(ClosedError());
    if (!last_read_full_) {
      // Nothing is known to be waiting: wait first, holding no buffer meanwhile. Reads under a
      // deadline (handshakes) wait the same way: thousands of clients that connect and stay
      // silent must not pin a buffer each.
      if (kStream && read_deadline_.load() == 0) {
        // The peek of Ready, right here: an idle connection's read then waits in this one frame.
        auto [ec, n] = co_await socket_.async_receive(asio::buffer(&peek_, 1),
                                                      asio::socket_base::message_peek, kUseTuple);
        (void)n;
        if (ec == asio::error::operation_aborted && !closed_.load()) continue;
        // The end of the stream too: the peek has seen it, a read would only see it again.
        if (ec) co_return std::unexpected(MapError(ec));
      } else {
        Error err = co_await WaitReady(asio::socket_base::wait_read, read_deadline_);
        if (err) co_return std::unexpected(err);
      }
    }
    if (std::optional<Result<buf::MultiBuffer>> got = TryReadBuffers()) co_return std::move(*got);
  }
}

template <typename Protocol>
buf::PollReader* SocketConnection<Protocol>::Poller() {
  if constexpr (kStream) return this;
  return nullptr;
}

template <typename Protocol>
std::optional<Result<buf::MultiBuffer>> SocketConnection<Protocol>::TryReadMultiBuffer() {
  if (closed_.load()) return std::unexpected(ClosedError());
  // As ReadMultiBuffer: unless the last read filled every buffer, take buffers only once a wait
  // has seen data.
  if (!last_read_full_ && !poll_ready_) return std::nullopt;
  poll_ready_ = false;
  return TryReadBuffers();
}

template <typename Protocol>
Awaitable<Error> SocketConnection<Protocol>::WaitReadable() {
  if (!kStream || read_deadline_.load() != 0) {
    return [](SocketConnection* self) -> Awaitable<Error> {
      Error err = co_await self->WaitReady(asio::socket_base::wait_read, self->read_deadline_);
      if (!err) self->poll_ready_ = true;
      co_return err;
    }(this);
  }
  // The peek of Ready as an operation of its own: the caller waits in it alone.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto done = [this, h = std::move(handler)](const boost::system::error_code& ec,
                                                   size_t) mutable { std::move(h)(PeekDone(ec)); };
        auto peek = asio::buffer(&peek_, 1);
        // The completion runs where the caller runs: on the socket's own executor when that is
        // the caller's (the session's loop, as a rule), else bound to the caller's.
        if (ex == socket_.get_executor()) {
          socket_.async_receive(peek, asio::socket_base::message_peek,
                                asio::bind_cancellation_slot(slot, std::move(done)));
        } else {
          socket_.async_receive(
              peek, asio::socket_base::message_peek,
              asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
        }
      },
      asio::use_awaitable);
}

template <typename Protocol>
Error SocketConnection<Protocol>::PeekDone(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted && !closed_.load()) {
    // Cut short by another wait's deadline: the next try finds nothing and waits again.
    return Error();
  }
  // The end of the stream too: the peek has seen it, a read would only see it again.
  if (ec) return MapError(ec);
  poll_ready_ = true;
  return Error();
}

template <typename Protocol>
void SocketConnection<Protocol>::AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) {
  if (!kStream || read_deadline_.load() != 0) {
    buf::PollReader::AsyncWaitReadable(ex, cb);
    return;
  }
  auto done = [this, &cb](const boost::system::error_code& ec, size_t) {
    cb.OnReadable(PeekDone(ec));
  };
  auto peek = asio::buffer(&peek_, 1);
  if (ex == socket_.get_executor()) {
    socket_.async_receive(peek, asio::socket_base::message_peek, std::move(done));
  } else {
    socket_.async_receive(peek, asio::socket_base::message_peek,
                          asio::bind_executor(ex, std::move(done)));
  }
}

template <typename Protocol>
void SocketConnection<Protocol>::AsyncWaitSocket(bool write, const Executor& ex,
                                                 buf::ReadableCallback& cb) {
  auto done = [this, &cb](const boost::system::error_code& ec, size_t = 0) {
    // Cut short by another wait's deadline, or the end of the stream the peek saw: the next call
    // tells what there is.
    if (ec == asio::error::eof || (ec == asio::error::operation_aborted && !closed_.load())) {
      cb.OnReadable(Error());
      return;
    }
    cb.OnReadable(ec ? MapError(ec) : Error());
  };
  auto start = [&](auto handler) {
    if (write) {
      socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
    } else {
      // The peek of Ready: tried at once, and no system call to re-arm the descriptor.
      socket_.async_receive(asio::buffer(&peek_, 1), asio::socket_base::message_peek,
                            std::move(handler));
    }
  };
  if (ex == socket_.get_executor()) {
    start(std::move(done));
  } else {
    start(asio::bind_executor(ex, std::move(done)));
  }
}

template <typename Protocol>
std::optional<Error> SocketConnection<Protocol>::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  if constexpr (!kStream) {
    return std::nullopt;
  } else {
    Error err;
    if (closed_.load() && !mb.IsEmpty()) {
      err = ClosedError();
    } else {
      size_t first = 0;  // buffers before this one are written
      boost::system::error_code ec = TrySend(mb, first);
      if (ec == asio::error::would_block) return std::nullopt;
      if (ec) err = MapError(ec);
    }
    buf::ReleaseMulti(mb);
    return err;
  }
}

template <typename Protocol>
Awaitable<Error> SocketConnection<Protocol>::WriteMultiBuffer(buf::MultiBuffer mb) {
  if constexpr (!kStream) {
    for (buf::Buffer& b : mb) {
      buf::IoResult r = co_await Write(b.Bytes());
      if (r.err) co_return r.err;
    }
    co_return Error();
  } else {
    size_t first = 0;  // buffers before this one are written
    for (;;) {
      if (closed_.load()) co_return ClosedError();
      boost::system::error_code ec = TrySend(mb, first);
      if (!ec) co_return Error();
      if (ec != asio::error::would_block) co_return MapError(ec);
      Error err = co_await WaitReady(asio::socket_base::wait_write, write_deadline_);
      if (err) co_return err;
    }
  }
}

template <typename Protocol>
boost::system::error_code SocketConnection<Protocol>::TrySend(buf::MultiBuffer& mb, size_t& first) {
  std::array<asio::const_buffer, kMaxWriteBuffers> iov;
  for (;;) {
    while (first < mb.size() && mb[first].IsEmpty()) mb[first++].Release();
    if (first == mb.size()) return {};
    size_t count = 0;
    for (size_t i = first; i < mb.size() && count < iov.size(); ++i) {
      std::span<const uint8_t> s = std::as_const(mb[i]).Bytes();
      if (!s.empty()) iov[count++] = asio::buffer(s.data(), s.size());
    }
    boost::system::error_code ec;
    size_t n = socket_.send(std::span<const asio::const_buffer>(iov.data(), count), 0, ec);
    if (ec) return ec;
    for (size_t i = first; n > 0 && i < mb.size(); ++i) {
      int32_t take = static_cast<int32_t>(std::min<size_t>(n, mb[i].Len()));
      mb[i].Advance(take);
      n -= take;
    }
  }
}

template <typename Protocol>
Error SocketConnection<Protocol>::Close() {
  if (closed_.exchange(true)) return {};
  // The socket belongs to its executor: close it there. Pending waits end with an error; the
  // descriptor number is given up exactly once.
  asio::dispatch(socket_.get_executor(), [self = this->shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

template <typename Protocol>
Error SocketConnection<Protocol>::CloseWrite() {
  if constexpr (!kStream) {
    return Connection::CloseWrite();
  } else {
    if (closed_.load()) return ClosedError();
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    return ec ? MapError(ec) : Error();
  }
}

template <typename Protocol>
Error SocketConnection<Protocol>::SetReadDeadline(TimePoint t) {
  read_deadline_.store(t.time_since_epoch().count());
  return {};
}

template <typename Protocol>
Error SocketConnection<Protocol>::SetWriteDeadline(TimePoint t) {
  write_deadline_.store(t.time_since_epoch().count());
  return {};
}

template <typename Protocol>
Result<int> SocketConnection<Protocol>::SyscallFd() const {
  if (closed_.load()) return std::unexpected(ClosedError());
  return static_cast<int>(const_cast<Socket&>(socket_).native_handle());
}

template <typename Protocol>
Result<int> SocketConnection<Protocol>::SpliceFd() const {
  if constexpr (!kStream) {
    return std::unexpected(newError("not a stream socket"));
  } else {
    return SyscallFd();
  }
}

template class SocketConnection<asio::ip::tcp>;
template class SocketConnection<asio::ip::udp>;
template class SocketConnection<asio::local::stream_protocol>;

}  // namespace norrix::transport::internet
