/*
 * Checks the way from JSON text to C++ members: ReadDocument parses, json::Decode calls the
 * structure's own Decode, and that pulls in its members through Field. The cases cover nulls,
 * integer limits, and the offset and wording of failures. Parsing and decoding share one Decoder,
 * which keeps its first failure, so each text gets a fresh one.
 */
#include "ext/encoding/json/decode.h"

#include <gtest/gtest.h>

namespace norrix::encoding::json {
namespace {

struct Inner {
  uint16_t port = 0;
  bool Decode(const Value& v, Decoder& d) {
    return ExpectObject(v, d) && Field(v, "port", port, d);
  }
};

struct Outer {
  std::string name = "keep";
  std::optional<int32_t> mark;
  std::vector<Inner> list;
  const Value* raw = nullptr;
  bool Decode(const Value& v, Decoder& d) {
    return ExpectObject(v, d) && Field(v, "name", name, d) && Field(v, "mark", mark, d) &&
           Field(v, "list", list, d) && Field(v, "raw", raw, d);
  }
};

TEST(DecodeTest, Structures) {
  Decoder d;
  // "NAME" and "Mark" match the fields only once letter case is ignored.
  auto doc = ReadDocument(
      R"({"NAME": null, "Mark": -2147483648, "list": [{"port": 65535}, null], "raw": {"x": 1},
          "unknown": [1, "two"]})",
      d);
  ASSERT_TRUE(doc);
  Outer o;
  ASSERT_TRUE(json::Decode(doc->root(), o, d)) << d.error().String();
  EXPECT_EQ(o.name, "keep");
  EXPECT_EQ(o.mark, INT32_MIN);
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[0].port, 65535);
  // The null item still yields an element, because the vector overload appends a default one
  // before decoding into it.
  EXPECT_EQ(o.list[1].port, 0);
  ASSERT_NE(o.raw, nullptr);
  EXPECT_EQ(o.raw->raw, "{\"x\": 1}");
}

TEST(DecodeTest, IntegersAreWholeNumbersWithinTheirWidth) {
  struct Case {
    std::string value;
    bool ok;
  };
  // "-0" fails because an unsigned target takes no minus sign, "80.0" and "8e1" because only
  // digits are accepted, even though both amount to 80.
  const Case cases[] = {
      {"0", true},      {"65535", true},
      {"65536", false}, {"-1", false},
      {"-0", false},    {"80.0", false},
      {"8e1", false},   {"\"80\"", false},
      {"true", false},  {"99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    Decoder d;
    auto doc = ReadDocument("{\"port\": " + c.value + "}", d);
    ASSERT_TRUE(doc) << c.value;
    Inner in;
    EXPECT_EQ(json::Decode(doc->root(), in, d), c.ok) << c.value;
    if (!c.ok) {
      // The text before the value, {"port": and a space, fills offsets 0 to 8.
      EXPECT_EQ(d.offset(), 9u) << c.value;  // the value's first byte
      EXPECT_TRUE(d.error().String().find("as uint16") != std::string::npos) << d.error().String();
    }
  }
  for (auto [text, want] : {std::pair{"-2147483648", true},
                            {"2147483647", true},
                            {"2147483648", false},
                            {"-2147483649", false}}) {
    Decoder d;
    auto doc = ReadDocument(text, d);
    int32_t v = 0;
    EXPECT_EQ(json::Decode(doc->root(), v, d), want) << text;
  }
}

TEST(DecodeTest, WrongKindsFailAtTheValue) {
  Decoder d;
  auto doc = ReadDocument("{\"list\": [{\"port\": 1}, {\"port\": \"x\"}]}", d);
  Outer o;
  EXPECT_FALSE(json::Decode(doc->root(), o, d));
  EXPECT_EQ(d.error().String(), "norrix/ext/encoding/json: cannot read string as uint16");
  EXPECT_EQ(doc->text().substr(*d.offset(), 3), "\"x\"");
  // Only the first failure is kept.
  d.Fail(errors::New("later"), 0);
  EXPECT_EQ(d.error().String(), "norrix/ext/encoding/json: cannot read string as uint16");
}

}  // namespace
}  // namespace norrix::encoding::json
