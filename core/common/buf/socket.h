#pragma once
// Byte streams over Asio streams, the bridge between transports and the buffer readers/writers.
//
// StreamAdapter<Stream> wraps any Asio stream (a TLS stream, for instance) and owns it.
// SocketStream<Socket> wraps a stream socket (TCP or Unix) and adds RawSocket, so NewReader can
// wait for data before taking a buffer and read vectored, and NewWriter can gather-write.
//
// Use an adapter from the executor (event loop) of its stream. One read and one write may be in
// flight at once (the two directions of a session). Close closes the socket once: a second Close
// does nothing, so it can never close a descriptor that the system has handed out again.

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <span>
#include <utility>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/common.h"
#include "core/common/errors/errors.h"

namespace norrix::buf {

// The error of a raw read or wait on a socket that is not open.
Error ClosedSocketError();

template <typename Stream>
class StreamAdapter : public ByteReader,
                      public ByteWriter,
                      public VectoredWriter,
                      public common::Closable {
 public:
  explicit StreamAdapter(Stream stream) : stream_(std::move(stream)) {}
  template <typename... Args>
  explicit StreamAdapter(std::in_place_t, Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  Awaitable<IoResult> Read(std::span<uint8_t> dst) override {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(dst.data(), dst.size()), kUseTuple);
    co_return IoResult{n, FromIoError(ec)};
  }

  Awaitable<IoResult> Write(std::span<const uint8_t> src) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(src.data(), src.size()), kUseTuple);
    co_return IoResult{n, FromIoError(ec)};
  }

  Awaitable<IoResult> WriteV(std::span<const asio::const_buffer> blocks) override {
    auto [ec, n] = co_await asio::async_write(stream_, blocks, kUseTuple);
    co_return IoResult{n, FromIoError(ec)};
  }

  // Closes the underlying socket (pending operations end with an error). Idempotent.
  Error Close() override {
    boost::system::error_code ec;
    auto& sock = stream_.lowest_layer();
    if (!sock.is_open()) return {};
    sock.close(ec);
    return FromIoError(ec);
  }

 protected:
  Stream stream_;
};

template <typename Socket>
class SocketStream final : public StreamAdapter<Socket>, public RawSocket {
 public:
  explicit SocketStream(Socket socket) : StreamAdapter<Socket>(std::move(socket)) {}

  Error Usable() const override { return this->stream_.is_open() ? Error() : ClosedSocketError(); }

  Awaitable<Error> WaitReadable() override {
    if (!this->stream_.is_open()) co_return ClosedSocketError();
    auto [ec] = co_await this->stream_.async_wait(asio::socket_base::wait_read, kUseTuple);
    co_return FromIoError(ec);
  }

  std::optional<IoResult> TryRead(std::span<const asio::mutable_buffer> blocks) override {
    Socket& s = this->stream_;
    if (!s.is_open()) return IoResult{0, ClosedSocketError()};
    boost::system::error_code ec;
    // Only synchronous calls see this flag; asynchronous operations are unaffected.
    if (!s.non_blocking()) {
      s.non_blocking(true, ec);
      if (ec) return IoResult{0, FromIoError(ec)};
    }
    while (true) {
      size_t n = s.read_some(blocks, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
      if (ec == asio::error::interrupted) continue;
      return IoResult{n, FromIoError(ec)};
    }
  }
};

using TcpStream = SocketStream<asio::ip::tcp::socket>;
using UnixStream = SocketStream<asio::local::stream_protocol::socket>;

}  // namespace norrix::buf
