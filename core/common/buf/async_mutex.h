#pragma once
// A lock for coroutines: waiting for it suspends the coroutine instead of blocking its thread, so
// it may be held across co_await. Lock() is fair (first come, first served); Unlock() hands the
// lock straight to the next waiter and resumes it on its own executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/asio.h"

namespace norrix::buf {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool TryLock() {
    std::lock_guard lock(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  Awaitable<void> Lock() {
    if (TryLock()) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto waiter = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
          std::unique_lock lock(mu_);
          if (!locked_) {
            // Released between TryLock and here: take it and complete through the executor.
            locked_ = true;
            lock.unlock();
            waiter->Resume();
            return;
          }
          waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
  }

  void Unlock() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Still locked: ownership passes to the next waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Resume();
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void Resume() = 0;
  };
  template <typename Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void Resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

// Holds an AsyncMutex until it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { m_->Unlock(); }

 private:
  AsyncMutex* m_;
};

}  // namespace norrix::buf
