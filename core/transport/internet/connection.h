#pragma once
// Connection: what every transport hands out — a byte stream (or, for UDP dials and the inbound
// UDP worker, a datagram connection: each write sends one datagram, each read returns one) that
// also speaks the buffer model of buf::Reader / buf::Writer.
//
// Rules every implementation keeps:
//   * Read, Write, ReadMultiBuffer and WriteMultiBuffer are coroutines. One task reads and one task
//     writes at a time; a read and a write may be pending together.
//   * Close is idempotent and may be called from any thread. From its return on, every call fails
//     with ClosedError(); pending reads and writes end with an error. The socket itself is released
//     on the connection's executor (at once when Close is called there). A second Close does
//     nothing; in particular it never closes a descriptor the system has since handed to someone
//     else.
//   * An idle connection pins no 2 KiB buffer: ReadMultiBuffer waits for data first and only then
//     takes buffers from the pool.
//   * A deadline is a point in time after which waiting reads (writes) fail with TimeoutError();
//     the default-made time point clears it. It applies to the waits that begin after it was set.
//   * GetExecutor() is the executor that owns the connection's I/O objects. Tasks that use the
//     connection should run there (the session's loop).

#include <chrono>
#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"

namespace norrix::transport::internet {

inline constexpr errors::Component newError{"core/transport/internet"};

// Deadlines are points on the steady clock; TimePoint{} means "no deadline".
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The shared error of a passed deadline ("i/o timeout"), compared by identity.
Error TimeoutError();
// The shared error of an operation on a closed connection
// ("use of closed network connection"), compared by identity.
Error ClosedError();

class Connection : public buf::Reader,
                   public buf::Writer,
                   public buf::ByteReader,
                   public buf::ByteWriter {
 public:
  ~Connection() override = default;

  // buf::ByteReader / buf::ByteWriter: Read and Write are inherited as pure virtuals.

  // buf::Reader. The default takes one buffer and reads once into it; transports that can wait
  // for readability override it so that no buffer is held while nothing arrives.
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // buf::Writer. The default writes the buffers one after another with WriteAllBytes.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

  virtual Error Close() = 0;
  // Ends the sending direction alone (a TCP FIN): the peer reads the end of the stream while this
  // side can still read. Relays call it when one direction of a session has ended, so that the end
  // reaches the other side at once instead of when the whole session ends. Use it from
  // GetExecutor(). The default, for connections that cannot half-close, does nothing and says so
  // with an error; callers may ignore it.
  virtual Error CloseWrite();

  // The two ends as destinations (TCP for streams, UDP for datagrams). A connection without such
  // addresses gives the empty destination.
  virtual net::Destination LocalAddr() const = 0;
  virtual net::Destination RemoteAddr() const = 0;

  // Sets both deadlines: the read deadline first, the write deadline only when that succeeded.
  virtual Error SetDeadline(TimePoint t);
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  virtual Executor GetExecutor() const = 0;
};

// A connection that wraps another and passes on everything it does not change itself.
class ForwardingConnection : public Connection {
 public:
  explicit ForwardingConnection(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override { return inner_->Read(dst); }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    return inner_->Write(src);
  }
  Error Close() override { return inner_->Close(); }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

 protected:
  std::shared_ptr<Connection> inner_;
};

// Offered by connections that sit directly on a system socket, so that socket-level questions
// (the original destination of a redirected connection) can be asked. Wrappers that do not change
// the bytes (the counting connection) forward it.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  // The socket's descriptor, or an error when the connection is closed. The descriptor stays
  // owned by the connection: use it at once, never keep it.
  virtual Result<int> SyscallFd() const = 0;
};

// Offered by stream connections that sit directly on a system socket, for a relay that moves the
// bytes between two of them inside the kernel (splice(2), core/transport/internet/splice.h): the
// descriptor, and waits for the socket through the connection's own reactor. Wrappers that see the
// bytes (the counting connection) do not offer it.
class SpliceSocket {
 public:
  virtual ~SpliceSocket() = default;
  // The socket's descriptor, or ClosedError() once the connection is closed. Use it at once, on
  // the connection's loop, and never keep it.
  virtual Result<int> SpliceFd() const = 0;
  // Calls cb.OnReadable once, through `ex`, when the socket is worth a try again: readable (data,
  // its end, or a failure the next call tells) or, with `write`, writable. An error when the wait
  // itself saw one that a later call would not (a reset it consumed) or the connection is closed
  // (ClosedError()). One wait of each kind at a time; `cb` must stay alive until called.
  virtual void AsyncWaitSocket(bool write, const Executor& ex, buf::ReadableCallback& cb) = 0;
};

}  // namespace norrix::transport::internet
