#include "core/common/signal/timer.h"

#include <utility>

namespace norrix::signal {

ActivityTimer::ActivityTimer(Key, Executor ex, std::function<void()> on_timeout)
    : ex_(std::move(ex)), on_timeout_(std::move(on_timeout)) {}

ActivityTimer::~ActivityTimer() = default;  // the pending check ends with the deadline

void ActivityTimer::Update() {
  // Reading first keeps the cache line shared while the mark is already set.
  if (!updated_.load(std::memory_order_relaxed)) {
    updated_.store(true, std::memory_order_relaxed);
  }
}

void ActivityTimer::ArmLocked(uint64_t generation) {
  // The check itself runs on the timer's executor, as a rule the session's loop.
  // A period too long for the clock waits for ever instead of wrapping around.
  const auto now = std::chrono::steady_clock::now();
  const auto at = period_ < std::chrono::steady_clock::time_point::max() - now
                      ? now + period_
                      : std::chrono::steady_clock::time_point::max();
  // The executor is the timer's own (it never changes): a timer that is gone has nothing to check,
  // so the call copies no executor and posts nothing then.
  deadline_.Set(ex_, at, [weak = weak_from_this(), generation] {
    if (std::shared_ptr<ActivityTimer> self = weak.lock()) {
      asio::post(self->ex_, [weak, generation] {
        if (std::shared_ptr<ActivityTimer> timer = weak.lock()) timer->Check(generation);
      });
    }
  });
}

void ActivityTimer::SetTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) {
    Finish();
    return;
  }
  std::lock_guard lock(mu_);
  if (!on_timeout_) return;  // finished for ever
  // A new period counts as fresh activity: the next check, one period from now, calls the
  // operation unless there was activity after this call. A check of the replaced chain that is
  // already due finds the generation changed and does nothing.
  updated_.store(false, std::memory_order_relaxed);
  period_ = timeout;
  ArmLocked(++generation_);
}

void ActivityTimer::Check(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !on_timeout_) return;
    if (updated_.exchange(false, std::memory_order_relaxed)) {
      ArmLocked(generation);
      return;
    }
  }
  Finish();
}

void ActivityTimer::Finish() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = std::exchange(on_timeout_, nullptr);
    ++generation_;
    deadline_.Cancel();
  }
  // Called without the lock: the operation takes its owner's locks (a session table's, say),
  // and the owner may hold those while it sets this timer.
  if (f) f();
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(Executor ex, std::function<void()> on_timeout,
                                                     ActivityTimer::Duration timeout) {
  auto timer =
      std::make_shared<ActivityTimer>(ActivityTimer::Key(), std::move(ex), std::move(on_timeout));
  timer->SetTimeout(timeout);
  return timer;
}

}  // namespace norrix::signal
