#pragma once
// Test helpers for transports: run a coroutine on the process's I/O pool and wait for it, capture
// log lines, and a connection handler that queues accepted connections. For tests only.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/log/log.h"
#include "core/common/task/loops.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet::testing {

// Runs the coroutine on a new strand of the process's I/O pool and waits for its result.
template <typename T>
T RunOnPool(std::function<Awaitable<T>()> f) {
  task::DefaultLoops().Start();
  std::promise<T> p;
  auto fut = p.get_future();
  asio::co_spawn(
      task::DefaultLoops().Next(),
      [f = std::move(f), &p]() -> Awaitable<void> { p.set_value(co_await f()); }, asio::detached);
  return fut.get();
}

// Collects log lines; waits for lines that contain a text.
class CaptureLog : public log::Handler {
 public:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  void Handle(std::shared_ptr<const log::Message> msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back({msg->String(), std::chrono::steady_clock::now()});
    cv_.notify_all();
  }

  std::vector<Line> Matching(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const Line& l : lines_) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Waits until `count` lines contain `part`; false after `limit`.
  bool WaitFor(const std::string& part, size_t count,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const Line& l : lines_) n += l.text.find(part) != std::string::npos;
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Installs a CaptureLog for the scope of a test and takes it out again.
class ScopedCapture {
 public:
  ScopedCapture() : log(std::make_shared<CaptureLog>()) { log::RegisterHandler(log); }
  ~ScopedCapture() { log::RegisterHandler(std::make_shared<CaptureLog>()); }
  std::shared_ptr<CaptureLog> log;
};

// A ConnHandler that queues the accepted connections for the test to take. The queue is shared
// with the handler, so a listener may outlive this object.
class Accepted {
 public:
  ConnHandler Handler() {
    return [s = state_](std::shared_ptr<Connection> c) {
      std::lock_guard lock(s->mu);
      s->conns.push_back(std::move(c));
      s->cv.notify_all();
    };
  }
  // The next accepted connection, or null after `limit`.
  std::shared_ptr<Connection> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->conns.empty(); })) return nullptr;
    auto c = std::move(state_->conns.front());
    state_->conns.pop_front();
    return c;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Connection>> conns;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes `text` on `from` and reads as many bytes on `to` at the same time (a TLS handshake needs
// both ends running); returns what arrived, or the write error's text.
inline std::string SendAcross(Connection& from, Connection& to, const std::string& text) {
  auto got = std::async(std::launch::async, [&] {
    return RunOnPool<std::string>([&]() -> Awaitable<std::string> {
      std::string b(text.size(), '\0');
      buf::IoResult r =
          co_await buf::ReadFull(to, std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()));
      b.resize(r.n);
      co_return b;
    });
  });
  Error written = RunOnPool<Error>(
      [&]() -> Awaitable<Error> { co_return co_await buf::WriteAllBytes(from, Bytes(text)); });
  std::string received = got.get();
  return written ? "write failed: " + written.String() : received;
}

}  // namespace norrix::transport::internet::testing
