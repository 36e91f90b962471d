// One relayed TCP connection: client -> [relay] -> sink over loopback. The relay is either the
// system's data path (socket reader -> Copy -> pipe -> Copy -> socket writer, as a proxied session
// moves data) or a plain read/write loop on the same sockets, measured in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "core/common/asio.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/socket.h"
#include "core/common/buf/writers.h"
#include "core/transport/pipe/pipe.h"

namespace norrix {
namespace {

using asio::ip::tcp;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 64 << 10;

struct Sockets {
  explicit Sockets(asio::io_context& ctx) : client(ctx), relay_in(ctx), relay_out(ctx), sink(ctx) {
    tcp::acceptor a1(ctx, {asio::ip::address_v4::loopback(), 0});
    client.connect(a1.local_endpoint());
    relay_in = a1.accept();
    tcp::acceptor a2(ctx, {asio::ip::address_v4::loopback(), 0});
    relay_out.connect(a2.local_endpoint());
    sink = a2.accept();
  }
  tcp::socket client, relay_in, relay_out, sink;
};

Awaitable<void> Send(tcp::socket& s) {
  std::string chunk(kChunk, 'x');
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    co_await asio::async_write(s, asio::buffer(chunk), kUseTuple);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

Awaitable<void> Drain(tcp::socket& s, size_t& got) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    got += n;
    if (ec) break;
  }
}

void BM_RelayPlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    Sockets s(ctx);
    size_t got = 0;
    asio::co_spawn(ctx, Send(s.client), asio::detached);
    asio::co_spawn(ctx, Drain(s.sink, got), asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          std::string buf(kChunk, '\0');
          for (;;) {
            auto [ec, n] = co_await s.relay_in.async_read_some(asio::buffer(buf), kUseTuple);
            if (n > 0)
              co_await asio::async_write(s.relay_out, asio::buffer(buf.data(), n), kUseTuple);
            if (ec) break;
          }
          s.relay_out.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    ctx.run();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayCopyThroughPipe(benchmark::State& state) {
  const bool readv = state.range(0) != 0;
  for (auto _ : state) {
    asio::io_context ctx;
    Sockets s(ctx);
    size_t got = 0;
    auto in = std::make_shared<buf::TcpStream>(std::move(s.relay_in));
    auto out = std::make_shared<buf::TcpStream>(std::move(s.relay_out));
    auto reader = buf::NewReader(in, readv);
    auto writer = buf::NewWriter(out);
    auto [pipe_r, pipe_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 << 10)});
    asio::co_spawn(ctx, Send(s.client), asio::detached);
    asio::co_spawn(ctx, Drain(s.sink, got), asio::detached);
    asio::co_spawn(
        ctx,
        [&, pipe_w = pipe_w]() -> Awaitable<void> {
          co_await buf::Copy(*reader, *pipe_w);
          pipe_w->Close();
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&, pipe_r = pipe_r]() -> Awaitable<void> {
          co_await buf::Copy(*pipe_r, *writer);
          out->Close();
        },
        asio::detached);
    ctx.run();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayCopyThroughPipe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norrix
