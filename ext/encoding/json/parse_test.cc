/*
 * Feeds literal documents to ReadDocument and checks the tree, the member lookup and the recorded
 * error offsets. A Decoder keeps its first failure, so each read that is checked gets a fresh one.
 * Expected offsets count bytes of the text left after the byte order mark and comments are gone.
 * The later tests turn to deep, wide and damaged input.
 */
#include <gtest/gtest.h>

#include "ext/encoding/json/value.h"

namespace norrix::encoding::json {
namespace {

TEST(ParseTest, TreeKeepsRangesAndRawNumbers) {
  Decoder d;
  auto doc = ReadDocument(
      "\xEF\xBB\xBF{\"a\": [1.50, -0, 123456789012345678901234],\n \"s\": \"x\\u0041\","
      " \"o\": {\"t\": true, \"n\": null}} trailing",
      d);
  ASSERT_TRUE(doc) << d.error().String();
  const Value& root = doc->root();
  ASSERT_EQ(root.kind, Kind::kObject);
  EXPECT_EQ(root.raw.front(), '{');
  EXPECT_EQ(root.raw.back(), '}');
  const Value* a = root.Find("a");
  ASSERT_TRUE(a && a->kind == Kind::kArray && a->items.size() == 3);
  EXPECT_EQ(a->items[0].text, "1.50");
  EXPECT_EQ(a->items[1].text, "-0");
  EXPECT_EQ(a->items[2].text, "123456789012345678901234");
  // `begin` indexes the stored text, not the input, which started three bytes earlier with the
  // byte order mark.
  EXPECT_EQ(doc->text().substr(a->items[2].begin, 3), "123");
  const Value* s = root.Find("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "xA");
  EXPECT_EQ(s->raw, "\"x\\u0041\"");
  const Value* o = root.Find("O");  // letter case does not matter
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Find("t")->boolean);
  EXPECT_EQ(o->Find("n"), nullptr);  // null is absent
  ASSERT_NE(o->FindExact("n"), nullptr);
}

TEST(ParseTest, ExactSpellingWinsThenTheLastMember) {
  Decoder d;
  auto doc = ReadDocument(R"({"Port": 1, "port": 2, "PORT": 3, "tag": "a", "tag": "b"})", d);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().Find("port")->text, "2");
  // No member is spelled "pOrt", so all three match by folding and the last in the document,
  // "PORT", gives 3.
  EXPECT_EQ(doc->root().Find("pOrt")->text, "3");
  EXPECT_EQ(doc->root().Find("tag")->text, "b");
}

TEST(ParseTest, SyntaxErrorsCarryTheOffendingByte) {
  struct Case {
    std::string in;
    std::optional<size_t> offset;  // none: the text ended too early
  };
  // Offsets count from 0: in `{"a": 1,}` the comma is byte 7 and the brace that should have been a
  // member is byte 8. With kMaxDepth at 64, the 65th bracket is the first one refused, and it
  // stands at offset 64.
  const Case cases[] = {
      {"{\"a\": 1,}", 8},
      {"{\"a\" 1}", 5},
      {"[1, 2", std::nullopt},
      {"", std::nullopt},
      {"{\"a\": tru}", 6},       // the bad token's first byte
      {"{\"a\": \"\xff\"}", 7},  // not UTF-8
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), kMaxDepth},
  };
  for (const auto& c : cases) {
    Decoder d;
    EXPECT_FALSE(ReadDocument(c.in, d)) << c.in;
    ASSERT_TRUE(d.failed());
    EXPECT_TRUE(d.error().String().starts_with("norrix/ext/encoding/json: ")) << d.error().String();
    EXPECT_EQ(d.offset(), c.offset) << c.in;
  }
}

TEST(ParseTest, DeepAndLargeInputStaysBounded) {
  // A million nested arrays fail at the depth limit instead of exhausting the stack.
  Decoder d;
  EXPECT_FALSE(ReadDocument(std::string(1 << 20, '['), d));
  EXPECT_EQ(d.offset(), kMaxDepth);
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += "{\"k\":\"v\"},";
  // The final 0 follows the last comma, which would otherwise be a syntax error, and makes the
  // count 100000 + 1.
  wide += "0]";
  Decoder d2;
  auto doc = ReadDocument(wide, d2);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().items.size(), 100001u);
}

TEST(ParseTest, EveryCutOfADocumentFailsCleanly) {
  // What a fuzzer would try first: each prefix, and each prefix with one byte flipped.
  const std::string doc =
      "\xEF\xBB\xBF{\"a\": [1, -2.5e3, \"x\\\"y\\u00e9\"], // c\n \"b\": {\"c\": null, "
      "\"d\": true}, /* e */ \"f\": \"#\"}";
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  EXPECT_TRUE(FuzzReadDocument(bytes(doc), doc.size()));
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string cut = doc.substr(0, n);
    // The result is ignored, since a damaged document may still be valid; only a crash or an abort
    // fails here.
    FuzzReadDocument(bytes(cut), cut.size());
    std::string flipped = doc;
    // Flipping this bit changes the case of letters and turns '{' into '[', so brackets stop
    // matching.
    flipped[n] = static_cast<char>(flipped[n] ^ 0x20);
    FuzzReadDocument(bytes(flipped), flipped.size());
  }
}

}  // namespace
}  // namespace norrix::encoding::json
