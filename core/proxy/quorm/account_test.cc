/*
 * Checks the conversion of configured accounts and the behaviour of the result. Most tests build a
 * message with MakeAccount and pass it straight to AsAccount; the last one wraps it with Typed and
 * goes through ToMemoryUser, so it depends on the registered factory as well.
 */
#include "core/proxy/quorm/account.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common/serial/typed_message.h"

namespace norrix::proxy::quorm {
namespace {

// Packs an account the way a configured user carries it. The type must be the same full name the
// factory is registered under, or the lookup cannot find it.
serial::TypedMessage Typed(const Account& a) {
  serial::TypedMessage t;
  t.set_type(Account::descriptor()->full_name());
  t.set_value(a.SerializeAsString());
  return t;
}

constexpr char kUUID[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Leaves the security settings absent, so the result has the default security unless a test adds
// them.
Account MakeAccount(uint32_t alter_id) {
  Account a;
  a.set_id(kUUID);
  a.set_alter_id(alter_id);
  return a;
}

// 65536 is 0x10000 and 65537 is 0x10001, so their low 16 bits are 0 and 1.
TEST(QuormAccountTest, AlterIDCountUsesLow16Bits) {
  const struct {
    uint32_t alter_id;
    size_t want;
  } cases[] = {{0, 0}, {4, 4}, {65536, 0}, {65537, 1}};
  for (const auto& c : cases) {
    auto acc = AsAccount(MakeAccount(c.alter_id));
    ASSERT_TRUE(acc) << c.alter_id;
    EXPECT_EQ((*acc)->AlterIDs().size(), c.want) << c.alter_id;
    EXPECT_EQ((*acc)->ID().String(), kUUID);
  }
}

TEST(QuormAccountTest, SecurityDefaults) {
  using protocol::SecurityType;
  const struct {
    // When this is false the row's type is never applied, and the message has no settings at all.
    bool present;
    SecurityType type;
    SecurityType want;
  } cases[] = {
      {false, SecurityType::UNKNOWN, SecurityType::CHACHA20_POLY1305},
      {true, SecurityType::AUTO, SecurityType::CHACHA20_POLY1305},
      {true, SecurityType::UNKNOWN, SecurityType::UNKNOWN},
      {true, SecurityType::LEGACY, SecurityType::LEGACY},
      {true, SecurityType::AES128_GCM, SecurityType::AES128_GCM},
      {true, SecurityType::NONE, SecurityType::NONE},
  };
  for (const auto& c : cases) {
    Account a = MakeAccount(0);
    // Merely calling the mutable accessor creates the settings, so it must be skipped for the
    // absent case.
    if (c.present) a.mutable_security_settings()->set_type(c.type);
    auto acc = AsAccount(a);
    ASSERT_TRUE(acc);
    EXPECT_EQ((*acc)->Security(), c.want) << c.present << " " << c.type;
  }
}

TEST(QuormAccountTest, BadIDFails) {
  Account a;
  a.set_id("not-a-uuid");
  auto acc = AsAccount(a);
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Severity(), log::Severity::kError);
  // The text joins component, message and cause with " > "; the check stops there and leaves the
  // parser's wording open.
  EXPECT_NE(acc.error().String().find("core/proxy/quorm: failed to parse ID > "), std::string::npos)
      << acc.error().String();
  EXPECT_TRUE(acc.error().Inner());
}

// Claims equality with everything, so a false result in the test below can come only from
// MemoryAccount's own type check.
class OtherAccount final : public protocol::Account {
 public:
  bool Equals(const protocol::Account&) const override { return true; }
};

// The first two accounts share a UUID but have 0 and 7 alternate IDs, and still compare equal. The
// third differs from them in the first digit of its UUID.
TEST(QuormAccountTest, EqualsComparesPrimaryUUIDOnly) {
  auto a = *AsAccount(MakeAccount(0));
  auto b = *AsAccount(MakeAccount(7));
  Account other_msg = MakeAccount(0);
  other_msg.set_id("1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  auto c = *AsAccount(other_msg);
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_FALSE(a->Equals(*c));
  EXPECT_FALSE(a->Equals(OtherAccount()));
}

TEST(QuormAccountTest, AnyValidIDNeverPicksPrimaryWhileAlternatesExist) {
  auto none = *AsAccount(MakeAccount(0));
  EXPECT_TRUE(none->AnyValidID().Equals(none->ID()));

  auto acc = *AsAccount(MakeAccount(3));
  std::set<std::string> seen;
  // With three alternates and even draws, the chance that 300 draws miss one of them is
  // negligible, so the set should hold exactly three IDs.
  for (int i = 0; i < 300; ++i) {
    const protocol::ID& id = acc->AnyValidID();
    EXPECT_FALSE(id.Equals(acc->ID()));
    seen.insert(id.String());
  }
  EXPECT_EQ(seen.size(), 3u);
}

// Configured users reach the run-time account through the registered conversion.
TEST(QuormAccountTest, ConfiguredUserBecomesMemoryAccount) {
  protocol::User user;
  user.set_email("a@b");
  *user.mutable_account() = Typed(MakeAccount(2));
  auto mu = protocol::ToMemoryUser(user);
  ASSERT_TRUE(mu) << mu.error().String();
  const auto* acc = dynamic_cast<const MemoryAccount*>((*mu)->account.get());
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->AlterIDs().size(), 2u);

  Account bad;
  // The same user now carries an id that is no UUID; the parse failure must remain visible in the
  // error ToMemoryUser returns.
  bad.set_id("zz");
  *user.mutable_account() = Typed(bad);
  auto failed = protocol::ToMemoryUser(user);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().String().find("failed to parse ID"), std::string::npos);
}

}  // namespace
}  // namespace norrix::proxy::quorm
