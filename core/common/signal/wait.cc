#include "core/common/signal/wait.h"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <memory>
#include <optional>
#include <span>

namespace norrix::signal {

namespace {

constexpr errors::Component newError{"core/common/signal"};

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(Duration timeout) {
  Clock::time_point now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace

Error ErrWaitTimeout() {
  static const Error* err = new Error(newError("wait timed out"));
  return *err;
}

Error ErrWaitAborted() {
  static const Error* err = new Error(newError("wait aborted"));
  return *err;
}

namespace internal {

// One parked wait. The parked coroutine's completion handler sits in a timer that expires at the
// wait's deadline; a wake-up cancels that timer. Every use of the timer happens under the mutex,
// so wake-ups from any thread are safe, and a wake-up that comes before the coroutine parks is
// remembered in `woken_` rather than lost.
class Waker {
 public:
  Waker(const Executor& ex, Clock::time_point deadline) : timer_(ex, deadline) {}

  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    if (parked_) {
      parked_ = false;
      timer_.cancel();
    }
  }

  // Completes when woken, at the deadline, or when the awaiting coroutine is cancelled. What
  // happened is found out by looking again at the sources, the context and the clock.
  template <typename Token>
  auto Park(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (woken_) {
            asio::post(asio::append(std::move(handler), boost::system::error_code()));
            return;
          }
          parked_ = true;
          timer_.async_wait(std::move(handler));
        },
        token);
  }

  // Forgets the wake-ups seen so far; the caller looks at its sources right after.
  void Reset() {
    std::lock_guard lock(mu_);
    woken_ = false;
    parked_ = false;
  }

  void Register(std::span<Waitable* const> sources) {
    for (Waitable* s : sources) s->AddWaker(this);
  }
  void Unregister(std::span<Waitable* const> sources) {
    for (Waitable* s : sources) s->RemoveWaker(this);
  }

 private:
  std::mutex mu_;
  bool woken_ = false;
  bool parked_ = false;
  asio::steady_timer timer_;
};

}  // namespace internal

using internal::Waker;

void Waitable::AddWaker(Waker* w) {
  std::lock_guard lock(mu_);
  wakers_.push_back(w);
  parked_.fetch_add(1);
}

void Waitable::RemoveWaker(Waker* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) {
    wakers_.erase(it);
    parked_.fetch_sub(1);
  }
}

void Waitable::WakeWaiters() {
  // A waiter registers before it looks at the source, and the changer makes its change before
  // this load; both are sequentially consistent, so one of them sees the other.
  if (parked_.load() == 0) return;
  std::lock_guard lock(mu_);
  for (Waker* w : wakers_) w->Wake();
}

namespace {

// The first ready source, the end of the context or the deadline; nothing while none holds.
std::optional<Result<size_t>> Ready(std::span<Waitable* const> sources, const WaitOptions& opts,
                                    Clock::time_point deadline) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->TryTake()) return i;
  }
  if (opts.ctx != nullptr && opts.ctx->Done()) return std::unexpected(opts.ctx->Err());
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
    return std::unexpected(ErrWaitTimeout());
  }
  return std::nullopt;
}

}  // namespace

Awaitable<Result<size_t>> WaitAny(std::vector<Waitable*> sources, WaitOptions opts) {
  Clock::time_point deadline = DeadlineAfter(opts.timeout);
  if (auto r = Ready(sources, opts, deadline)) co_return std::move(*r);

  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex, deadline);
  waker->Register(sources);
  struct Unregister {
    Waker* w;
    std::span<Waitable* const> s;
    ~Unregister() { w->Unregister(s); }
  } unregister{waker.get(), sources};
  // The callback may still run on the cancelling thread after the registration is gone; it keeps
  // the waker alive itself.
  session::CancelRegistration on_cancel;
  if (opts.ctx != nullptr) on_cancel = opts.ctx->OnCancel([waker] { waker->Wake(); });

  for (;;) {
    // Registered now: a change from here on wakes us, so looking again loses nothing.
    if (auto r = Ready(sources, opts, deadline)) co_return std::move(*r);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(ErrWaitAborted());
    co_await waker->Park(kUseTuple);
    waker->Reset();
  }
}

Awaitable<Error> WaitFor(Waitable& source, WaitOptions opts) {
  if (source.TryTake()) co_return Error();
  auto r = co_await WaitAny({&source}, opts);
  co_return r ? Error() : r.error();
}

}  // namespace norrix::signal
