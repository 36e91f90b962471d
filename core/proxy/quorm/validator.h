#pragma once
// TimedUserValidator: the server's table of every request authentication value that its users'
// clients may send now, so that recognising a client is one lookup.
//
// The authentication value of an ID for second ts is the ID hash keyed with the ID's 16 UUID bytes
// over ts as 8 big-endian bytes. For each user the table holds the values of all its IDs (primary
// and alternates) for every second from now - 120 to now + 120; a refresh every 10 seconds adds
// the seconds that came into the window and drops those that left it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/id.h"
#include "core/common/protocol/time.h"
#include "core/common/protocol/user.h"
#include "core/common/task/periodic.h"

namespace norrix::proxy::quorm {

// Seconds either side of now for which authentication values are accepted.
inline constexpr protocol::Timestamp kAuthWindowSeconds = 120;
inline constexpr std::chrono::seconds kUserHashRefreshInterval{10};

class TimedUserValidator : public std::enable_shared_from_this<TimedUserValidator> {
 public:
  using Clock = std::function<protocol::Timestamp()>;

  struct Match {
    // A fresh copy of the user that was added; the account inside is shared.
    std::shared_ptr<const protocol::MemoryUser> user;
    // The second the value was made for.
    protocol::Timestamp timestamp = 0;
  };

  // Makes a validator and starts its refresh on `ex` (the first run happens before it returns).
  // `clock` gives the current second (tests pass a fake one).
  static std::shared_ptr<TimedUserValidator> New(Executor ex, protocol::IDHash hasher,
                                                 Clock clock = protocol::NowTime);
  ~TimedUserValidator();
  TimedUserValidator(const TimedUserValidator&) = delete;
  TimedUserValidator& operator=(const TimedUserValidator&) = delete;

  // Keeps a copy of the user, valid at once for every second within the window. Duplicates are
  // not checked. Always none.
  Error Add(const protocol::MemoryUser& user);
  // The user and second of an authentication value (its first 16 bytes; a shorter input is
  // padded with zero bytes), or nothing.
  std::optional<Match> Get(std::span<const uint8_t> auth) const;
  // Removes the first user whose e-mail equals `email`, ignoring ASCII letter case, together with
  // its values, so it is refused from now on. False when no user matched.
  bool Remove(std::string_view email);
  // Stops the refresh; the table then stays as it is. Always none.
  Error Close();

  // One refresh, as the periodic task runs it.
  void Refresh();

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct UserRecord {
    protocol::MemoryUser user;
    // The last second for which this user's values are in the table.
    protocol::Timestamp last_sec = 0;
  };
  struct Entry {
    std::shared_ptr<const UserRecord> user;
    protocol::Timestamp timestamp = 0;
  };

  TimedUserValidator(protocol::IDHash hasher, Clock clock);
  // Adds the values of every ID of `record` for the seconds from max(last_sec, now - 120) to
  // now + 120. Callers hold the write lock.
  void GenerateNewHashes(protocol::Timestamp now, const std::shared_ptr<UserRecord>& record);

  const protocol::IDHash hasher_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<UserRecord>> users_;
  std::unordered_map<Key, Entry, KeyHash> user_hash_;
  std::unique_ptr<task::Periodic> task_;
};

}  // namespace norrix::proxy::quorm
