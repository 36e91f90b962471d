#include "ext/encoding/json/reader.h"

#include <gtest/gtest.h>

namespace norrix::encoding::json {
namespace {

TEST(ReaderTest, StripsCommentsOutsideStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"{\"a\": 1, // one\n\"b\": 2 # two\n}", "{\"a\": 1, \n\"b\": 2 \n}"},
      // A block comment keeps its newlines, so lines stay those of the input.
      {"[1, /* x\ny\nz */ 2]", "[1, \n\n 2]"},
      {"\"http://host/p#frag\"", "\"http://host/p#frag\""},
      {"'a//b#c'", "'a//b#c'"},
      // An escaped quote does not end the string: the "#" after it stays.
      {R"("a\"#b" # gone)", R"("a\"#b" )"},
      // Star, newline, slash does not end a block comment; only "*/" does.
      {"/* a *\n/ still */1", "\n1"},
      {"/** b **/2", "2"},
      // A slash before another byte keeps both; what follows is content again.
      {"1/2 # c", "1/2 "},
      {"\\n", "\\n"},
      // A trailing lone slash is held back and dropped.
      {"3/", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.in;
}

TEST(ReaderTest, FeedingInPiecesGivesTheSameText) {
  std::string in = "{\"k\": \"v//\" /* c\n*/, # d\n\"z\": 'x\\'#'}";
  std::string whole = StripComments(in);
  std::string out;
  Reader r(out);
  for (char c : in) r.Feed(std::string_view(&c, 1));
  EXPECT_EQ(out, whole);
  EXPECT_EQ(r.state(), State::kContent);
}

}  // namespace
}  // namespace norrix::encoding::json
