#pragma once
// Retrying an operation up to a number of attempts, with a delay after each failure.
//
//   Error err = co_await retry::ExponentialBackoff(5, 200).On(dial);
//
// A Strategy keeps its delay state, so make one per operation to be retried; it must outlive
// the awaiting of On (a temporary in the co_await expression does).

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"

namespace norrix::retry {

// The shared cause of every failed retry: "all retry attempts failed".
Error ErrRetryFailed();

class Strategy {
 public:
  using Operation = std::function<Awaitable<Error>()>;
  // Pauses the retrying coroutine; the default waits on a timer of its executor.
  using Sleeper = std::function<Awaitable<void>(std::chrono::milliseconds)>;

  Strategy(uint32_t attempts, std::function<uint32_t()> next_delay_ms);

  // Calls `op` until it succeeds (none) or the attempts are used up. After every failure,
  // the last one included, it sleeps for the next delay. Then the error is a retry error whose
  // message is the failures' texts ("[a b]", a failure repeating the one before it collected
  // once) and whose cause is ErrRetryFailed().
  Awaitable<Error> On(Operation op);

  // Replaces the sleep (tests use it to record the delays).
  void SetSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 private:
  uint32_t total_attempt_;
  std::function<uint32_t()> next_delay_;
  Sleeper sleep_;
};

// Always the same delay.
Strategy Timed(uint32_t attempts, uint32_t delay_ms);
// Delays 0, step, 2 step, 3 step, ...
Strategy ExponentialBackoff(uint32_t attempts, uint32_t delay_ms);

}  // namespace norrix::retry
