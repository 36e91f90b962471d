#pragma once
// SessionHistory: the replay guard of a Quorm server. Every accepted request opening is recorded
// by (user, request body key, request body IV); the same triple is refused while its entry lives.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/time.h"
#include "core/common/task/periodic.h"

namespace norrix::proxy::quorm::encoding {

// How long a request opening is remembered.
inline constexpr protocol::Timestamp kSessionHistorySeconds = 180;
inline constexpr std::chrono::seconds kSessionHistoryCleanupInterval{30};

struct SessionID {
  std::array<uint8_t, 16> user;   // UUID of the user's primary ID
  std::array<uint8_t, 16> key;    // request body key
  std::array<uint8_t, 16> nonce;  // request body IV

  friend bool operator==(const SessionID&, const SessionID&) = default;
};

class SessionHistory : public std::enable_shared_from_this<SessionHistory> {
 public:
  using Clock = std::function<protocol::Timestamp()>;

  // The clean-up task is made, not started; it runs while entries exist.
  static std::shared_ptr<SessionHistory> New(Executor ex, Clock clock = protocol::NowTime);
  ~SessionHistory();
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  // False when the ID is recorded and not yet expired. Otherwise records it and returns true.
  // The entry lives 180 seconds from now, and at least 180 seconds past `request_time` (the
  // second the request was authenticated for): the user validator accepts a request up to 130
  // seconds after its second, so a client clock running ahead must not let a copy in after the
  // entry is gone.
  bool AddIfNotExists(const SessionID& id, protocol::Timestamp request_time);
  // Stops the clean-up for good. Always none.
  Error Close();

  // One clean-up as the task runs it: "nothing to do" when the table is empty (which stops the
  // task until the next entry).
  Error RemoveExpiredEntries();
  size_t Size() const;

 private:
  struct IDHash {
    size_t operator()(const SessionID& id) const noexcept;
  };

  explicit SessionHistory(Clock clock);

  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<SessionID, protocol::Timestamp, IDHash> cache_;
  std::unique_ptr<task::Periodic> task_;
  bool closed_ = false;
};

}  // namespace norrix::proxy::quorm::encoding
