#pragma once
// Test helpers for code built on buf: run a coroutine to completion, and scripted byte sources
// and sinks. For tests only.

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"

namespace norrix::buf::testing {

// Runs the coroutine on a private io_context until it completes and returns its result.
template <typename T>
T RunSync(Awaitable<T> a) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr ep;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
    ep = e;
    out.emplace(std::move(v));
  });
  ctx.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}
inline void RunSync(Awaitable<void> a) {
  asio::io_context ctx;
  std::exception_ptr ep;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) { ep = e; });
  ctx.run();
  if (ep) std::rethrow_exception(ep);
}

// A byte source that plays a script: each step hands out up to its bytes (cut to the caller's
// span; the remainder stays for the next read) and then its error. After the script: EndOfStream.
class ScriptedReader : public ByteReader {
 public:
  struct Step {
    std::string bytes;
    Error err;
  };
  ScriptedReader() = default;
  explicit ScriptedReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  void Add(std::string bytes, Error err = {}) { steps_.push_back({std::move(bytes), err}); }
  int reads() const { return reads_; }

  Awaitable<IoResult> Read(std::span<uint8_t> dst) override {
    ++reads_;
    if (steps_.empty()) co_return IoResult{0, EndOfStream()};
    Step& s = steps_.front();
    size_t n = std::min(dst.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, dst.begin());
    s.bytes.erase(0, n);
    if (!s.bytes.empty()) co_return IoResult{n, {}};
    Error err = s.err;
    steps_.pop_front();
    co_return IoResult{n, err};
  }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

// A byte sink that collects what it is given; after `fail_after` bytes it fails with `err`.
class CollectingWriter : public ByteWriter {
 public:
  std::string data;
  int writes = 0;
  size_t fail_after = static_cast<size_t>(-1);
  Error err = Error::Foreign("sink failed");

  Awaitable<IoResult> Write(std::span<const uint8_t> src) override {
    ++writes;
    size_t room = fail_after - std::min(fail_after, data.size());
    size_t n = std::min(room, src.size());
    data.append(reinterpret_cast<const char*>(src.data()), n);
    co_return IoResult{n, n < src.size() ? err : Error()};
  }
};

// A list made of the given texts, one buffer each.
inline MultiBuffer MakeMulti(const std::vector<std::string_view>& parts) {
  MultiBuffer mb;
  for (std::string_view p : parts) {
    Buffer b = New();
    b.WriteString(p);
    mb.push_back(std::move(b));
  }
  return mb;
}

// The lengths of the buffers of a list.
inline std::vector<int32_t> Lens(const MultiBuffer& mb) {
  std::vector<int32_t> out;
  for (const Buffer& b : mb) out.push_back(b.Len());
  return out;
}

}  // namespace norrix::buf::testing
