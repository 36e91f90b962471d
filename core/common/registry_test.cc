/*
 * Checks registration, creation and the printed type names against two wrapper types from
 * protobuf. RegisterTestTypes fills the shared registry once, and the creators return a Built
 * object that records what reached them, which the tests then read back. Tests that need these
 * creators call it first, so none depends on another having run.
 */
#include "core/common/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "core/common/serial/typed_message.pb.h"

namespace norrix::common {
namespace {

using google::protobuf::Int32Value;
using google::protobuf::StringValue;

// What a test creator built, with what it saw.
struct Built : Object {
  // Tells the two StringValue creators apart: "first" or "second". The Int32Value creator leaves
  // it empty.
  std::string from;
  std::string config;
  // Stays empty when the context carries no Tag.
  std::string ctx_value;
};

// A type of its own for the context value, since the creator looks the value up by type.
struct Tag {
  std::string value;
};

// The registry is process-wide and never cleared: register the test types once.
void RegisterTestTypes() {
  // The initialiser of a function-local static runs once, however many tests call this. Running it
  // again would hand Must a duplicate-registration error.
  static const bool done = [] {
    Must(RegisterConfig(StringValue::descriptor(),
                        [](const session::Context& ctx, const google::protobuf::Message& msg)
                            -> Result<std::shared_ptr<Object>> {
                          auto b = std::make_shared<Built>();
                          b->from = "first";
                          // The creator is registered under StringValue's descriptor and the tests
                          // pass it generated StringValue objects, so the static cast holds.
                          b->config = static_cast<const StringValue&>(msg).value();
                          if (const Tag* t = ctx.Value<Tag>()) b->ctx_value = t->value;
                          return b;
                        }));
    // This goes through the template overload, which casts the message to Int32Value before
    // calling the lambda; the registration above takes the base class and casts for itself.
    Must(RegisterConfig<Int32Value>(
        [](const session::Context&, const Int32Value& msg) -> Result<std::shared_ptr<Object>> {
          // Gives the tests a way to make a creator fail after its type has been found.
          if (msg.value() < 0) return std::unexpected(errors::New("negative"));
          auto b = std::make_shared<Built>();
          b->config = std::to_string(msg.value());
          return b;
        }));
    return true;
  }();
  (void)done;
}

TEST(RegistryTest, PrintedTypeIsPackageTailAndTypeName) {
  EXPECT_EQ(PrintedType(norrix::core::common::serial::TypedMessage::descriptor()),
            "*serial.TypedMessage");
  EXPECT_EQ(PrintedType(StringValue::descriptor()), "*protobuf.StringValue");
  // For a nested type the dot between the outer and inner name becomes an underscore, while the
  // dot after the package tail stays.
  EXPECT_EQ(PrintedType(google::protobuf::DescriptorProto::ExtensionRange::descriptor()),
            "*protobuf.DescriptorProto_ExtensionRange");
}

TEST(RegistryTest, CreateObjectUsesTheCreatorOfTheMessageType) {
  RegisterTestTypes();
  StringValue config;
  config.set_value("cfg");
  session::Context ctx = session::Context().WithValue(Tag{"instance"});
  auto obj = CreateObject(ctx, config);
  ASSERT_TRUE(obj) << obj.error().String();
  // The registry returns the base type; the cast gives null if some other object was built, hence
  // the check before the fields are read.
  auto built = std::dynamic_pointer_cast<Built>(*obj);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->from, "first");
  EXPECT_EQ(built->config, "cfg");
  EXPECT_EQ(built->ctx_value, "instance");

  Int32Value n;
  n.set_value(42);
  auto typed = CreateObject(session::Context(), n);
  ASSERT_TRUE(typed);
  EXPECT_EQ(std::dynamic_pointer_cast<Built>(*typed)->config, "42");
  // The creator's own error comes back unchanged.
  n.set_value(-1);
  auto failed = CreateObject(session::Context(), n);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().String(), "negative");
}

TEST(RegistryTest, DuplicateRegistrationFailsAndKeepsTheFirst) {
  RegisterTestTypes();
  // The type already has its creator from RegisterTestTypes, so this call must fail whichever test
  // runs first.
  Error err =
      RegisterConfig(StringValue::descriptor(),
                     [](const session::Context&,
                        const google::protobuf::Message&) -> Result<std::shared_ptr<Object>> {
                       auto b = std::make_shared<Built>();
                       b->from = "second";
                       return b;
                     });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "norrix/core/common: *protobuf.StringValue is already registered");
  EXPECT_EQ(err.Severity(), log::Severity::kError);
  // An empty message is enough, as only the creator's mark is checked.
  auto obj = CreateObject(session::Context(), StringValue());
  ASSERT_TRUE(obj);
  EXPECT_EQ(std::dynamic_pointer_cast<Built>(*obj)->from, "first");
}

TEST(RegistryTest, UnregisteredTypeFails) {
  // TypedMessage is a linked, valid message type, but RegisterTestTypes gives it no creator.
  auto obj = CreateObject(session::Context(), norrix::core::common::serial::TypedMessage());
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().String(), "norrix/core/common: *serial.TypedMessage is not registered");
  EXPECT_EQ(obj.error().Severity(), log::Severity::kError);
}

TEST(RegistryTest, NoDecisionErrorIsOneSharedValue) {
  const Error& err = NoDecisionError();
  EXPECT_EQ(err.String(), "not enough information for making a decision");
  EXPECT_EQ(errors::GetSeverity(err), log::Severity::kInfo);
  EXPECT_EQ(NoDecisionError(), err);
  EXPECT_EQ(errors::Cause(errors::New("sniffing").Base(err)), err);
  // An error made separately with the same text is not equal, which shows that the comparison goes
  // by identity.
  EXPECT_NE(errors::New("not enough information for making a decision"), err);
}

}  // namespace
}  // namespace norrix::common
