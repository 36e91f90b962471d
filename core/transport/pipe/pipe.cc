#include "core/transport/pipe/pipe.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/container/small_vector.hpp>
#include <mutex>
#include <system_error>

#include "core/features/policy/policy.h"
#include "core/transport/pipe/waiter.h"

namespace norrix::transport::pipe {

namespace internal {

using Clock = std::chrono::steady_clock;
// A pipe has one reader and one writer at a time: its lists keep their waiter inline, so that
// waiting, which happens on nearly every read, allocates nothing.
using WaiterList = boost::container::small_vector<std::shared_ptr<Waiter>, 1>;

// Who one change of a pipe wakes: the parked waiters, and the callback of a polled reader that
// waits without a coroutine (with its executor, which counts as work while it waits).
struct Woken {
  WaiterList waiters;
  buf::ReadableCallback* cb = nullptr;
  Executor ex;
};

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  explicit Pipe(Settings settings) : settings_(std::move(settings)) {}

  // Hooks the pipe to its context's cancellation; called once, right after it is made.
  void Attach() {
    if (!settings_.context) return;
    cancel_reg_ = settings_.context->OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->OnContextCancelled();
    });
  }

  Awaitable<Result<buf::MultiBuffer>> Read();
  // A polled read: what Read would give now, or nothing (then the pipe notes that a change is
  // to wake the reader's next wait, WaitPolled or WaitPolledThen).
  std::optional<Result<buf::MultiBuffer>> Poll();
  // Not a coroutine: the caller waits in the operation of `waiter` (made on first use) alone.
  // None when the pipe changed (poll again), else the error of the read.
  Awaitable<Error> WaitPolled(std::shared_ptr<Waiter>& waiter);
  // WaitPolled for a callback: cb gets what the coroutine would, through `ex`. It needs no waiter:
  // an idle relay's direction keeps only the callback's place in the pipe.
  void WaitPolledThen(const Executor& ex, buf::ReadableCallback& cb);
  Awaitable<Result<buf::MultiBuffer>> ReadTimed(Clock::time_point deadline);
  Awaitable<Error> Write(buf::MultiBuffer mb);
  std::optional<Error> TryWrite(buf::MultiBuffer& mb);
  void Close();
  void Interrupt();

 private:
  enum class State : uint8_t { kOpen = 0, kClosed = 1, kErrored = 2 };

  bool IsFull() const { return settings_.limit >= 0 && data_.Len() > settings_.limit; }
  Error ContextError() const { return settings_.context->Err(); }

  // What a read can have now: the queued data, the end, the context's error, or (past the
  // deadline) a timeout. Otherwise arms `waiter` (made on first use), parks it among the readers
  // and gives nothing. A plain function, so that a waiting read's frame holds none of its state.
  // A poll (`waiter` null) parks nothing: it notes that the next change is to wake the reader.
  std::optional<Result<buf::MultiBuffer>> TryRead(std::shared_ptr<Waiter>* waiter,
                                                  const std::optional<Clock::time_point>& deadline);
  // After a wait that did not end by a signal: the waiter leaves the readers; the read's error.
  Error EndWait(const std::shared_ptr<Waiter>& waiter, Wake why);

  // Leaves the open state (under the mutex); gives every waiter to wake.
  Woken EndLocked(State to);
  void OnContextCancelled();
  // Moves the readers to wake into `woken` (under the mutex): the parked waiters, and a polled
  // reader's callback (or, when its wait has not begun yet, a note that it is to end at once).
  void TakeReadersLocked(Woken& woken);

  static void FireAll(Woken& woken, bool here = false) {
    for (const auto& w : woken.waiters) w->Fire(Wake::kSignal, here);
    if (woken.cb != nullptr) Notify(std::move(woken.ex), *woken.cb, here);
  }
  static void FireAll(const WaiterList& list, bool here = false) {
    for (const auto& w : list) w->Fire(Wake::kSignal, here);
  }
  // Tells a polled reader's callback that the pipe changed: at once for a hand-over on its own
  // loop (as Waiter::Fire), else through its executor.
  static void Notify(Executor ex, buf::ReadableCallback& cb, bool here) {
    if (Waiter::RunHere(ex, here, [&cb] { cb.OnReadable(Error()); })) return;
    asio::defer(ex, [&cb, ex] { cb.OnReadable(Error()); });
  }
  // Whether a data hand-over may run the woken side right away on this thread (Waiter::Fire);
  // callers hold mu_. Every few hand-overs one goes through the executor instead, so that the
  // two halves of a busy session cannot keep a thread to themselves: the other tasks of their
  // loop (the other direction of the session, its timer) get their turn then.
  bool HandOverHere() {
    if (inline_streak_ >= kMaxInlineStreak) {
      inline_streak_ = 0;
      return false;
    }
    ++inline_streak_;
    return true;
  }
  static constexpr int kMaxInlineStreak = 16;
  static void Remove(WaiterList& list, const std::shared_ptr<Waiter>& w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
  }

  Settings settings_;
  session::CancelRegistration cancel_reg_;

  std::mutex mu_;
  buf::MultiBuffer data_;  // no buffers while nothing is queued
  State state_ = State::kOpen;
  bool cancelled_ = false;
  WaiterList readers_;     // waiting for data or the end
  WaiterList writers_;     // waiting for room or the end
  int inline_streak_ = 0;  // hand-overs run right away since the last one that was not
  // A polled reader: kPolled after a poll found nothing, kChanged once the pipe changed before
  // its wait began; while it waits by callback, the callback and its executor.
  enum class PollState : uint8_t { kIdle, kPolled, kChanged } poll_ = PollState::kIdle;
  buf::ReadableCallback* poll_cb_ = nullptr;
  Executor poll_ex_;
};

