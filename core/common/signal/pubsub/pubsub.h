#pragma once
// Publish and subscribe by name: a publisher announces a value to every task waiting on that
// name at the moment, never waiting itself.
//
// Each waiter subscribes, waits on its Subscriber (with its context and a timeout) and closes it
// when it stops waiting. Closed subscribers are dropped by a clean-up that runs every 30 seconds
// while there are subscriptions.

#include <any>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/signal/done/done.h"
#include "core/common/signal/wait.h"
#include "core/common/task/periodic.h"

namespace norrix::signal::pubsub {

// A published value. Every subscriber gets the same shared value, not a copy.
using Value = std::shared_ptr<const std::any>;

// The error of a wait on a subscriber that was closed with nothing queued (shared).
Error ErrSubscriberClosed();

class Subscriber final : public Waitable {
 public:
  // Room for this many values; an offer to a full queue is dropped.
  static constexpr size_t kQueueSize = 16;

  // Takes the oldest queued value, waiting for one. Ends with ErrSubscriberClosed() when the
  // subscriber is closed and nothing is queued, or as WaitOptions says.
  Awaitable<Result<Value>> Wait(WaitOptions opts = {});
  // Stops receiving (once; later calls do nothing). Always none.
  Error Close();
  bool IsClosed() const { return done_.Done(); }

  // A value is queued or the subscriber is closed; takes nothing (one consumer takes the value).
  bool TryTake() override;

 private:
  friend class Service;
  void Offer(const Value& v);
  std::optional<Value> Pop();

  std::mutex mu_;
  std::deque<Value> buffer_;
  done::Instance done_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kCleanupInterval = std::chrono::seconds(30);

  struct Key {
   private:
    Key() = default;
    friend std::shared_ptr<Service> NewService(Executor, Duration);
  };
  // Made by NewService only (the clean-up holds it by a weak reference).
  explicit Service(Key) {}

  // A new open subscriber of `name`, appended to its list; starts the clean-up when it does not
  // run (which then runs once at once, here).
  std::shared_ptr<Subscriber> Subscribe(std::string name);
  // Offers the value to every open subscriber of the name, in subscription order, without
  // waiting; a subscriber whose queue is full does not get it. No subscriber: nothing happens.
  void Publish(std::string_view name, std::any value);
  // Drops closed subscribers and names left without any. Fails with "nothing to do" when there
  // was no name at all, which stops the periodic clean-up until the next Subscribe.
  Error Cleanup();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>, std::less<>> subs_;
  friend std::shared_ptr<Service> NewService(Executor, Duration);
  std::unique_ptr<task::Periodic> ctask_;  // set by NewService
};

// A service with no subscriptions; its clean-up (run on `ex`) is not started yet.
std::shared_ptr<Service> NewService(Executor ex,
                                    Service::Duration cleanup_interval = Service::kCleanupInterval);

}  // namespace norrix::signal::pubsub
