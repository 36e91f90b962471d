#pragma once
// The WebSocket connection shared by the dialer and the listener.

#include <atomic>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <vector>

#include "core/transport/internet/conn_stream.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/websocket/websocket.h"

namespace norrix::transport::internet {

// Beast ends a WebSocket connection by tearing its stream down; the connection under it is closed
// by WsConnection::Close instead, so the teardown has nothing left to do.
void teardown(boost::beast::role_type, ConnStream&, boost::system::error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type, ConnStream& stream, Handler&& handler) {
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}

// What the library does when an operation runs out of time: close the connection.
inline void beast_close_socket(ConnStream& stream) { stream.CloseConnection(); }

}  // namespace norrix::transport::internet

namespace norrix::transport::internet::websocket {

namespace beast = boost::beast;
using Stream = beast::websocket::stream<ConnStream>;

// Fixed limits of the library's use.
inline constexpr std::chrono::seconds kHandshakeTimeout{8};
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The most payload one binary message of WriteMultiBuffer carries: large enough that a relay's
// write is one message (each message costs a write of its own), small enough to bound what a
// reader behind a buffering proxy must take at once.
inline constexpr size_t kMessageSize = 65536;
// What one ReadMultiBuffer asks of the WebSocket stream at most.
inline constexpr size_t kReadSize = 32768;

// Sets the options both sides use: binary messages, no compression, no message size limit (reads
// stream the payload through, never holding a whole message), no automatic fragmentation.
void SetStreamOptions(Stream& ws);

// A stream connection over one WebSocket connection. The byte stream is the concatenation of the
// payloads of all data messages (text and binary alike); writes leave as binary messages.
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  // `raw` is the connection under the WebSocket stream (TLS for "wss"); `ws` runs over it on
  // raw->GetExecutor().
  WsConnection(std::shared_ptr<Connection> raw, std::unique_ptr<Stream> ws,
               net::Destination remote);
  ~WsConnection() override;

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  // Sends the bytes as one binary message.
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  // Up to kReadSize bytes of the stream in one read.
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Sends the bytes as binary messages of at most kMessageSize bytes each.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends a close message (normal closure) and closes the connection under it once the peer
  // answered, or after kCloseTimeout at the latest. Idempotent; any thread.
  Error Close() override;
  net::Destination LocalAddr() const override { return raw_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Awaitable<buf::IoResult> ReadHere(std::span<uint8_t> dst);
  Awaitable<Error> WriteHere(std::vector<asio::const_buffer> message);
  // Sends one message from any executor.
  Awaitable<Error> WriteMessage(std::vector<asio::const_buffer> message);
  Awaitable<void> CloseHere();
  Error ReadError(const boost::system::error_code& ec);
  Error WriteError(const boost::system::error_code& ec);

  std::shared_ptr<Connection> raw_;
  std::unique_ptr<Stream> ws_;
  Executor ex_;
  net::Destination remote_;
  std::atomic<bool> closed_{false};
};

// A connection whose first reads give bytes that were read from `inner` already (what a client
// sent right behind its upgrade request).
class PrefixConn final : public ForwardingConnection {
 public:
  PrefixConn(std::shared_ptr<Connection> inner, std::vector<uint8_t> prefix)
      : ForwardingConnection(std::move(inner)), prefix_(std::move(prefix)) {}
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;

 private:
  std::vector<uint8_t> prefix_;
  size_t offset_ = 0;
};

}  // namespace norrix::transport::internet::websocket
