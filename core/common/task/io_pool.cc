/*
 * Runs one io_context on several threads: Start takes a work guard, so that idle threads stay in
 * run(), and Stop releases it, stops the context and joins them. Clearing the thread list lets
 * Start work again.
 */
#include "core/common/task/io_pool.h"

namespace norrix::task {

Executor NewSessionStrand(asio::io_context& io) {
  return asio::make_strand(
      asio::prefer(io.get_executor(), asio::execution::relationship.continuation));
}

IoPool::IoPool(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
      ctx_(static_cast<int>(threads_)) {}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  if (!workers_.empty()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      ctx_.get_executor());
  // After a Stop the context stays stopped and run() would return at once, so it is reset before
  // the threads begin.
  if (ctx_.stopped()) ctx_.restart();
  for (unsigned i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] { ctx_.run(); });
  }
}

void IoPool::Stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

IoPool& DefaultPool() {
  static IoPool* pool = new IoPool();  // outlives every static that might post to it
  return *pool;
}

}  // namespace norrix::task
