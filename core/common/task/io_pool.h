#pragma once
// The process's one io_context and the pool of I/O threads that runs it.

#include <memory>
#include <thread>
#include <vector>

#include "core/common/asio.h"

namespace norrix::task {

// A new strand on `io` for one session's coroutines. Work the strand queues for itself while it
// runs (one half of a session waking the other through a pipe, a socket wait completing) is taken
// up by the thread that queued it once that thread is free, instead of waking another thread for
// it: a relayed session then moves its data on one thread, without a futex wake-up per hand-over.
// Other threads still take over whatever waits in the shared queue.
Executor NewSessionStrand(asio::io_context& io);

class IoPool {
 public:
  // threads == 0 means one per core.
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  // A new strand on the pool: the executor of one session's coroutines.
  Executor NewStrand() { return NewSessionStrand(ctx_); }

  // Starts the threads (idempotent).
  void Start();
  // Stops the loop and joins the threads.
  void Stop();

 private:
  unsigned threads_;
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The process-wide pool (created, not started, on first use).
IoPool& DefaultPool();

}  // namespace norrix::task
