#include "core/proxy/quorm/validator.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/proxy/quorm/account.h"

namespace norrix::proxy::quorm {
namespace {

constexpr protocol::Timestamp kT0 = 1700000000;

// A validator on a fake clock. Its executor never runs, so only the first refresh (inside New)
// and the ones a test calls happen.
class QuormValidatorTest : public ::testing::Test {
 protected:
  QuormValidatorTest() {
    validator_ = TimedUserValidator::New(io_.get_executor(), protocol::DefaultIDHash,
                                         [this] { return now_.load(); });
  }

  static protocol::MemoryUser MakeUser(const char* id, uint32_t alter_id, std::string email) {
    Account a;
    a.set_id(id);
    a.set_alter_id(alter_id);
    return protocol::MemoryUser{*AsAccount(a), std::move(email), 3};
  }

  static std::vector<uint8_t> AuthFor(const protocol::ID& id, protocol::Timestamp ts) {
    auto h = protocol::DefaultIDHash(id.Bytes());
    uint8_t be[8];
    for (int i = 0; i < 8; ++i)
      be[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
    h->Write(be);
    return h->Sum();
  }

  static const MemoryAccount& Acc(const protocol::MemoryUser& u) {
    return dynamic_cast<const MemoryAccount&>(*u.account);
  }

  // The second a value answers for, or -1 when it is unknown.
  protocol::Timestamp Lookup(const protocol::ID& id, protocol::Timestamp ts) {
    auto m = validator_->Get(AuthFor(id, ts));
    return m ? m->timestamp : -1;
  }

  asio::io_context io_;
  std::atomic<protocol::Timestamp> now_{kT0};
  std::shared_ptr<TimedUserValidator> validator_;
};

TEST_F(QuormValidatorTest, NewUserIsValidWithinTheWindowOnly) {
  auto user = MakeUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 2, "a@x");
  ASSERT_FALSE(validator_->Add(user));
  const auto& acc = Acc(user);
  for (const protocol::ID* id : {&acc.ID(), &acc.AlterIDs()[0], &acc.AlterIDs()[1]}) {
    EXPECT_EQ(Lookup(*id, kT0 - 120), kT0 - 120);
    EXPECT_EQ(Lookup(*id, kT0 + 120), kT0 + 120);
    EXPECT_EQ(Lookup(*id, kT0 - 121), -1);
    EXPECT_EQ(Lookup(*id, kT0 + 121), -1);
  }
  auto m = validator_->Get(AuthFor(acc.ID(), kT0));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user->email, "a@x");
  EXPECT_EQ(m->user->level, 3u);
  EXPECT_EQ(m->user->account, user.account);  // the account is shared, the user copied

  // A short input is the zero-padded key, which no ID hashes to.
  auto auth = AuthFor(acc.ID(), kT0);
  EXPECT_FALSE(validator_->Get(std::span(auth).first(8)));
}

TEST_F(QuormValidatorTest, RefreshMovesTheWindow) {
  auto user = MakeUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 0, "a@x");
  validator_->Add(user);
  const auto& id = Acc(user).ID();

  now_ = kT0 + 10;
  validator_->Refresh();
  EXPECT_EQ(Lookup(id, kT0 + 130), kT0 + 130);  // new seconds came in
  EXPECT_EQ(Lookup(id, kT0 - 110), kT0 - 110);
  EXPECT_EQ(Lookup(id, kT0 - 111), -1);  // and old ones left

  // A value for second s lingers until the first refresh later than s + 120.
  now_ = kT0 + 120;
  validator_->Refresh();
  EXPECT_EQ(Lookup(id, kT0), kT0);
  now_ = kT0 + 121;
  validator_->Refresh();
  EXPECT_EQ(Lookup(id, kT0), -1);
  EXPECT_EQ(Lookup(id, kT0 + 1), kT0 + 1);
}

TEST_F(QuormValidatorTest, RemovedUserIsRefusedAtOnce) {
  auto alice = MakeUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 1, "alice@x");
  auto bob = MakeUser("1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 0, "bob@x");
  validator_->Add(alice);
  validator_->Add(bob);

  EXPECT_FALSE(validator_->Remove("carol@x"));
  EXPECT_TRUE(validator_->Remove("ALICE@X"));  // letter case is ignored
  EXPECT_FALSE(validator_->Remove("alice@x"));

  const auto& a = Acc(alice);
  const auto& b = Acc(bob).ID();
  EXPECT_EQ(Lookup(a.ID(), kT0), -1);
  EXPECT_EQ(Lookup(a.AlterIDs()[0], kT0 + 100), -1);
  EXPECT_EQ(Lookup(b, kT0), kT0);

  now_ = kT0 + 10;
  validator_->Refresh();
  EXPECT_EQ(Lookup(a.ID(), kT0 + 130), -1);
  EXPECT_EQ(Lookup(b, kT0 + 130), kT0 + 130);
}

// Two users with one UUID share their values; removing one leaves the other fully valid.
TEST_F(QuormValidatorTest, RemovingOneOfTwoUsersWithTheSameUUID) {
  auto first = MakeUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 0, "first@x");
  auto second = MakeUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 0, "second@x");
  validator_->Add(first);
  validator_->Add(second);
  EXPECT_EQ(validator_->Get(AuthFor(Acc(first).ID(), kT0))->user->email, "second@x");

  EXPECT_TRUE(validator_->Remove("second@x"));
  for (protocol::Timestamp ts : {kT0 - 120, kT0, kT0 + 120}) {
    auto m = validator_->Get(AuthFor(Acc(first).ID(), ts));
    ASSERT_TRUE(m) << ts - kT0;
    EXPECT_EQ(m->user->email, "first@x");
  }
}

}  // namespace
}  // namespace norrix::proxy::quorm
