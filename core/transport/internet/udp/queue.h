#pragma once
// A bounded first-in-first-out queue with one producer that never waits and consumers that wait
// as coroutines. The hub's reader fills it; whoever serves the hub's datagrams drains it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/asio.h"
#include "core/common/session/context.h"

namespace norrix::transport::internet::udp {

template <typename T>
class BoundedQueue : public std::enable_shared_from_this<BoundedQueue<T>> {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the item without waiting. False (the item is handed back untouched in `item`) when the
  // queue is full or closed.
  bool TryPush(T& item) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      if (!waiters_.empty()) {
        waiter.emplace(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
    if (waiter) Wake(std::move(*waiter));
    return true;
  }

  // No more items are accepted; consumers take what is queued and then learn the end.
  void Close() {
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) Wake(std::move(w));
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The next item; none once the queue is closed and drained, or when `ctx` (if given) is
  // cancelled while waiting.
  Awaitable<std::optional<T>> Pop(const session::Context* ctx = nullptr) {
    auto self = this->shared_from_this();
    const Executor ex = co_await asio::this_coro::executor;
    session::CancelRegistration reg;
    if (ctx != nullptr) {
      std::weak_ptr<BoundedQueue> weak = self;
      reg = ctx->OnCancel([weak] {
        if (auto q = weak.lock()) q->WakeAll();
      });
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          std::optional<T> out(std::move(items_.front()));
          items_.pop_front();
          co_return out;
        }
        if (closed_) co_return std::nullopt;
      }
      if (ctx != nullptr && ctx->Done()) co_return std::nullopt;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this, ctx, &ex](auto handler) {
            Waiter w{asio::get_associated_executor(handler, ex), Handler(std::move(handler))};
            {
              std::lock_guard lock(mu_);
              // Re-checked under the lock: an item, the close or the cancellation that came
              // between the test above and now must not be missed.
              if (items_.empty() && !closed_ && (ctx == nullptr || !ctx->Done())) {
                waiters_.push_back(std::move(w));
                return;
              }
            }
            Wake(std::move(w));
          },
          asio::use_awaitable);
    }
  }

 private:
  using Handler = asio::any_completion_handler<void()>;
  // A suspended consumer: its completion and the executor it resumes on.
  struct Waiter {
    Executor ex;
    Handler handler;
  };

  // Resumes the consumer on its own executor, never inside the caller.
  static void Wake(Waiter w) {
    asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  void WakeAll() {
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) Wake(std::move(w));
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace norrix::transport::internet::udp
