// The WebSocket frame reader over bytes a peer sent, cut into buffers at points the input chooses:
// the first byte picks the side (its low bit: server, which expects masked frames, or client)
// and the size of the first buffers the bytes arrive in. Pings and close messages are answered into
// a sink; the stream must end with an error or the end of the stream, never hang or crash.

#include <memory>

#include "core/transport/internet/websocket/internal.h"
#include "fuzz/fuzz.h"

using namespace norrix;
namespace internet = norrix::transport::internet;
namespace ws = norrix::transport::internet::websocket;

namespace {

// Nothing more arrives after the input; whatever is written (pongs, close answers) is dropped.
class SinkConnection final : public internet::Connection {
 public:
  explicit SinkConnection(Executor ex) : ex_(std::move(ex)) {}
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

 private:
  Executor ex_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto role =
      (data[0] & 1) != 0 ? ws::WsConnection::Role::kServer : ws::WsConnection::Role::kClient;
  const size_t piece = 1 + (data[0] >> 1);
  std::span<const uint8_t> wire(data + 1, size - 1);
  buf::MultiBuffer received;
  // At most 64 cut buffers; the rest arrives packed, as a socket would give it.
  size_t at = 0;
  for (int cuts = 0; cuts < 64 && at < wire.size(); ++cuts, at += piece) {
    buf::MultiBuffer part;
    buf::MergeBytes(part, wire.subspan(at, std::min(piece, wire.size() - at)));
    buf::MergeMulti(received, part);
  }
  if (at < wire.size()) buf::MergeBytes(received, wire.subspan(at));
  asio::io_context ctx;
  auto conn =
      std::make_shared<ws::WsConnection>(std::make_shared<SinkConnection>(ctx.get_executor()), role,
                                         net::Destination{}, std::move(received));
  const size_t delivered =
      fuzz::RunSync(ctx, [](std::shared_ptr<ws::WsConnection> c) -> Awaitable<size_t> {
        size_t total = 0;
        for (;;) {
          Result<buf::MultiBuffer> r = co_await c->ReadMultiBuffer();
          if (!r) co_return total;
          total += static_cast<size_t>(r->Len());
          buf::ReleaseMulti(*r);
        }
      }(conn));
  // Payload is carved out of the frames: never more than arrived.
  if (delivered > wire.size()) __builtin_trap();
  conn->Close();
  ctx.restart();
  for (int i = 0; i < 64 && ctx.poll() > 0; ++i) {
  }
  return 0;
}
