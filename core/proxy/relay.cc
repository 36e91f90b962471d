#include "core/proxy/relay.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <utility>

#include "core/common/task/loops.h"
#include "core/common/task/task.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy {

void RelayDirection::OnData(const buf::MultiBuffer&) { relay_->timer->Update(); }

void RelayDirection::Failed() { relay_->timer->SetTimeout(then_timeout); }

bool RelayDirection::EndedFirst() {
  if (relay_->clean_ends_.fetch_add(1) != 0) return false;
  relay_->timer->SetTimeout(then_timeout);
  return true;
}

void RelayDirection::Finished(Error outcome) { relay_->Report(std::move(outcome)); }

Awaitable<Error> Relay::Run(session::Context ctx, Executor ex) {
  ctx_.emplace(std::move(ctx));
  ex_ = std::move(ex);
  // Not a coroutine: the caller waits in the relay's operation alone.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [self = shared_from_this()](auto handler) {
        {
          std::lock_guard lock(self->mu_);
          self->parked_.emplace(std::move(handler));
          // The type-erased handler has taken over the caller's cancellation slot and offers its
          // own in its place.
          auto slot = self->parked_->get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([weak = self->weak_from_this()](asio::cancellation_type) {
              if (auto relay = weak.lock()) relay->Abort();
            });
          }
        }
        self->Start();
      },
      asio::use_awaitable);
}

void Relay::RunThen(session::Context ctx, Executor ex, std::shared_ptr<SessionEnd> end) {
  ctx_.emplace(std::move(ctx));
  ex_ = std::move(ex);
  end_ = std::move(end);
  Start();
}

void Relay::Start() {
  RelayDirection& first = First();
  RelayDirection& second = Second();
  first.relay_ = this;
  second.relay_ = this;
  first.Start(*first.reader, *first.writer, ex_, shared_from_this());
  second.Start(*second.reader, *second.writer, ex_, shared_from_this());
  started_.store(true);
  // Runs at once when the context has already ended.
  session::CancelRegistration reg = ctx_->OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ContextEnded();
  });
  std::lock_guard lock(mu_);
  // Kept only while undecided; once decided, the registration is dropped here.
  if (!decided_) on_cancel_ = std::move(reg);
}

void Relay::Report(Error err) {
  std::unique_lock lock(mu_);
  if (err && !first_) first_ = std::move(err);
  --left_;
  Decide(lock, true);
}

void Relay::Abort() {
  std::unique_lock lock(mu_);
  aborted_ = true;
  Decide(lock);
}

void Relay::ContextEnded() {
  std::unique_lock lock(mu_);
  cancelled_ = true;
  Decide(lock);
}

bool Relay::EndsOnTheSpot() const {
  if (!started_.load()) return false;
  return task::RunningOn(ex_);
}

void Relay::Decide(std::unique_lock<std::mutex>& lock, bool reported) {
  if (decided_) return;
  const task::RunEnd why = task::WhichEnd(first_, static_cast<size_t>(left_), aborted_, cancelled_);
  if (why == task::RunEnd::kNone) return;
  Error err = first_;
  decided_ = true;
  std::optional<Handler> handler;
  if (parked_) {
    handler.emplace(std::move(*parked_));
    parked_.reset();
  }
  std::shared_ptr<SessionEnd> end = std::move(end_);
  session::CancelRegistration reg = std::move(on_cancel_);
  lock.unlock();
  err = task::EndResult(why, std::move(err), *ctx_);
  // Never resumes the caller here, and ends the session here only when a direction's end decided
  // on the session's loop after the start (otherwise this may run under another object's lock,
  // on another thread, or before both directions have started). The direction has done all its
  // work by then, and the end then takes no trip through the loop's queue.
  if (!handler && end && reported && EndsOnTheSpot()) {
    auto self = shared_from_this();
    end->End(Finish(std::move(err)));
    return;
  }
  if (handler) {
    asio::defer(ex_, [h = std::move(*handler), err = std::move(err)]() mutable {
      std::move(h)(std::move(err));
    });
  } else if (end) {
    asio::defer(ex_, [self = shared_from_this(), end = std::move(end),
                      err = std::move(err)]() mutable { end->End(self->Finish(std::move(err))); });
  }
}

namespace {

Error Wrapped(const ClientRelayWords& words, const char* text, Error err) {
  if (text == nullptr) return err;
  return words.component(text).Base(std::move(err));
}

}  // namespace

Error ClientRequest::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(*words, words->request_failed, std::move(err));
  }
  if (Error close_err = common::Close(writer)) {
    Failed();
    if (!words->wrap_close_failure) return close_err;
    return Wrapped(*words, words->request_failed, std::move(close_err));
  }
  (void)EndedFirst();
  return Error();
}

Error ClientResponse::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(*words, words->response_failed, std::move(err));
  }
  if (EndedFirst()) (void)conn->CloseWrite();
  return Error();
}

Error ClientRelay::Finish(Error err) {
  return FinishClientSession(context(), transport::Link{response.reader, request.writer},
                             std::move(err), words_.component);
}

Error FinishClientSession(const session::Context& ctx, const transport::Link& link, Error err,
                          const errors::Component& component) {
  ctx.Cancel();
  if (!err) return Error();
  transport::pipe::CloseError(link.reader);
  transport::pipe::CloseError(link.writer);
  return component("connection ends").Base(err);
}

Awaitable<Error> RunToEnd(const session::Context& session_ctx, ReadyRelay ready) {
  if (std::shared_ptr<SessionEnd> end = TakeSessionEnd(session_ctx)) {
    // Nothing waits for an idle relay: its end ends the session.
    ready.relay->RunThen(std::move(ready.ctx), std::move(ready.ex), std::move(end));
    co_return Error();
  }
  Error err = co_await ready.relay->Run(std::move(ready.ctx), ready.ex);
  co_return ready.relay->Finish(std::move(err));
}

}  // namespace norrix::proxy
