// The WebSocket frame reader over bytes a peer sent, cut into buffers at points the input chooses:
// the first byte picks the side (its low bit: server, which expects masked frames, or client)
// and the size of the first buffers the bytes arrive in. Pings and close messages are answered into
// a sink; the stream must end with an error or the end of the stream, never hang or crash.
// The same bytes are read once with waiting reads and once with polled ones: a stream that ends
// cleanly gives the same payload both ways, one that fails gives at least as much polled.

#include <memory>
#include <string>

#include "core/transport/internet/websocket/internal.h"
#include "fuzz/fuzz.h"

using namespace norrix;
namespace internet = norrix::transport::internet;
namespace ws = norrix::transport::internet::websocket;

namespace {

// Nothing more arrives after the input; whatever is written (pongs, close answers) is dropped.
class SinkConnection final : public internet::Connection, public buf::PollReader {
 public:
  SinkConnection(Executor ex, bool polled) : ex_(std::move(ex)), polled_(polled) {}
  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override {
    co_return buf::IoResult{0, buf::EndOfStream()};
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    co_return buf::IoResult{src.size(), {}};
  }
  Error Close() override { return {}; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(internet::TimePoint) override { return {}; }
  Error SetWriteDeadline(internet::TimePoint) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  PollReader* Poller() override { return polled_ ? this : nullptr; }
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override {
    return std::unexpected(buf::EndOfStream());
  }
  Awaitable<Error> WaitReadable() override { co_return Error(); }

 private:
  Executor ex_;
  bool polled_;
};

struct Outcome {
  std::string payload;
  bool clean = false;  // ended with the end of the stream
};

Awaitable<Outcome> Drain(std::shared_ptr<ws::WsConnection> c, bool polled) {
  Outcome o;
  for (;;) {
    Result<buf::MultiBuffer> r;
    if (polled) {
      std::optional<Result<buf::MultiBuffer>> t = c->TryReadMultiBuffer();
      if (!t) {
        Error err = co_await c->WaitReadable();
        if (!err) continue;
        r = std::unexpected(err);
      } else {
        r = std::move(*t);
      }
    } else {
      r = co_await c->ReadMultiBuffer();
    }
    if (!r) {
      o.clean = buf::IsEndOfStream(r.error());
      co_return o;
    }
    o.payload += r->String();
  }
}

Outcome ReadAll(ws::WsConnection::Role role, buf::MultiBuffer received, bool polled) {
  asio::io_context ctx;
  auto conn = std::make_shared<ws::WsConnection>(
      std::make_shared<SinkConnection>(ctx.get_executor(), polled), role, net::Destination{},
      std::move(received));
  Outcome out = fuzz::RunSync(ctx, Drain(conn, polled));
  conn->Close();
  ctx.restart();
  for (int i = 0; i < 64 && ctx.poll() > 0; ++i) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto role =
      (data[0] & 1) != 0 ? ws::WsConnection::Role::kServer : ws::WsConnection::Role::kClient;
  const size_t piece = 1 + (data[0] >> 1);
  std::span<const uint8_t> wire(data + 1, size - 1);
  const auto cut = [&] {
    buf::MultiBuffer received;
    // At most 64 cut buffers; the rest arrives packed, as a socket would give it.
    size_t at = 0;
    for (int cuts = 0; cuts < 64 && at < wire.size(); ++cuts, at += piece) {
      buf::MultiBuffer part;
      buf::MergeBytes(part, wire.subspan(at, std::min(piece, wire.size() - at)));
      buf::MergeMulti(received, part);
    }
    if (at < wire.size()) buf::MergeBytes(received, wire.subspan(at));
    return received;
  };
  const Outcome waiting = ReadAll(role, cut(), false);
  const Outcome polled = ReadAll(role, cut(), true);
  // Payload is carved out of the frames: never more than arrived.
  if (polled.payload.size() > wire.size()) __builtin_trap();
  if (waiting.clean != polled.clean) __builtin_trap();
  if (waiting.clean ? waiting.payload != polled.payload
                    : polled.payload.compare(0, waiting.payload.size(), waiting.payload) != 0) {
    __builtin_trap();
  }
  return 0;
}
