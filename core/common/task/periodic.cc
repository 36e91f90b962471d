#include "core/common/task/periodic.h"

#include <mutex>
#include <optional>

#include "core/common/common.h"

namespace norrix::task {

struct Periodic::State : std::enable_shared_from_this<State> {
  State(Executor e, Duration i, Job j, Task t)
      : ex(std::move(e)), interval(i), job(std::move(j)), task(std::move(t)) {}

  const Executor ex;
  const Duration interval;
  const Job job;    // set for a plain job
  const Task task;  // set for a coroutine job

  mutable std::mutex mu;
  bool running = false;
  // Counts starts. Every run belongs to the start that began its chain and arms the next run only
  // while that start is current, so a close and a new start during a run leave one chain.
  uint64_t generation = 0;
  std::optional<asio::steady_timer> timer;

  // Marks it running; the generation of this start, or nothing when it already runs.
  std::optional<uint64_t> Begin() {
    std::lock_guard lock(mu);
    if (running) return std::nullopt;
    running = true;
    return ++generation;
  }

  bool Current(uint64_t gen) const {
    std::lock_guard lock(mu);
    return running && gen == generation;
  }

  void AfterRun(uint64_t gen, const Error& err) {
    std::lock_guard lock(mu);
    if (!running || gen != generation) return;
    if (err) {
      running = false;
      return;
    }
    if (!timer) timer.emplace(ex);
    timer->expires_after(interval);
    timer->async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec) self->RunScheduled(gen);
    });
  }

  void RunScheduled(uint64_t gen) {
    if (!Current(gen)) return;
    if (job) {
      AfterRun(gen, job());
      return;
    }
    asio::co_spawn(
        ex, [self = shared_from_this()]() -> Awaitable<Error> { co_return co_await self->task(); },
        [self = shared_from_this(), gen](std::exception_ptr e, Error err) {
          self->AfterRun(gen, e ? internal::ErrorFromException(e) : err);
        });
  }
};

Periodic::Periodic(Executor ex, Duration interval, Job execute)
    : state_(std::make_shared<State>(std::move(ex), interval, std::move(execute), Task())) {}

Periodic::Periodic(Executor ex, Duration interval, Task execute)
    : state_(std::make_shared<State>(std::move(ex), interval, Job(), std::move(execute))) {}

Periodic::~Periodic() { Close(); }

Error Periodic::Start() {
  if (!state_->job) common::Must(errors::New("Periodic::Start of a coroutine job; use StartAsync"));
  std::optional<uint64_t> gen = state_->Begin();
  if (!gen) return Error();
  Error err = state_->job();
  state_->AfterRun(*gen, err);
  return err;
}

namespace {

// Takes the state, not the handle, which may be gone before the awaitable starts.
Awaitable<Error> StartIn(std::shared_ptr<Periodic::State> st) {
  std::optional<uint64_t> gen = st->Begin();
  if (!gen) co_return Error();
  Error err;
  if (st->job) {
    err = st->job();
  } else {
    err = co_await st->task();
  }
  st->AfterRun(*gen, err);
  co_return err;
}

}  // namespace

Awaitable<Error> Periodic::StartAsync() { return StartIn(state_); }

Error Periodic::Close() {
  std::lock_guard lock(state_->mu);
  state_->running = false;
  if (state_->timer) state_->timer->cancel();
  return Error();
}

bool Periodic::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace norrix::task
