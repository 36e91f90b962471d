/*
 * Repeats an awaitable operation, pausing after each failure, and folds the failures into one
 * error. Strategy holds the settings and On passes them to the Attempt coroutine, by pointer for
 * the delay source and the sleeper. The delay source therefore keeps its state in the Strategy,
 * and a second On continues the sequence where the first left it.
 */
#include "core/common/retry/retry.h"

#include <string>
#include <utility>
#include <vector>

namespace norrix::retry {

namespace {

constexpr errors::Component newError{"core/common/retry"};

Awaitable<void> TimerSleep(std::chrono::milliseconds d) {
  // A zero delay returns at once, with no timer and no suspension.
  if (d <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

Awaitable<Error> Attempt(uint32_t total, std::function<uint32_t()>* next_delay,
                         Strategy::Sleeper* sleep, Strategy::Operation op) {
  std::vector<Error> errs;
  // With zero attempts the loop is skipped and the result is the retry error with an empty list,
  // "[]".
  for (uint32_t i = 0; i < total; ++i) {
    Error err = co_await op();
    if (!err) co_return Error();
    // Only the last kept text is compared, so a, a, b, a is collected as a, b, a.
    if (errs.empty() || errs.back().String() != err.String()) errs.push_back(std::move(err));
    const uint32_t delay = (*next_delay)();
    co_await (*sleep)(std::chrono::milliseconds(delay));
  }
  std::string list = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) list += ' ';
    list += errs[i].String();
  }
  list += ']';
  co_return newError(std::move(list)).AtInfo().Base(ErrRetryFailed());
}

}  // namespace

Error ErrRetryFailed() {
  static const Error* err = new Error(newError("all retry attempts failed"));
  return *err;
}

Strategy::Strategy(uint32_t attempts, std::function<uint32_t()> next_delay_ms)
    : total_attempt_(attempts), next_delay_(std::move(next_delay_ms)), sleep_(TimerSleep) {}

Awaitable<Error> Strategy::On(Operation op) {
  return Attempt(total_attempt_, &next_delay_, &sleep_, std::move(op));
}

Strategy Timed(uint32_t attempts, uint32_t delay_ms) {
  return Strategy(attempts, [delay_ms] { return delay_ms; });
}

Strategy ExponentialBackoff(uint32_t attempts, uint32_t delay_ms) {
  return Strategy(attempts, [delay_ms, next = uint32_t{0}]() mutable {
    // The value is taken before the step is added, so a step of 100 gives 0, 100, 200. The counter
    // belongs to this lambda, and copying the Strategy copies its current position.
    const uint32_t d = next;
    next += delay_ms;
    return d;
  });
}

}  // namespace norrix::retry
