#pragma once
// The event loops: one io_context per loop, each run by exactly one thread. A connection stays on
// the loop that accepted it for life and everything its session does runs there, so a session's
// own work needs no strand, no lock and no wake-up of another thread.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/common/asio.h"

namespace norrix::task {

// One event loop: an io_context run by its own thread.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  // Whether the calling thread is this loop's thread, running it now.
  bool RunningHere() { return ctx_.get_executor().running_in_this_thread(); }

  // Starts the thread (idempotent).
  void Start();
  // Stops the loop and joins its thread. Work still queued is dropped.
  void Stop();

 private:
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A fixed set of event loops.
class Loops {
 public:
  // count == 0 means LoopCountFromEnvironment().
  explicit Loops(unsigned count = 0);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i]; }
  // The loops in turn: where a long-lived object that serves no one connection is placed (a
  // listener of a transport that cannot spread its accepts, a periodic job, a test's peer).
  Executor Next();

  void Start();
  void Stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The number of loops to run: the environment flag `norrix.loops` (or NORRIX_LOOPS) when it is a
// positive number, else one per core.
unsigned LoopCountFromEnvironment();

// The process's loops (made, not started, on first use).
Loops& DefaultLoops();

// Whether the calling thread is running the event loop that `ex` submits to.
bool RunningOn(const Executor& ex);

// The executor of the loop the calling thread runs; none on a thread that runs no loop.
std::optional<Executor> CurrentLoop();

}  // namespace norrix::task
