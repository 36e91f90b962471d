// Moving 2048-byte buffers through an in-memory pipe from a writer coroutine on one I/O thread to
// a reader coroutine on another. The pipe moves buffer handles, not bytes; the figure is the
// payload those handles carry. Arguments: the pipe's size limit, and the buffers per write (1, or
// 16 as a vectored socket read hands them over).

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::transport::pipe {
namespace {

constexpr int kBuffersPerIteration = 20000;

// One io_context per thread, so the two ends are on different threads for certain.
class Thread {
 public:
  Thread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Thread() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

void BM_PipeAcrossThreads(benchmark::State& state) {
  const auto limit = static_cast<int32_t>(state.range(0));
  const auto per_write = static_cast<int>(state.range(1));
  Thread writer_thread;
  Thread reader_thread;
  for (auto _ : state) {
    auto [r, w] = New({WithSizeLimit(limit)});
    std::promise<int64_t> read_done;
    std::promise<void> write_done;
    asio::co_spawn(
        reader_thread.ctx(),
        [r]() -> Awaitable<int64_t> {
          int64_t bytes = 0;
          for (;;) {
            auto mb = co_await r->ReadMultiBuffer();
            if (!mb) co_return bytes;
            bytes += mb->Len();
          }
        },
        [&](std::exception_ptr, int64_t n) { read_done.set_value(n); });
    asio::co_spawn(
        writer_thread.ctx(),
        [w, per_write]() -> Awaitable<void> {
          for (int i = 0; i < kBuffersPerIteration; i += per_write) {
            buf::MultiBuffer mb;
            mb.reserve(static_cast<size_t>(per_write));
            for (int j = 0; j < per_write; ++j) {
              buf::Buffer b = buf::New();
              b.Extend(buf::kSize);
              mb.push_back(std::move(b));
            }
            Error err = co_await w->WriteMultiBuffer(std::move(mb));
            if (err) break;
          }
          w->Close();
        },
        [&](std::exception_ptr) { write_done.set_value(); });
    write_done.get_future().wait();
    int64_t got = read_done.get_future().get();
    if (got != int64_t{kBuffersPerIteration} * buf::kSize) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffersPerIteration *
                          buf::kSize);
}

// Limit 0 is the default session policy (one pending write); 65536 the multiplexing client's;
// -1 no limit.
BENCHMARK(BM_PipeAcrossThreads)
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({65536, 1})
    ->Args({65536, 16})
    ->Args({-1, 1})
    ->UseRealTime();

}  // namespace
}  // namespace norrix::transport::pipe
