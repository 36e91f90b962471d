// Buffer pool cost per allocation, and vectored against one-buffer reads of a loopback TCP stream.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/common/buf/buffer.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/socket.h"
#include "core/common/bytespool/pool.h"

namespace norrix::buf {
namespace {

void BM_BufferNewRelease(benchmark::State& state) {
  for (auto _ : state) {
    Buffer b = New();
    benchmark::DoNotOptimize(b.Extend(1).data());
    b.Release();
  }
}
BENCHMARK(BM_BufferNewRelease);

void BM_BytesPoolAllocFree(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    bytespool::Slice s = bytespool::Alloc(size);
    benchmark::DoNotOptimize(s.data());
    bytespool::Free(std::move(s));
  }
}
BENCHMARK(BM_BytesPoolAllocFree)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(131072);

// Many buffers held at once (a burst of reads), then all released.
void BM_BufferBurst64(benchmark::State& state) {
  std::vector<Buffer> held(64);
  for (auto _ : state) {
    for (Buffer& b : held) b = New();
    for (Buffer& b : held) b.Release();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_BufferBurst64);

// Moves `total` bytes through a loopback TCP connection and reads them with NewReader, one-buffer
// (arg 0) or vectored (arg 1). Writer and reader run as coroutines on one thread.
void BM_LoopbackRead(benchmark::State& state) {
  const bool readv = state.range(0) != 0;
  constexpr size_t kTotal = 8 << 20;
  constexpr size_t kChunk = 64 << 10;
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ctx);
  client.connect(acceptor.local_endpoint());
  auto dst = std::make_shared<TcpStream>(acceptor.accept());
  auto src = std::make_shared<TcpStream>(std::move(client));
  std::shared_ptr<Reader> reader = NewReader(dst, readv);
  std::string chunk(kChunk, 'x');
  int64_t reads = 0;
  for (auto _ : state) {
    size_t got = 0;
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          for (size_t sent = 0; sent < kTotal; sent += kChunk) {
            co_await src->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
          }
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          while (got < kTotal) {
            Result<MultiBuffer> mb = co_await reader->ReadMultiBuffer();
            if (!mb) break;
            got += static_cast<size_t>(mb->Len());
            ++reads;
          }
        },
        asio::detached);
    ctx.restart();
    ctx.run();
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["reads_per_MiB"] =
      benchmark::Counter(static_cast<double>(reads) / (state.iterations() * (kTotal >> 20)));
}
BENCHMARK(BM_LoopbackRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norrix::buf
