#include "core/common/task/loops.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/common/platform/platform.h"

namespace norrix::task {

namespace {

// The io_context the calling thread runs, when it is a loop's thread.
thread_local const asio::io_context* tls_current = nullptr;

}  // namespace

// The concurrency hint 1 tells Asio that one thread runs the context: its scheduler then takes no
// lock for work queued from that thread.
Loop::Loop() : ctx_(1) {}

Loop::~Loop() { Stop(); }

void Loop::Start() {
  if (thread_.joinable()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      ctx_.get_executor());
  if (ctx_.stopped()) ctx_.restart();
  thread_ = std::thread([this] {
    tls_current = &ctx_;
    ctx_.run();
    tls_current = nullptr;
  });
}

void Loop::Stop() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

unsigned LoopCountFromEnvironment() {
  const std::string v = platform::NewEnvFlag("norrix.loops").GetValue([] { return std::string(); });
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size() && n > 0) return std::min(n, 1024u);
  return std::max(1u, std::thread::hardware_concurrency());
}

Loops::Loops(unsigned count) {
  if (count == 0) count = LoopCountFromEnvironment();
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

Loops::~Loops() { Stop(); }

Executor Loops::Next() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->executor();
}

void Loops::Start() {
  for (auto& l : loops_) l->Start();
}

void Loops::Stop() {
  for (auto& l : loops_) l->Stop();
}

Loops& DefaultLoops() {
  static Loops* loops = new Loops();  // outlives every static that might post to it
  return *loops;
}

std::optional<Executor> CurrentLoop() {
  if (tls_current == nullptr) return std::nullopt;
  return const_cast<asio::io_context*>(tls_current)->get_executor();
}

bool RunningOn(const Executor& ex) {
  if (!ex) return false;
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return ctx.get_executor().running_in_this_thread();
}

}  // namespace norrix::task
