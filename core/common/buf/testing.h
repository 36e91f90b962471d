#pragma once
// Test helpers for code built on buf: run a coroutine to completion, and scripted byte sources
// and sinks. For tests only.

#include <gtest/gtest.h>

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
#include "core/common/buf/stream.h"

namespace norrix::buf::testing {

// Runs the coroutine on `ctx` until it completes (and `ctx` runs out of work) and returns its
// result.
template <typename T>
T RunSync(asio::io_context& ctx, Awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr ep;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
    ep = e;
    out.emplace(std::move(v));
  });
  ctx.restart();
  ctx.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}
inline void RunSync(asio::io_context& ctx, Awaitable<void> a) {
  std::exception_ptr ep;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) { ep = e; });
  ctx.restart();
  ctx.run();
  if (ep) std::rethrow_exception(ep);
}
// The same on a private io_context.
template <typename T>
T RunSync(Awaitable<T> a) {
  asio::io_context ctx;
  return RunSync(ctx, std::move(a));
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

// A Reader that plays a script of results: texts become one buffer each ("" an empty list), an
// error is returned as it is. After the script: EndOfStream().
class ScriptedMultiReader : public Reader {
 public:
  struct Step {
    std::vector<std::string> parts;
    Error err;
  };
  ScriptedMultiReader() = default;
  explicit ScriptedMultiReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  int reads() const { return reads_; }

  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    ++reads_;
    if (steps_.empty()) co_return std::unexpected(EndOfStream());
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.err) co_return std::unexpected(s.err);
    MultiBuffer mb;
    for (const std::string& p : s.parts) {
      Buffer b = New();
      b.WriteString(p);
      mb.push_back(std::move(b));
    }
    co_return mb;
  }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

// A reader of scripted steps that offers polled reads only: each step needs a wait first. After
// the script: EndOfStream().
class PolledSteps : public Reader, public PollReader {
 public:
  explicit PolledSteps(std::vector<ScriptedMultiReader::Step> steps)
      : steps_(steps.begin(), steps.end()) {}
  int waits = 0;

  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    ADD_FAILURE() << "read instead of polled";
    co_return std::unexpected(EndOfStream());
  }
  PollReader* Poller() override { return this; }
  std::optional<Result<MultiBuffer>> TryReadMultiBuffer() override {
    if (!std::exchange(ready_, false)) return std::nullopt;
    if (steps_.empty()) return std::unexpected(EndOfStream());
    ScriptedMultiReader::Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.err) return std::unexpected(s.err);
    MultiBuffer mb;
    for (const std::string& p : s.parts) MergeBytes(mb, p);
    return mb;
  }
  Awaitable<Error> WaitReadable() override {
    ++waits;
    ready_ = true;
    co_return Error();
  }

 private:
  std::deque<ScriptedMultiReader::Step> steps_;
  bool ready_ = false;
};

// A Writer that records each list it is given as its texts; from write number `fail_at` (1-based)
// on it fails with `err` (taking the list, as every writer does).
class RecordingWriter : public Writer {
 public:
  std::vector<std::vector<std::string>> writes;
  int fail_at = 0;
  Error err = Error::Foreign("writer failed");

  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override { co_return Record(mb); }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) {
      for (const auto& p : w) out += p;
    }
    return out;
  }

 protected:
  // Takes one write: records it, or fails it from write number `fail_at` on.
  Error Record(MultiBuffer& mb) {
    if (fail_at > 0 && static_cast<int>(writes.size()) + 1 >= fail_at) {
      ReleaseMulti(mb);
      return err;
    }
    std::vector<std::string> parts;
    for (const Buffer& b : mb) parts.push_back(b.String());
    writes.push_back(std::move(parts));
    ReleaseMulti(mb);
    return Error();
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
