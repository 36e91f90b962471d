/*
 * Hands published values to bounded per-subscriber queues and drops closed subscribers from time
 * to time. Publish offers one shared value to each subscriber of a name, and Wait pops it on the
 * other side. The service's lock guards the map and each subscriber's lock its queue; where both
 * are needed, the service's is taken first.
 */
#include "core/common/signal/pubsub/pubsub.h"

#include "core/common/common.h"

namespace norrix::signal::pubsub {

namespace {
constexpr errors::Component newError{"core/common/signal/pubsub"};
}  // namespace

Error ErrSubscriberClosed() {
  static const Error* err = new Error(newError("subscriber closed"));
  return *err;
}

void Subscriber::Offer(const Value& v) {
  {
    std::lock_guard lock(mu_);
    // Drops the newest value: with 16 queued, a 17th is lost and the older ones stay.
    if (done_.Done() || buffer_.size() >= kQueueSize) return;
    buffer_.push_back(v);
  }
  WakeWaiters();
}

std::optional<Value> Subscriber::Pop() {
  std::lock_guard lock(mu_);
  if (buffer_.empty()) return std::nullopt;
  Value v = std::move(buffer_.front());
  buffer_.pop_front();
  return v;
}

bool Subscriber::TryTake() {
  std::lock_guard lock(mu_);
  return !buffer_.empty() || done_.Done();
}

Awaitable<Result<Value>> Subscriber::Wait(WaitOptions opts) {
  for (;;) {
    // Tried before the closed check, so a subscriber closed with two values queued still yields
    // both. TryTake removes nothing, so another consumer may empty the queue first; the loop then
    // waits again.
    if (std::optional<Value> v = Pop()) co_return std::move(*v);
    if (done_.Done()) co_return std::unexpected(ErrSubscriberClosed());
    Error err = co_await WaitFor(*this, opts);
    if (err) co_return std::unexpected(std::move(err));
  }
}

Error Subscriber::Close() {
  {
    // Under the queue's lock, so that no offer lands after the close.
    std::lock_guard lock(mu_);
    done_.Close();
  }
  // Wait parks on the subscriber, not on done_, so closing done_ alone would not wake it.
  WakeWaiters();
  return Error();
}

std::shared_ptr<Subscriber> Service::Subscribe(std::string name) {
  auto sub = std::make_shared<Subscriber>();
  {
    // Released before the clean-up starts: its first run happens inside Start and takes this same
    // lock.
    std::unique_lock lock(mu_);
    subs_[std::move(name)].push_back(sub);
  }
  // The map holds at least the new name, so the clean-up cannot fail.
  common::Must(ctask_->Start());
  return sub;
}

void Service::Publish(std::string_view name, std::any value) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(name);
  if (it == subs_.end()) return;
  auto shared = std::make_shared<const std::any>(std::move(value));
  for (const auto& sub : it->second) sub->Offer(shared);
}

Error Service::Cleanup() {
  std::unique_lock lock(mu_);
  // A run that drops the last name still succeeds; it is the next one that finds the map empty and
  // ends the periodic task.
  if (subs_.empty()) return errors::New("nothing to do");
  for (auto it = subs_.begin(); it != subs_.end();) {
    std::erase_if(it->second, [](const auto& s) { return s->IsClosed(); });
    if (it->second.empty()) {
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  if (subs_.empty()) subs_ = {};
  return Error();
}

std::shared_ptr<Service> NewService(Executor ex, Service::Duration cleanup_interval) {
  auto service = std::make_shared<Service>(Service::Key());
  service->ctask_ = std::make_unique<task::Periodic>(
      std::move(ex), cleanup_interval,
      task::Periodic::Job([weak = std::weak_ptr<Service>(service)] {
        std::shared_ptr<Service> self = weak.lock();
        return self ? self->Cleanup() : errors::New("nothing to do");
      }));
  return service;
}

}  // namespace norrix::signal::pubsub
