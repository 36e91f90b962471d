#pragma once
// The WebSocket connection shared by the dialer and the listener.

#include <array>
#include <atomic>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>

#include "core/common/buf/async_mutex.h"
#include "core/common/buf/multi_buffer.h"
#include "core/transport/internet/conn_stream.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/websocket/websocket.h"

namespace norrix::transport::internet {

// The library tears its stream down only when a handshake fails; the callers close the connection
// under it themselves, so the teardown has nothing left to do.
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

// Fixed limits.
inline constexpr std::chrono::seconds kHandshakeTimeout{8};
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The most payload one binary message of WriteMultiBuffer carries: large enough that a relay's
// write is one message, small enough to bound what a reader behind a buffering proxy must take at
// once.
inline constexpr int32_t kMessageSize = 65536;

// Sets the handshake options both sides use: no compression.
void SetStreamOptions(Stream& ws);

// A stream connection over one WebSocket connection whose handshake is done. The byte stream is
// the concatenation of the payloads of all data messages (text and binary alike); writes leave as
// binary messages. The library makes the handshakes; the messages are framed here, straight on
// the buffers of the connection under them: a write is one gathered write of headers and payload
// (a client masks its own buffers in place), a read hands the received buffers on with the frame
// headers cut out, so payload bytes are not copied (but for the smaller side of a buffer a frame
// ends inside). Pings are answered; a close message from the peer is answered and ends the
// stream. Over a connection that offers polled reads and non-waiting writes (plain TCP), so does
// this one, on its executor only: frames that have arrived are parsed without a wait, and
// messages go to the connection under it without one; ReadMultiBuffer and WriteMultiBuffer
// called there try that first.
class WsConnection final : public Connection,
                           public buf::PollReader,
                           public std::enable_shared_from_this<WsConnection> {
 public:
  enum class Role { kClient, kServer };
  // `raw` is the connection under the WebSocket stream (TLS for "wss"); `received` holds bytes
  // already read from it behind the handshake. Everything runs on raw->GetExecutor().
  WsConnection(std::shared_ptr<Connection> raw, Role role, net::Destination remote,
               buf::MultiBuffer received = {});
  ~WsConnection() override;

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  // Sends the bytes as one binary message.
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  // The payload that has arrived, as it came (at least one byte unless the stream ended).
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Sends the bytes as binary messages of at most kMessageSize bytes each, in one write.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Polled reads when the connection under it has them (none over TLS). A control frame met by a
  // try is answered by the wait that follows it, which then completes at once.
  buf::PollReader* Poller() override { return raw_poll_ != nullptr ? this : nullptr; }
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override;
  void AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) override;
  // Frames the buffers as WriteMultiBuffer does and offers them to the connection under it; the
  // framed bytes it does not take are sent first by the next write, so `mb` is then empty.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  // Sends a close message (normal closure) and closes the connection under it once the peer
  // answered, or after kCloseTimeout at the latest. Idempotent; any thread.
  Error Close() override;
  net::Destination LocalAddr() const override { return raw_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Control {
    uint8_t opcode = 0;
    uint8_t len = 0;
    std::array<uint8_t, 125> payload{};
  };

  Awaitable<Result<buf::MultiBuffer>> ReadHere();
  Awaitable<Result<buf::MultiBuffer>> ReadFrames();
  // Moves the payload of the data frames in `in_` to `out`. Stops behind a control frame (given
  // back) or where more bytes are needed (nothing given back); a violation of the protocol is an
  // error.
  Result<std::optional<Control>> Parse(buf::MultiBuffer& out);
  // A protocol violation ends the stream: what was read is dropped and the connection closes.
  void EndStream(Error err, buf::MultiBuffer& out);
  // Answers a ping, or a close message (which ends the stream).
  Awaitable<void> Answer(const Control& c);
  // Drops data until the peer's close message; reads more only when `read` is set.
  Awaitable<void> DrainToClose(bool read);
  // Appends the payload (consumed) to `frames` as messages of at most max_size bytes (at least
  // one); whole buffers move, a client masks them in place.
  void AppendMessages(buf::MultiBuffer& frames, uint8_t opcode, buf::MultiBuffer& payload,
                      int32_t max_size);
  // Appends bytes read from the connection under it to in_.
  void Received(buf::MultiBuffer mb);
  // Writes frames on the executor, one writer at a time; nothing after a close message.
  Awaitable<Error> Send(buf::MultiBuffer frames, bool close);
  Awaitable<Error> SendHere(std::shared_ptr<buf::MultiBuffer> frames, bool close);
  Awaitable<Error> SendControl(uint8_t opcode, std::span<const uint8_t> payload);
  Awaitable<void> CloseHere();
  // Whether the caller runs on ex_ (known only for an io_context's executor).
  bool OnOwnLoop() const;
  // A try that found nothing (or a control frame) must be followed by a wait of our own.
  bool WaitHere() const { return control_ || closed_.load() || read_err_ || !payload_.IsEmpty(); }

  std::shared_ptr<Connection> raw_;
  buf::PollReader* raw_poll_;  // raw_->Poller()
  Role role_;
  Executor ex_;
  net::Destination remote_;
  std::atomic<bool> closed_{false};

  // Reading side (one reader at a time, on ex_).
  buf::MultiBuffer in_;       // received, not parsed yet
  buf::MultiBuffer payload_;  // parsed, not read yet (left over by Read)
  uint64_t remaining_ = 0;    // payload bytes of the current data frame still to come
  std::array<uint8_t, 4> key_{};
  uint32_t key_pos_ = 0;
  bool masked_ = false;
  bool fragmented_ = false;  // a data message continues in further frames
  bool reading_ = false;     // a read is running
  bool close_seen_ = false;
  Error read_err_;  // the end of the stream (or its failure), given to every later read
  std::optional<Control> control_;  // met by a try, answered by the next wait or read

  // Writing side.
  buf::AsyncMutex write_mu_;
  bool close_sent_ = false;  // under write_mu_
  // Framed bytes a non-waiting write left; whoever writes next sends them first (on ex_).
  buf::MultiBuffer pending_;
};

// A connection that reads no further than the end of an HTTP head ("\r\n\r\n"), for the
// library's client handshake: what came behind the head is kept for the WebSocket stream.
class HeadConn final : public ForwardingConnection {
 public:
  explicit HeadConn(std::shared_ptr<Connection> inner) : ForwardingConnection(std::move(inner)) {}
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  // The bytes read behind the head.
  buf::MultiBuffer TakeRest() { return std::move(rest_); }

 private:
  int matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  bool done_ = false;
  buf::MultiBuffer rest_;
};

}  // namespace norrix::transport::internet::websocket
