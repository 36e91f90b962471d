#include "core/proxy/quorm/encoding/history.h"

#include <gtest/gtest.h>

#include <atomic>

namespace norrix::proxy::quorm::encoding {
namespace {

constexpr protocol::Timestamp kT0 = 1700000000;

class QuormHistoryTest : public ::testing::Test {
 protected:
  // The executor never runs: clean-ups happen only when a test calls them (or in the first run
  // that an insertion starts).
  asio::io_context io_;
  std::atomic<protocol::Timestamp> now_{kT0};
  std::shared_ptr<SessionHistory> history_ =
      SessionHistory::New(io_.get_executor(), [this] { return now_.load(); });
};

SessionID MakeID(uint8_t seed) {
  SessionID id{};
  id.user.fill(1);
  id.key.fill(seed);
  id.nonce.fill(static_cast<uint8_t>(seed + 1));
  return id;
}

TEST_F(QuormHistoryTest, ReplayWithinTheLifetimeIsRefused) {
  EXPECT_TRUE(history_->AddIfNotExists(MakeID(1), kT0));
  EXPECT_FALSE(history_->AddIfNotExists(MakeID(1), kT0));
  EXPECT_TRUE(history_->AddIfNotExists(MakeID(2), kT0));  // another key and IV

  now_ = kT0 + 179;
  EXPECT_FALSE(history_->AddIfNotExists(MakeID(1), kT0));
  now_ = kT0 + 180;
  EXPECT_TRUE(history_->AddIfNotExists(MakeID(1), kT0 + 180));  // expired: accepted again
  EXPECT_FALSE(history_->AddIfNotExists(MakeID(1), kT0 + 180));
}

// A request made for a second ahead of the server's clock stays acceptable to the user validator
// until that second + 130; its history entry must outlive that.
TEST_F(QuormHistoryTest, EntryOutlivesTheRequestsAuthenticationWindow) {
  EXPECT_TRUE(history_->AddIfNotExists(MakeID(1), kT0 + 100));
  now_ = kT0 + 230;  // past now + 180, the request's second is still within the window
  EXPECT_FALSE(history_->AddIfNotExists(MakeID(1), kT0 + 100));
  now_ = kT0 + 280;
  EXPECT_TRUE(history_->AddIfNotExists(MakeID(1), kT0 + 100));
}

TEST_F(QuormHistoryTest, CleanupDropsExpiredEntriesAndStopsWhenEmpty) {
  EXPECT_EQ(history_->RemoveExpiredEntries().String(),
            "norrix/core/proxy/quorm/encoding: nothing to do");
  history_->AddIfNotExists(MakeID(1), kT0);
  now_ = kT0 + 100;
  history_->AddIfNotExists(MakeID(2), kT0 + 100);

  now_ = kT0 + 181;
  EXPECT_FALSE(history_->RemoveExpiredEntries());
  EXPECT_EQ(history_->Size(), 1u);
  now_ = kT0 + 281;
  EXPECT_FALSE(history_->RemoveExpiredEntries());
  EXPECT_EQ(history_->Size(), 0u);
  EXPECT_TRUE(history_->RemoveExpiredEntries());
}

}  // namespace
}  // namespace norrix::proxy::quorm::encoding
