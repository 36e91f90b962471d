#include "core/proxy/quorm/encoding/history.h"

#include <algorithm>
#include <cstring>

#include "core/proxy/quorm/encoding/auth.h"

namespace norrix::proxy::quorm::encoding {

size_t SessionHistory::IDHash::operator()(const SessionID& id) const noexcept {
  // Key and IV are random per session, so their bytes already spread well.
  size_t h = 0;
  std::memcpy(&h, id.key.data(), sizeof(h));
  size_t n = 0;
  std::memcpy(&n, id.nonce.data(), sizeof(n));
  return h ^ n;
}

SessionHistory::SessionHistory(Clock clock) : clock_(std::move(clock)) { cache_.reserve(128); }

std::shared_ptr<SessionHistory> SessionHistory::New(Executor ex, Clock clock) {
  std::shared_ptr<SessionHistory> h(new SessionHistory(std::move(clock)));
  std::weak_ptr<SessionHistory> weak = h;
  h->task_ =
      std::make_unique<task::Periodic>(std::move(ex), kSessionHistoryCleanupInterval, [weak] {
        auto self = weak.lock();
        return self ? self->RemoveExpiredEntries() : newError("nothing to do");
      });
  return h;
}

SessionHistory::~SessionHistory() { Close(); }

bool SessionHistory::AddIfNotExists(const SessionID& id, protocol::Timestamp request_time) {
  {
    std::lock_guard lock(mu_);
    const protocol::Timestamp now = clock_();
    auto it = cache_.find(id);
    if (it != cache_.end() && it->second > now) return false;
    cache_[id] = std::max(now, request_time) + kSessionHistorySeconds;
    if (closed_) return true;
  }
  task_->Start();
  return true;
}

Error SessionHistory::RemoveExpiredEntries() {
  const protocol::Timestamp now = clock_();
  std::lock_guard lock(mu_);
  if (cache_.empty()) return newError("nothing to do");
  std::erase_if(cache_, [now](const auto& kv) { return kv.second < now; });
  if (cache_.empty()) {
    // Give the memory of a burst back.
    decltype(cache_) fresh;
    fresh.reserve(128);
    cache_.swap(fresh);
  }
  return Error();
}

size_t SessionHistory::Size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Error SessionHistory::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (task_) task_->Close();
  return Error();
}

}  // namespace norrix::proxy::quorm::encoding
