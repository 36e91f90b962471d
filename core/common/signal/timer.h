#pragma once
// The activity timer: calls an operation (usually cancelling a session) once after a period
// without activity.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/asio.h"
#include "core/common/task/deadline.h"

namespace norrix::signal {

// Anything that can be told that activity happened.
class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void Update() = 0;
};

class ActivityTimer final : public ActivityUpdater,
                            public std::enable_shared_from_this<ActivityTimer> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Key {
   private:
    Key() = default;
    friend std::shared_ptr<ActivityTimer> CancelAfterInactivity(Executor, std::function<void()>,
                                                                Duration);
  };
  // Made by CancelAfterInactivity only (it must be owned by a shared_ptr).
  ActivityTimer(Key, Executor ex, std::function<void()> on_timeout);
  // Stops checking; the operation is not called any more.
  ~ActivityTimer() override;

  // Marks activity. Called for every buffer copied: no lock, no timer work.
  void Update() override;

  // Starts a new check period at once (counting as fresh activity): the operation is called
  // between `timeout` and twice `timeout` after the last Update. Zero calls it now. Does nothing
  // once the operation has been called.
  void SetTimeout(Duration timeout);

 private:
  // Callers hold mu_.
  void ArmLocked(uint64_t generation);
  void Check(uint64_t generation);
  void Finish();

  std::atomic<bool> updated_{false};
  // Guards the members below; never held while calling the operation (which takes its owner's
  // locks), so the operation may call back into this timer.
  std::mutex mu_;
  // The check chain's one deadline: a session keeps two activity timers for as long as it lives,
  // so each is one small object and one entry in its io_context's deadline list (setting it
  // anew when a direction ends, and dropping it when the session ends, wakes no other thread).
  const Executor ex_;
  task::Deadline deadline_;
  Duration period_{};
  uint64_t generation_ = 0;           // of the current check chain; a replaced one stops itself
  std::function<void()> on_timeout_;  // empty once called
};

// A timer that calls `on_timeout` once after `timeout` without Update; its checks run on `ex`.
// Keep the returned timer while the session lives: dropping it stops the checks.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(Executor ex, std::function<void()> on_timeout,
                                                     ActivityTimer::Duration timeout);

}  // namespace norrix::signal
