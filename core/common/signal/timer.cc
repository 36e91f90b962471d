#include "core/common/signal/timer.h"

#include <utility>

namespace norrix::signal {

namespace {

constexpr errors::Component newError{"core/common/signal"};

// Stops a check chain that a later SetTimeout replaced, or whose timer is gone.
Error ErrCheckReplaced() {
  static const Error* err = new Error(newError("activity check replaced"));
  return *err;
}

}  // namespace

ActivityTimer::ActivityTimer(Key, Executor ex, std::function<void()> on_timeout)
    : ex_(std::move(ex)), on_timeout_(std::move(on_timeout)) {}

ActivityTimer::~ActivityTimer() = default;  // dropping the check closes it

void ActivityTimer::Update() {
  // Reading first keeps the cache line shared while the mark is already set.
  if (!updated_.load(std::memory_order_relaxed)) {
    updated_.store(true, std::memory_order_relaxed);
  }
}

void ActivityTimer::SetTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) {
    Finish();
    return;
  }
  std::shared_ptr<task::Periodic> check;
  std::shared_ptr<task::Periodic> previous;
  {
    std::lock_guard lock(mu_);
    if (!on_timeout_) return;  // finished for ever
    uint64_t gen = ++generation_;
    check = std::make_shared<task::Periodic>(ex_, timeout,
                                             task::Periodic::Job([weak = weak_from_this(), gen] {
                                               std::shared_ptr<ActivityTimer> self = weak.lock();
                                               return self ? self->Check(gen) : ErrCheckReplaced();
                                             }));
    previous = std::exchange(check_task_, check);
  }
  if (previous) previous->Close();
  updated_.store(true, std::memory_order_relaxed);
  // The first check runs now and takes the mark just set. It fails only when another
  // SetTimeout or the end of the timer overtook this one, which stops this chain as it should.
  (void)check->Start();
}

Error ActivityTimer::Check(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !on_timeout_) return ErrCheckReplaced();
  }
  if (updated_.exchange(false, std::memory_order_relaxed)) return Error();
  Finish();
  return Error();
}

void ActivityTimer::Finish() {
  std::shared_ptr<task::Periodic> check;
  {
    std::lock_guard lock(mu_);
    if (on_timeout_) {
      std::function<void()> f = std::exchange(on_timeout_, nullptr);
      f();
    }
    check = std::move(check_task_);
  }
  if (check) check->Close();
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(Executor ex, std::function<void()> on_timeout,
                                                     ActivityTimer::Duration timeout) {
  auto timer =
      std::make_shared<ActivityTimer>(ActivityTimer::Key(), std::move(ex), std::move(on_timeout));
  timer->SetTimeout(timeout);
  return timer;
}

}  // namespace norrix::signal