void Pipe::TakeReadersLocked(Woken& woken) {
  woken.waiters.insert(woken.waiters.end(), readers_.begin(), readers_.end());
  readers_.clear();
  if (poll_cb_ != nullptr) {
    woken.cb = std::exchange(poll_cb_, nullptr);
    woken.ex = std::move(poll_ex_);
    poll_ex_ = Executor();
    poll_ = PollState::kIdle;
  } else if (poll_ == PollState::kPolled) {
    poll_ = PollState::kChanged;
  }
}

Woken Pipe::EndLocked(State to) {
  state_ = to;
  Woken woken;
  TakeReadersLocked(woken);
  woken.waiters.insert(woken.waiters.end(), writers_.begin(), writers_.end());
  writers_.clear();
  return woken;
}

void Pipe::Close() {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return;
    woken = EndLocked(State::kClosed);
  }
  FireAll(woken);
}

void Pipe::Interrupt() {
  Woken woken;
  buf::MultiBuffer dropped;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return;
    dropped = std::move(data_);
    data_ = buf::MultiBuffer();
    woken = EndLocked(State::kErrored);
  }
  FireAll(woken);
}

void Pipe::OnContextCancelled() {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    TakeReadersLocked(woken);
    woken.waiters.insert(woken.waiters.end(), writers_.begin(), writers_.end());
    writers_.clear();
  }
  FireAll(woken);
}

std::optional<Result<buf::MultiBuffer>> Pipe::TryRead(
    std::shared_ptr<Waiter>* waiter, const std::optional<Clock::time_point>& deadline) {
  std::optional<Result<buf::MultiBuffer>> result;
  WaiterList woken;
  bool here = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kErrored) {
      result.emplace(std::unexpected(ClosedPipeError()));
    } else if (data_.size() > 0) {
      result.emplace(std::move(data_));
      data_ = buf::MultiBuffer();
    } else if (state_ == State::kClosed) {
      result.emplace(std::unexpected(buf::EndOfStream()));
    } else if (cancelled_) {
      result.emplace(std::unexpected(ContextError()));
    } else if (deadline && Clock::now() >= *deadline) {
      result.emplace(std::unexpected(buf::ReadTimeoutError()));
    } else if (waiter == nullptr) {
      poll_ = PollState::kPolled;
      return std::nullopt;
    } else {
      if (!*waiter) *waiter = std::make_shared<Waiter>();
      (*waiter)->Arm();
      readers_.push_back(*waiter);
      return std::nullopt;
    }
    if (waiter == nullptr) poll_ = PollState::kIdle;
    // Handing out data or an end lets a writer waiting for room try again.
    woken.swap(writers_);
    here = !woken.empty() && result->has_value() && HandOverHere();
  }
  FireAll(woken, here);
  return result;
}

Error Pipe::EndWait(const std::shared_ptr<Waiter>& waiter, Wake why) {
  {
    std::lock_guard lock(mu_);
    Remove(readers_, waiter);
  }
  if (why == Wake::kTimeout) return buf::ReadTimeoutError();
  return errors::FromCode(std::make_error_code(std::errc::operation_canceled));
}

