/*
 * Checks decoding by type name, defaults for an empty value, and the errors for unknown names and
 * malformed bytes. The types used come from protobuf itself or from the typed message's own
 * generated code.
 */
#include "core/common/serial/typed_message.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace norrix::serial {
namespace {

TEST(TypedMessageTest, RoundTrip) {
  TypedMessage inner;
  inner.set_type("norrix.core.app.dispatcher.Config");
  // The length is given because the value contains a zero byte.
  inner.set_value(std::string("\x01\x00\xff", 3));
  TypedMessage outer;
  outer.set_type(inner.GetDescriptor()->full_name());
  // The encoded size is 40 bytes: two of tag and length plus the 33 of the name, then two more
  // plus the 3 of the value.
  outer.set_value(inner.SerializeAsString());
  // Pinned wire bytes: field 1 (len 33) then field 2 (len 3).
  EXPECT_EQ(outer.value(),
            std::string("\x0a\x21norrix.core.app.dispatcher.Config\x12\x03\x01\x00\xff", 40));

  auto got = GetInstance(outer);
  ASSERT_TRUE(got) << got.error().String();
  const auto* typed = dynamic_cast<const TypedMessage*>(got->get());
  ASSERT_NE(typed, nullptr);
  // The inner type name is only carried as text and is not resolved, since GetInstance decodes one
  // level.
  EXPECT_EQ(typed->type(), inner.type());
  EXPECT_EQ(typed->value(), inner.value());
}

TEST(TypedMessageTest, KnownTypeWithEmptyValueHasDefaults) {
  TypedMessage tm;
  tm.set_type("google.protobuf.StringValue");
  // No bytes at all is a valid encoding, so parsing succeeds and the fields keep their defaults.
  auto got = GetInstance(tm);
  ASSERT_TRUE(got);
  const auto* sv = dynamic_cast<const google::protobuf::StringValue*>(got->get());
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(sv->value(), "");
  EXPECT_EQ(sv->ByteSizeLong(), 0u);
}

TEST(TypedMessageTest, Failures) {
  struct Case {
    std::string type;
    std::string value;
    std::string want;
  };
  // A lone "\xff" is a tag cut short, and "\x0a\x05" announces five bytes of which two follow.
  // That literal is split because "\x05ab" would be read as one hex escape.
  Case cases[] = {
      {"", "", "Serial: Unknown type: "},
      {"norrix.core.NoSuchConfig", "", "Serial: Unknown type: norrix.core.NoSuchConfig"},
      // A package name is not a message type.
      {"norrix.core.common.serial", "", "Serial: Unknown type: norrix.core.common.serial"},
      {"google.protobuf.StringValue", "\xff",
       "proto: cannot decode google.protobuf.StringValue: invalid wire-format data"},
      {"google.protobuf.StringValue",
       "\x0a\x05"
       "ab",
       "proto: cannot decode google.protobuf.StringValue: invalid wire-format data"},
  };
  for (const auto& c : cases) {
    TypedMessage tm;
    tm.set_type(c.type);
    tm.set_value(c.value);
    auto got = GetInstance(tm);
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().String(), c.want);
    // The error carries no severity of its own, and GetSeverity then reports Info.
    EXPECT_FALSE(got.error().OffersSeverity());
    EXPECT_EQ(errors::GetSeverity(got.error()), log::Severity::kInfo);
    EXPECT_TRUE(got.error().Path().empty());
  }
}

}  // namespace
}  // namespace norrix::serial
