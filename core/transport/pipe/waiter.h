#pragma once
// Private to core/transport/pipe: the wake-up of one waiting pipe call.
//
// A Waiter is an asynchronous operation that any thread may complete: Fire records why the wait
// ends and hands the suspended coroutine back to its own executor (or, for a data hand-over within
// the loop that this thread runs, resumes it on the spot). A Fire that comes before the
// coroutine suspends is kept, so no wake-up is lost between the check made under the pipe's mutex
// and the suspension. Timeouts and aborts stay recorded once fired; a plain signal is consumed by
// the wait it ends.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/asio.h"
#include "core/common/task/loops.h"

namespace norrix::transport::pipe::internal {

enum class Wake : uint8_t {
  kNone,
  kSignal,   // the pipe changed (data, room, end, or the context's cancellation): check again
  kTimeout,  // the deadline of a timed read passed
  kAborted,  // the awaiting coroutine was cancelled through Asio
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Makes the waiter ready for the next wait: a consumed signal is forgotten, a timeout or an
  // abort is not.
  void Arm() {
    std::lock_guard lock(mu_);
    fired_ = sticky_;
  }

  // Ends the current wait (or the next one, when none is suspended yet) with `why`; later fires
  // before the next Arm are ignored. Any thread.
  //
  // `here` lets the woken side run inside this call instead of through its executor, when the
  // caller holds no lock, the wait belongs to the loop this thread is running right now, and no
  // other wake-up already runs that way on this thread (so it never nests). A pipe hand-over
  // between two halves of one session then costs no trip through the loop's queue.
  void Fire(Wake why, bool here = false) {
    std::optional<Handler> handler;
    Executor ex;
    {
      std::lock_guard lock(mu_);
      if (why == Wake::kTimeout || why == Wake::kAborted) {
        if (sticky_ == Wake::kNone) sticky_ = why;
      }
      if (fired_ != Wake::kNone) return;
      fired_ = why;
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      ex = std::move(ex_);
    }
    if (RunHere(ex, here, [&] { std::move (*handler)(why); })) return;
    Complete(ex, std::move(*handler), why);
  }

  // Runs `f` inside the call when `here` allows it and this thread runs `ex`'s loop with no other
  // wake-up running that way (see Fire); false when it did not run.
  template <typename F>
  static bool RunHere(const Executor& ex, bool here, F&& f) {
    if (!here || tls_running_here != 0 || !task::RunningOn(ex)) return false;
    struct Nested {
      Nested() { ++tls_running_here; }
      ~Nested() { --tls_running_here; }
    } nested;
    std::forward<F>(f)();
    return true;
  }

  // Suspends until fired; gives the reason.
  Awaitable<Wake> Wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Wake)>(
        [self = shared_from_this()](auto handler) { self->Start(std::move(handler)); },
        asio::use_awaitable);
  }

  // Starts a wait that completes `handler` with the reason on `on` (Wait does this for a
  // coroutine, on its own executor).
  template <typename H>
  void Start(H handler) {
    Executor on = asio::get_associated_executor(handler);
    Start(std::move(on), std::move(handler));
  }
  template <typename H>
  void Start(Executor on, H handler) {
    // The work stays counted while the coroutine is suspended here, so its io_context does not
    // run out of work while only another thread can wake it.
    Executor ex = asio::prefer(on, asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mu_);
    if (fired_ != Wake::kNone) {
      Wake why = fired_;
      lock.unlock();
      Complete(ex, Handler(std::move(handler)), why);
      return;
    }
    handler_.emplace(std::move(handler));
    ex_ = std::move(ex);
    // The type-erased handler has taken over the awaiting coroutine's cancellation slot and offers
    // its own in its place.
    auto slot = handler_->get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->Fire(Wake::kAborted);
      });
    }
  }

 private:
  // Type-erased; never move-assigned (that operation of this Asio version recurses for ever), only
  // constructed in place.
  using Handler = asio::any_completion_handler<void(Wake)>;

  // Wake-ups running inside Fire on this thread (0 or 1).
  static inline thread_local int tls_running_here = 0;

  static void Complete(const Executor& ex, Handler handler, Wake why) {
    // Through the executor: the coroutine does not resume inside Fire (which may run under another
    // object's lock or on another thread). Deferred as a continuation: fired from an I/O
    // thread of the same pool, the woken side runs on this thread once the current handler
    // returns, instead of waking another thread (a futex call and a context switch per hand-over).
    asio::defer(ex, [h = std::move(handler), why]() mutable { std::move(h)(why); });
  }

  std::mutex mu_;
  Wake fired_ = Wake::kNone;
  Wake sticky_ = Wake::kNone;
  std::optional<Handler> handler_;
  Executor ex_;
};

}  // namespace norrix::transport::pipe::internal
