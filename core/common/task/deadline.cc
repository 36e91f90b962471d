#include "core/common/task/deadline.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norrix::task {

namespace internal {

using Clock = Deadline::Clock;

// The deadlines of one io_context. The timer waits for the earliest one, or for an earlier time
// whose deadlines have gone since: it then finds nothing due and waits for the next.
class DeadlineList : public std::enable_shared_from_this<DeadlineList> {
 public:
  // Every executor of this program runs on an io_context.
  explicit DeadlineList(asio::execution_context& ctx)
      : ctx_(&ctx), timer_(std::in_place, static_cast<asio::io_context&>(ctx)) {}

  // Whether this is the live list of `ctx`.
  bool Serves(const asio::execution_context& ctx) const { return &ctx == ctx_ && !shut_.load(); }

  uint64_t Add(Clock::time_point at, std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (!timer_) return 0;  // the io_context is going away: nothing runs any more
    const uint64_t id = next_id_++;
    if (spare_.empty()) {
      calls_.emplace(Key{at, id}, std::move(f));
    } else {
      Calls::node_type node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = Key{at, id};
      node.mapped() = std::move(f);
      calls_.insert(std::move(node));
    }
    if (at < armed_) ArmLocked(at);
    return id;
  }

  void Remove(Clock::time_point at, uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    std::lock_guard lock(mu_);
    auto it = calls_.find(Key{at, id});
    if (it == calls_.end()) return;
    dropped = std::move(it->second);
    Calls::node_type node = calls_.extract(it);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(node));
  }

  void Shutdown() {
    Calls dropped;
    std::vector<Calls::node_type> spare;
    std::optional<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      shut_.store(true);
      dropped.swap(calls_);
      spare.swap(spare_);
      timer.swap(timer_);
    }
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  using Calls = std::map<Key, std::function<void()>>;
  // Nodes of removed calls kept for the next ones: nearly every deadline is set and removed
  // again (a session's timers are re-armed and dropped), so the list stops allocating.
  static constexpr size_t kMaxSpare = 64;

  void ArmLocked(Clock::time_point at) {
    armed_ = at;
    // Replacing the expiry ends the wait that is under way (its handler sees the abort).
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) self->Fire();
    });
  }

  void Fire() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      if (!timer_) return;
      const Clock::time_point now = Clock::now();
      auto it = calls_.begin();
      for (; it != calls_.end() && it->first.first <= now; ++it)
        due.push_back(std::move(it->second));
      calls_.erase(calls_.begin(), it);
      armed_ = Clock::time_point::max();
      if (!calls_.empty()) ArmLocked(calls_.begin()->first.first);
    }
    for (auto& f : due) f();
  }

  const asio::execution_context* const ctx_;
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  Calls calls_;
  std::vector<Calls::node_type> spare_;  // empty nodes, at most kMaxSpare
  uint64_t next_id_ = 1;
  // When the timer fires next; max while it waits for nothing.
  Clock::time_point armed_ = Clock::time_point::max();
  std::optional<asio::steady_timer> timer_;  // none once the io_context shuts down
};

namespace {

// Owns the list of one io_context; drops its calls and timer when the context shuts down. One
// thread runs each event loop, so one list per loop is only ever contended by a call from outside
// the loop (a deadline dropped by an object that ends elsewhere).
class DeadlineService : public asio::execution_context::service {
 public:
  using key_type = DeadlineService;
  static inline asio::execution_context::id id;

  explicit DeadlineService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), list_(std::make_shared<DeadlineList>(ctx)) {}

  const std::shared_ptr<DeadlineList>& list() const { return list_; }

 private:
  void shutdown() override { list_->Shutdown(); }

  const std::shared_ptr<DeadlineList> list_;
};

// The list of the io_context this thread set a deadline on last. Looking the service up takes the
// io_context's service registry lock; a thread's deadlines nearly always go to the one loop it
// runs.
const std::shared_ptr<DeadlineList>& ListOf(asio::execution_context& ctx) {
  thread_local std::shared_ptr<DeadlineList> cached;
  // A list serves only the live io_context it was made for: a later one at the same address
  // finds the old list shut down and looks its own up.
  if (!cached || !cached->Serves(ctx)) cached = asio::use_service<DeadlineService>(ctx).list();
  return cached;
}

}  // namespace
}  // namespace internal

Deadline::Deadline(Deadline&& o) noexcept
    : list_(std::move(o.list_)), at_(o.at_), id_(std::exchange(o.id_, 0)) {}

Deadline& Deadline::operator=(Deadline&& o) noexcept {
  if (this != &o) {
    Cancel();
    list_ = std::move(o.list_);
    at_ = o.at_;
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Deadline::Set(const Executor& ex, Clock::time_point at, std::function<void()> f) {
  Cancel();
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // The lists are looked up once per context, not at every Set.
  if (!list_ || !list_->Serves(ctx)) list_ = internal::ListOf(ctx);
  at_ = at;
  id_ = list_->Add(at, std::move(f));
}

void Deadline::Cancel() {
  if (id_ == 0) return;
  list_->Remove(at_, std::exchange(id_, 0));
}

}  // namespace norrix::task