Awaitable<Result<buf::MultiBuffer>> Pipe::Read() {
  std::shared_ptr<Waiter> waiter;
  for (;;) {
    if (std::optional<Result<buf::MultiBuffer>> r = TryRead(&waiter, std::nullopt)) {
      co_return std::move(*r);
    }
    Wake why = co_await waiter->Wait();
    if (why != Wake::kSignal) co_return std::unexpected(EndWait(waiter, why));
  }
}

std::optional<Result<buf::MultiBuffer>> Pipe::Poll() { return TryRead(nullptr, std::nullopt); }

Awaitable<Error> Pipe::WaitPolled(std::shared_ptr<Waiter>& waiter) {
  if (!waiter) waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    waiter->Arm();
    if (poll_ == PollState::kChanged) {
      // Changed since the poll: the wait below ends at once (the waiter only records this).
      waiter->Fire(Wake::kSignal);
    } else {
      readers_.push_back(waiter);
    }
    poll_ = PollState::kIdle;
  }
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [pipe = weak_from_this(), w = std::weak_ptr<Waiter>(waiter)](auto handler) {
        std::shared_ptr<Waiter> waiter = w.lock();
        if (!waiter) return;  // not reached: the reader holds its waiter while it polls
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The waiter completes with why the wait ended, on the caller's executor; the caller gets
        // the read's error for it. Weak references only: the waiter holds this handler.
        waiter->Start(
            std::move(ex),
            asio::bind_cancellation_slot(slot, [pipe, w, h = std::move(handler)](Wake why) mutable {
              Error err;
              if (why != Wake::kSignal) {
                std::shared_ptr<Pipe> p = pipe.lock();
                std::shared_ptr<Waiter> self = w.lock();
                err = p && self
                          ? p->EndWait(self, why)
                          : errors::FromCode(std::make_error_code(std::errc::operation_canceled));
              }
              std::move(h)(std::move(err));
            }));
      },
      asio::use_awaitable);
}

void Pipe::WaitPolledThen(const Executor& ex, buf::ReadableCallback& cb) {
  {
    std::lock_guard lock(mu_);
    if (poll_ != PollState::kChanged) {
      poll_cb_ = &cb;
      // Counted as work while it waits, so that its io_context does not run out of work while
      // only another thread can wake it.
      poll_ex_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      return;
    }
    poll_ = PollState::kIdle;
  }
  // Changed since the poll: the reader tries again, through its executor as a wake-up would.
  Notify(ex, cb, false);
}

Awaitable<Result<buf::MultiBuffer>> Pipe::ReadTimed(Clock::time_point deadline) {
  std::shared_ptr<Waiter> waiter;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (std::optional<Result<buf::MultiBuffer>> r = TryRead(&waiter, deadline)) {
      co_return std::move(*r);
    }
    if (!timer) {
      timer.emplace(co_await asio::this_coro::executor, deadline);
      timer->async_wait([w = waiter](const boost::system::error_code& ec) {
        if (!ec) w->Fire(Wake::kTimeout);
      });
    }
    Wake why = co_await waiter->Wait();
    if (why != Wake::kSignal) co_return std::unexpected(EndWait(waiter, why));
  }
}

std::optional<Error> Pipe::TryWrite(buf::MultiBuffer& mb) {
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    return Error();
  }
  Woken woken;
  bool here = false;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) {
      buf::ReleaseMulti(mb);
      return ClosedPipeError();
    }
    if (data_.size() != 0 || IsFull() || cancelled_) return std::nullopt;
    data_ = std::move(mb);
    mb = buf::MultiBuffer();
    TakeReadersLocked(woken);
    here = (!woken.waiters.empty() || woken.cb != nullptr) && HandOverHere();
  }
  FireAll(woken, here);
  return Error();
}

