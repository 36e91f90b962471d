/*
 * Maps precomputed authentication values to the user and second they stand for, so the costly
 * hashing happens when users are added or the window moves and a lookup hashes nothing. Add,
 * Remove and Refresh take the write lock and fill the table through GenerateNewHashes, while Get
 * shares a read lock. Each user record carries the last second already covered, which lets a
 * refresh extend the table instead of rebuilding it. Table entries point to their record, and
 * Remove uses that identity to find what to drop.
 */
#include "core/proxy/quorm/validator.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/proxy/quorm/account.h"

namespace norrix::proxy::quorm {
namespace {

// The size check comes first because std::equal reads as many characters of b as a has. Bytes
// outside A-Z must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

size_t TimedUserValidator::KeyHash::operator()(const Key& k) const noexcept {
  // The keys are keyed-hash outputs, so any of their bytes are already well spread.
  size_t h = 0;
  std::memcpy(&h, k.data(), sizeof(h));
  return h;
}

TimedUserValidator::TimedUserValidator(protocol::IDHash hasher, Clock clock)
    : hasher_(std::move(hasher)), clock_(std::move(clock)) {
  users_.reserve(16);
  user_hash_.reserve(1024);
}

std::shared_ptr<TimedUserValidator> TimedUserValidator::New(Executor ex, protocol::IDHash hasher,
                                                            Clock clock) {
  std::shared_ptr<TimedUserValidator> v(
      new TimedUserValidator(std::move(hasher), std::move(clock)));
  // The validator owns the task, so a strong pointer in the callback would form a cycle and keep
  // both alive.
  std::weak_ptr<TimedUserValidator> weak = v;
  v->task_ = std::make_unique<task::Periodic>(std::move(ex), kUserHashRefreshInterval, [weak] {
    if (auto self = weak.lock()) self->Refresh();
    return Error();
  });
  v->task_->Start();
  return v;
}

TimedUserValidator::~TimedUserValidator() { Close(); }

void TimedUserValidator::GenerateNewHashes(protocol::Timestamp now,
                                           const std::shared_ptr<UserRecord>& record) {
  const protocol::Timestamp end = now + kAuthWindowSeconds;
  // With now = 1000 a new user has last_sec 880 and gets seconds 880 to 1120. A refresh at 1010
  // then starts at 1120 and ends at 1130, making 11 values per ID instead of 241. After a long
  // pause, the lower bound skips seconds that have already left the window.
  const protocol::Timestamp begin = std::max(record->last_sec, now - kAuthWindowSeconds);
  const auto* account = dynamic_cast<const MemoryAccount*>(record->user.account.get());
  if (account != nullptr) {
    auto add_id = [&](const protocol::ID& id) {
      std::unique_ptr<protocol::KeyedHash> h = hasher_(id.Bytes());
      for (protocol::Timestamp ts = begin; ts <= end; ++ts) {
        uint8_t be[8];
        for (int i = 0; i < 8; ++i)
          be[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
        h->Write(be);
        std::vector<uint8_t> sum = h->Sum();
        Key key{};
        std::memcpy(key.data(), sum.data(), std::min(sum.size(), key.size()));
        // Assignment overwrites, so when users share an ID the one processed last owns the entry.
        user_hash_[key] = Entry{record, ts};
      }
    };
    add_id(account->ID());
    for (const protocol::ID& id : account->AlterIDs()) add_id(id);
  }
  record->last_sec = end;
}

Error TimedUserValidator::Add(const protocol::MemoryUser& user) {
  std::unique_lock lock(mu_);
  // Reading the clock under the lock keeps now in step with the order of table updates.
  const protocol::Timestamp now = clock_();
  auto record = std::make_shared<UserRecord>(UserRecord{user, now - kAuthWindowSeconds});
  users_.push_back(record);
  GenerateNewHashes(now, record);
  return Error();
}

std::optional<TimedUserValidator::Match> TimedUserValidator::Get(
    std::span<const uint8_t> auth) const {
  Key key{};
  std::memcpy(key.data(), auth.data(), std::min(auth.size(), key.size()));
  std::shared_lock lock(mu_);
  // The clock isn't consulted here: presence in the table is the only time check, so expiry
  // depends on Refresh.
  auto it = user_hash_.find(key);
  if (it == user_hash_.end()) return std::nullopt;
  return Match{std::make_shared<const protocol::MemoryUser>(it->second.user->user),
               it->second.timestamp};
}

bool TimedUserValidator::Remove(std::string_view email) {
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < users_.size(); ++i) {
    if (!EqualFoldASCII(users_[i]->user.email, email)) continue;
    std::shared_ptr<UserRecord> removed = std::move(users_[i]);
    // Filling the gap from the back changes the order: removing a from a, b, c leaves c, b.
    users_[i] = std::move(users_.back());
    users_.pop_back();
    // A removed user must not get in with values made before the removal.
    std::erase_if(user_hash_, [&](const auto& kv) { return kv.second.user == removed; });
    // Another user with the same UUID shares those values; make them again for it.
    const auto* gone = dynamic_cast<const MemoryAccount*>(removed->user.account.get());
    const protocol::Timestamp now = clock_();
    for (const auto& record : users_) {
      const auto* acc = dynamic_cast<const MemoryAccount*>(record->user.account.get());
      if (gone == nullptr || acc == nullptr || !acc->ID().Equals(gone->ID())) continue;
      // Moving last_sec back forces the whole window to be made again; otherwise only its newest
      // end would return.
      record->last_sec = now - kAuthWindowSeconds;
      GenerateNewHashes(now, record);
    }
    return true;
  }
  return false;
}

void TimedUserValidator::Refresh() {
  std::unique_lock lock(mu_);
  const protocol::Timestamp now = clock_();
  for (const auto& record : users_) GenerateNewHashes(now, record);
  const protocol::Timestamp expire = now - kAuthWindowSeconds;
  // The bound is strict: at now = 1010, second 890 stays and 889 goes.
  std::erase_if(user_hash_, [expire](const auto& kv) { return kv.second.timestamp < expire; });
}

Error TimedUserValidator::Close() {
  if (task_) task_->Close();
  return Error();
}

}  // namespace norrix::proxy::quorm
