/*
 * Drives account lookup and user conversion through a factory registered under a protobuf wrapper
 * type, so the tests need no real protocol. Each test calls RegisterTestAccount first, builds a
 * User with MakeUser and hands it to GetTypedAccount or ToMemoryUser. The registration lasts as
 * long as the process and is shared by the tests, which may therefore run alone or in any order.
 */
#include "core/common/protocol/user.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/common/protocol/headers.h"

namespace norrix::protocol {
namespace {

// A test account: a name compared as text.
class NameAccount final : public Account {
 public:
  explicit NameAccount(std::string name) : name(std::move(name)) {}
  bool Equals(const Account& other) const override {
    // The pointer form of the cast gives null for another kind of account, so such a pair compares
    // unequal instead of throwing.
    auto* o = dynamic_cast<const NameAccount*>(&other);
    return o != nullptr && o->name == name;
  }
  std::string name;
};

constexpr const char* kTestAccountType = "google.protobuf.StringValue";

// Registers the test account type once per process: StringValue names an account, and the name
// "bad" fails to convert.
void RegisterTestAccount() {
  static std::once_flag once;
  // A second registration for the same name returns an error and would trip the assertion below,
  // so repeated calls from the tests must not reach it.
  std::call_once(once, [] {
    Error err = RegisterAccountFactory(
        kTestAccountType,
        [](const google::protobuf::Message& m) -> Result<std::shared_ptr<const Account>> {
          // The reference form of the cast throws std::bad_cast on a mismatch: the factory relies
          // on being handed the message type it was registered for.
          const auto& v = dynamic_cast<const google::protobuf::StringValue&>(m);
          // The raised severity lets the failure test see that a factory's error comes back with
          // both its text and its severity.
          if (v.value() == "bad") return std::unexpected(newError("bad account").AtError());
          return std::make_shared<NameAccount>(v.value());
        });
    ASSERT_FALSE(err) << err.String();
  });
}

User MakeUser(const std::string& type, const std::string& value, std::string email = "",
              uint32_t level = 0) {
  User u;
  u.set_email(std::move(email));
  u.set_level(level);
  // mutable_account() creates the submessage on first use, so a user made here has an account even
  // when type and value are empty. Only a plain User() has none.
  u.mutable_account()->set_type(type);
  u.mutable_account()->set_value(value);
  return u;
}

std::string Encoded(const google::protobuf::Message& m) { return m.SerializeAsString(); }

TEST(UserTest, ToMemoryUserThroughTheFactory) {
  RegisterTestAccount();
  google::protobuf::StringValue name;
  name.set_value("alice");
  auto mu = ToMemoryUser(MakeUser(kTestAccountType, Encoded(name), "a@example.com", 3));
  ASSERT_TRUE(mu) << mu.error().String();
  EXPECT_EQ((*mu)->email, "a@example.com");
  EXPECT_EQ((*mu)->level, 3u);
  EXPECT_TRUE((*mu)->account->Equals(NameAccount("alice")));
  EXPECT_FALSE((*mu)->account->Equals(NameAccount("bob")));
}

TEST(UserTest, GetTypedAccountFailures) {
  RegisterTestAccount();
  google::protobuf::StringValue bad;
  bad.set_value("bad");
  google::protobuf::Int32Value unregistered;
  unregistered.set_value(1);
  struct Case {
    User user;
    std::string err;
    log::Severity severity;
  };
  // Each case gets one step further than the one before: no account, a type name that does not
  // resolve, bytes that do not decode, a decoded type with no factory, and a factory that refuses.
  // Both bytes of "\xff\xff" have the continuation bit set, so the field tag never ends and
  // decoding fails.
  const Case cases[] = {
      {User(), "norrix/core/common/protocol: Account missing", log::Severity::kWarning},
      {MakeUser("no.such.Type", ""), "Serial: Unknown type: no.such.Type", log::Severity::kInfo},
      {MakeUser(kTestAccountType, "\xff\xff"),
       "proto: cannot decode google.protobuf.StringValue: invalid wire-format data",
       log::Severity::kInfo},
      {MakeUser("google.protobuf.Int32Value", Encoded(unregistered)),
       "norrix/core/common/protocol: Unknown account type: google.protobuf.Int32Value",
       log::Severity::kInfo},
      {MakeUser(kTestAccountType, Encoded(bad)), "norrix/core/common/protocol: bad account",
       log::Severity::kError},
  };
  for (const auto& c : cases) {
    auto acc = GetTypedAccount(c.user);
    ASSERT_FALSE(acc) << c.err;
    EXPECT_EQ(acc.error().String(), c.err);
    EXPECT_EQ(errors::GetSeverity(acc.error()), c.severity) << c.err;
    // The conversion must fail wherever the account lookup does; its error text is not compared
    // here.
    EXPECT_FALSE(ToMemoryUser(c.user));
  }
}

TEST(UserTest, DuplicateFactoryRegistrationFails) {
  RegisterTestAccount();
  // This factory would name every account "other", so the lookup of "alice" at the end shows which
  // of the two factories is in use.
  Error err = RegisterAccountFactory(kTestAccountType, [](const google::protobuf::Message&) {
    return Result<std::shared_ptr<const Account>>(std::make_shared<NameAccount>("other"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(),
            "norrix/core/common/protocol: google.protobuf.StringValue is already registered");
  EXPECT_EQ(err.Severity(), log::Severity::kError);
  // The first factory stays in place.
  google::protobuf::StringValue name;
  name.set_value("alice");
  auto acc = GetTypedAccount(MakeUser(kTestAccountType, Encoded(name)));
  ASSERT_TRUE(acc);
  EXPECT_TRUE((*acc)->Equals(NameAccount("alice")));
}

}  // namespace
}  // namespace norrix::protocol