Awaitable<Error> Pipe::Write(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) co_return Error();
  std::shared_ptr<Waiter> waiter;
  for (;;) {
    enum class Outcome { kQueued, kMerged, kClosed, kFull, kCancelled } outcome;
    Woken woken;
    bool here = false;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) {
        outcome = Outcome::kClosed;
      } else if (IsFull()) {
        outcome = Outcome::kFull;
      } else if (data_.size() == 0) {
        data_ = std::move(mb);
        outcome = Outcome::kQueued;
      } else {
        buf::MergeMulti(data_, mb);
        outcome = Outcome::kMerged;
      }
      if (outcome != Outcome::kFull) {
        TakeReadersLocked(woken);
        here = outcome == Outcome::kQueued && (!woken.waiters.empty() || woken.cb != nullptr) &&
               HandOverHere();
      } else if (settings_.discard_overflow) {
        // dropped below
      } else if (cancelled_) {
        outcome = Outcome::kCancelled;
      } else {
        if (!waiter) waiter = std::make_shared<Waiter>();
        waiter->Arm();
        writers_.push_back(waiter);
      }
    }
    FireAll(woken, here);
    switch (outcome) {
      case Outcome::kQueued:
        co_return Error();
      case Outcome::kMerged: {
        // Let the reader run before a fast writer queues more.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, kUseTuple);
        co_return Error();
      }
      case Outcome::kClosed:
        co_return ClosedPipeError();
      case Outcome::kCancelled:
        co_return ContextError();
      case Outcome::kFull:
        if (settings_.discard_overflow) co_return Error();
        break;
    }
    Wake why = co_await waiter->Wait();
    if (why == Wake::kSignal) continue;
    {
      std::lock_guard lock(mu_);
      Remove(writers_, waiter);
    }
    co_return errors::FromCode(std::make_error_code(std::errc::operation_canceled));
  }
}

}  // namespace internal

Option WithSizeLimit(int32_t limit) {
  return [limit](Settings& s) { s.limit = limit; };
}

Option WithoutSizeLimit() {
  return [](Settings& s) { s.limit = -1; };
}

Option DiscardOverflow() {
  return [](Settings& s) { s.discard_overflow = true; };
}

Option WithContext(session::Context ctx) {
  return [ctx = std::move(ctx)](Settings& s) { s.context = ctx; };
}

std::vector<Option> OptionsFromContext(const session::Context& ctx) {
  int32_t size = features::policy::BufferPolicyFromContext(ctx).per_connection;
  return {size >= 0 ? WithSizeLimit(size) : WithoutSizeLimit(), WithContext(ctx)};
}

Settings SettingsFromContext(const session::Context& ctx) {
  const int32_t size = features::policy::BufferPolicyFromContext(ctx).per_connection;
  return Settings{.limit = size >= 0 ? size : -1, .context = ctx};
}

Error ClosedPipeError() {
  static const Error* err = new Error(
      Error::Foreign("read/write on closed pipe", std::make_error_code(std::errc::broken_pipe)));
  return *err;
}

Reader::Reader(std::shared_ptr<internal::Pipe> p) : pipe_(std::move(p)) {}

Reader::~Reader() = default;

Awaitable<Result<buf::MultiBuffer>> Reader::ReadMultiBuffer() { return pipe_->Read(); }

std::optional<Result<buf::MultiBuffer>> Reader::TryReadMultiBuffer() { return pipe_->Poll(); }

Awaitable<Error> Reader::WaitReadable() { return pipe_->WaitPolled(poll_waiter_); }

void Reader::AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) {
  pipe_->WaitPolledThen(ex, cb);
}

Awaitable<Result<buf::MultiBuffer>> Reader::ReadMultiBufferTimeout(
    std::chrono::nanoseconds timeout) {
  auto now = internal::Clock::now();
  // Saturate so that a huge timeout never wraps into the past.
  auto room = internal::Clock::time_point::max() - now;
  auto deadline = timeout >= room ? internal::Clock::time_point::max()
                                  : now + std::chrono::duration_cast<internal::Clock::duration>(
                                              std::max(timeout, std::chrono::nanoseconds(0)));
  return pipe_->ReadTimed(deadline);
}

void Reader::CloseError() { pipe_->Interrupt(); }

Awaitable<Error> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  return pipe_->Write(std::move(mb));
}

std::optional<Error> Writer::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  return pipe_->TryWrite(mb);
}

Error Writer::Close() {
  pipe_->Close();
  return {};
}

void Writer::CloseError() { pipe_->Interrupt(); }

bool Joined(const Reader& r, const Writer& w) { return r.pipe_ == w.pipe_; }

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(
    const std::vector<Option>& options) {
  Settings settings;
  for (const auto& opt : options) opt(settings);
  return New(std::move(settings));
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(Settings settings) {
  auto p = std::make_shared<internal::Pipe>(std::move(settings));
  p->Attach();
  return {std::make_shared<Reader>(p), std::make_shared<Writer>(p)};
}

}  // namespace norrix::transport::pipe
