#pragma once
// Waiting for one of several signals, the end of a session or a deadline, in one coroutine wait.
//
// Every waiting primitive (Notifier, the done marker, the semaphore, a pub/sub subscriber) is a
// Waitable. A wait takes nothing from a source unless it returns that source: WaitAny takes from
// at most one source, the one whose index it returns, so a wait that ends through its context or
// its deadline loses no signal and no token.
//
// Don't race these waits against other operations with `co_await (a || b)`: the operator throws
// away the result of a wait that completed too late, together with what it took. Pass the
// session context and a timeout in WaitOptions instead.
//
// Waits work from coroutines on any executor (an event loop, or an io_context run by several
// threads). The waking side (Signal, Close, a context's Cancel) may run on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::signal {

namespace internal {
class Waker;
}

using Duration = std::chrono::steady_clock::duration;

// No deadline.
inline constexpr Duration kNoTimeout = Duration::max();

struct WaitOptions {
  // When set, the wait also ends when this context is cancelled, with the context's error. The
  // context must outlive the wait.
  const session::Context* ctx = nullptr;
  // When set, the wait also ends this long after it began, with ErrWaitTimeout(). Zero or less
  // only looks whether a source is ready.
  Duration timeout = kNoTimeout;
};

// The error of a wait whose timeout passed (shared; compare by identity).
Error ErrWaitTimeout();

// The error of a wait whose coroutine was cancelled through Asio's per-operation cancellation.
Error ErrWaitAborted();

// A source that waits can be parked on.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Ends a wait on this source when it can: takes what the wait is for (a notifier's filled slot,
  // a semaphore token), or reports a lasting condition (a closed done marker, a subscriber with
  // values queued). True when the wait is over. Never blocks.
  virtual bool TryTake() = 0;

 protected:
  ~Waitable() = default;

  // Wakes every wait parked on this source so that it tries again. Cheap when nobody waits; call
  // it after the change that may let TryTake succeed.
  void WakeWaiters();

 private:
  friend class internal::Waker;
  void AddWaker(internal::Waker* w);
  void RemoveWaker(internal::Waker* w);

  std::atomic<size_t> parked_{0};
  std::mutex mu_;
  std::vector<internal::Waker*> wakers_;
};

// Waits until one of the sources can be taken, and returns its index (the first ready one in the
// given order). Ends with the context's error when the context is cancelled, ErrWaitTimeout()
// when the timeout passes, or ErrWaitAborted() when the awaiting coroutine is cancelled. Ready
// sources win over the end of the context and over the deadline.
Awaitable<Result<size_t>> WaitAny(std::vector<Waitable*> sources, WaitOptions opts = {});

// The same for one source: none when it was taken.
Awaitable<Error> WaitFor(Waitable& source, WaitOptions opts = {});

}  // namespace norrix::signal
