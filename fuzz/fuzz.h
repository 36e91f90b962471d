#pragma once
// What every fuzz target shares: run a coroutine to completion, a byte source over the fuzzer's
// input and a byte sink that keeps a bounded tail of what it was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"

namespace norrix::fuzz {

// Runs the coroutine on `ctx` until it completes (periodic jobs that the code under test started
// on `ctx` would keep it busy for ever: the loop stops with the coroutine). An exception escaping
// the coroutine is a fault of the code under test: it stops the run (and the fuzzer reports it).
template <typename T>
T RunSync(asio::io_context& ctx, Awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr ep;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
    ep = e;
    out.emplace(std::move(v));
    ctx.stop();
  });
  ctx.restart();
  ctx.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

template <typename T>
T RunSync(Awaitable<T> a) {
  asio::io_context ctx;
  return RunSync(ctx, std::move(a));
}

// Hands out the input, then the end of the stream. A reader can be told to cut every read short
// (at most `max_read` bytes), so the code under test also sees a peer whose bytes trickle in.
class InputReader final : public buf::ByteReader {
 public:
  explicit InputReader(std::span<const uint8_t> data, size_t max_read = SIZE_MAX)
      : data_(data), max_read_(std::max<size_t>(max_read, 1)) {}

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override {
    if (data_.empty()) co_return buf::IoResult{0, buf::EndOfStream()};
    size_t n = std::min({dst.size(), data_.size(), max_read_});
    std::copy_n(data_.begin(), n, dst.begin());
    data_ = data_.subspan(n);
    co_return buf::IoResult{n, {}};
  }

 private:
  std::span<const uint8_t> data_;
  size_t max_read_;
};

// The read size a target uses for an input: whole reads for most inputs, short reads for some, so
// one corpus covers both.
inline size_t ReadSizeFor(std::span<const uint8_t> data) {
  return data.size() % 3 == 0 ? 1 + data.size() % 7 : SIZE_MAX;
}

// Takes every write; keeps a count.
class SinkWriter final : public buf::ByteWriter {
 public:
  size_t written = 0;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    written += src.size();
    co_return buf::IoResult{src.size(), {}};
  }
};

}  // namespace norrix::fuzz

namespace norrix::fuzz {

// Sniffers never hand out a name with control characters (it ends up in logs and routing).
template <typename Sniffed>
void CheckSniffed(const Result<Sniffed>& r) {
  if (!r) return;
  for (unsigned char c : r->Domain()) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
}

}  // namespace norrix::fuzz

namespace norrix::fuzz {

// Reads to the end or the first error. A reader that kept giving data without taking input would
// never end: the number of reads is bounded by the input's size.
inline Awaitable<int> Drain(buf::Reader& reader, size_t input_size) {
  for (size_t reads = 0;; ++reads) {
    if (reads > input_size + 8) __builtin_trap();
    auto mb = co_await reader.ReadMultiBuffer();
    if (!mb) co_return 0;
  }
}

}  // namespace norrix::fuzz
