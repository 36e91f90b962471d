#pragma once
// Deadlines of one event loop kept in one list that a single Asio timer serves.
//
// A session sets several deadlines that it nearly always clears again before they are due
// (activity timeouts, handshake read deadlines). Cancelling a waiting Asio timer queues its
// aborted handler; setting or clearing a Deadline only changes the list (under a lock that only a
// call from outside the loop ever contends). The shared timer is re-armed only when a deadline
// comes earlier than the one it waits for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/asio.h"

namespace norrix::task {

namespace internal {
class DeadlineList;
}  // namespace internal

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;
  ~Deadline() { Cancel(); }
  Deadline(Deadline&& o) noexcept;
  Deadline& operator=(Deadline&& o) noexcept;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Calls `f` at `at` (or just after) on the thread of `ex`'s event loop, outside any lock of
  // the list, replacing the call set before. A call that is already due may still run once after
  // it was replaced or cancelled: callers check their own state in it.
  void Set(const Executor& ex, Clock::time_point at, std::function<void()> f);
  // Drops the call; nothing when none is set.
  void Cancel();

 private:
  std::shared_ptr<internal::DeadlineList> list_;
  Clock::time_point at_{};
  uint64_t id_ = 0;  // 0: none set
};

}  // namespace norrix::task
