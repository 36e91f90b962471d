/*
 * Passes one cancellation down a tree of contexts and looks values up along a chain of nodes.
 * Contexts that share a CancelState are cancelled together; WithCancel gives the child a fresh
 * state that the parent holds only weakly, and cancelling a state goes on to its live children.
 * OnCancel files a callback under an id, and the registration it returns uses that id to take the
 * callback out again. Each state's mutex guards its flag, reason and both lists; callbacks run
 * after it is released.
 */
#include "core/common/session/context.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <mutex>

namespace norrix::session {
namespace internal {

// A session's context has a few callbacks (its two pipes, its relay) and a child or two: they are
// kept inline, so that making a context and registering with it allocate nothing more.
using CallbackList = boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 3>;
using ChildList = boost::container::small_vector<std::weak_ptr<CancelState>, 1>;

struct CancelState {
  std::mutex mu;
  bool cancelled = false;
  Error reason;
  uint64_t next_id = 1;
  CallbackList callbacks;  // in registration order
  ChildList children;

  void Cancel(Error why) {
    // Filled by swap under the lock and run after it, so that a callback may call Done, Err or
    // Reset on this same context: each of them locks mu.
    CallbackList cbs;
    ChildList kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      reason = why ? why : CanceledError();
      cbs.swap(callbacks);
      kids.swap(children);
      why = reason;
    }
    for (auto& [id, f] : cbs) f();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }
};

}  // namespace internal

using internal::CancelState;
using internal::ValueNode;

Error CanceledError() {
  static const Error* err = new Error(errors::New("context canceled"));
  return *err;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Deregisters the callback held so far; overwriting the handle first would leave it registered
    // with nothing to remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    auto it = std::find_if(s->callbacks.begin(), s->callbacks.end(),
                           [this](const auto& p) { return p.first == id_; });
    // Not found once a cancellation has swapped the list out; then only the handle is cleared.
    if (it != s->callbacks.end()) s->callbacks.erase(it);
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : cancel_(std::make_shared<CancelState>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<CancelState>();
  bool parent_cancelled = false;
  Error why;
  {
    // The check and the push share one lock hold: a concurrent Cancel is either seen here or finds
    // the child in the list, so no child misses it.
    std::lock_guard lock(cancel_->mu);
    if (cancel_->cancelled) {
      parent_cancelled = true;
      why = cancel_->reason;
    } else {
      // Drop entries of children that are gone so long-lived parents do not grow.
      auto& kids = cancel_->children;
      kids.erase(
          std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
          kids.end());
      cancel_->children.push_back(child);
    }
  }
  if (parent_cancelled) child->Cancel(why);
  return Context(std::move(child), values_);
}

const void* Context::ValueImpl(const void* key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

void Context::Cancel(Error reason) const { cancel_->Cancel(std::move(reason)); }

bool Context::Done() const {
  std::lock_guard lock(cancel_->mu);
  return cancel_->cancelled;
}

Error Context::Err() const {
  std::lock_guard lock(cancel_->mu);
  return cancel_->reason;
}

CancelRegistration Context::OnCancel(std::function<void()> f) const {
  uint64_t id = 0;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->cancelled) {
      id = cancel_->next_id++;
      cancel_->callbacks.emplace_back(id, std::move(f));
    }
  }
  // Ids start at 1, so 0 means the context was already cancelled and f was not moved away. It runs
  // here, outside the lock.
  if (id == 0) {
    f();
    return {};
  }
  return CancelRegistration(cancel_, id);
}

Awaitable<void> Context::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // A timer must not be used from two threads at once, so the cancelling thread only posts to the
  // waiter's executor. The shared pointer keeps the timer alive if that post runs after Wait has
  // returned.
  auto reg = OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // Covers a context cancelled before or during the registration: the flag is set by then, and the
  // timer is not awaited at all.
  while (!Done()) {
    co_await timer->async_wait(kUseTuple);
    // The waiting coroutine itself was cancelled (not the context): stop waiting.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace norrix::session
