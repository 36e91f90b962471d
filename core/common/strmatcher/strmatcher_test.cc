/*
 * Checks the matchers singly, then the domain index, then a mixed group. The table-driven tests
 * name the failing case in their messages, since one loop runs them all. The domain index is
 * filled directly with chosen values, while the group test goes through New and the group's own
 * numbering, so its expected results depend on the order of the Add calls.
 */
#include "core/common/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norrix::strmatcher {
namespace {

// Records a failure and returns null when New fails. Google Test's ASSERT macros need a function
// returning void, so this one uses EXPECT and leaves the null to its callers: SingleMatchers
// asserts on it, and MatcherGroup::Add aborts.
std::unique_ptr<Matcher> Must(Type type, std::string_view pattern) {
  Result<std::unique_ptr<Matcher>> m = New(type, pattern);
  EXPECT_TRUE(m) << pattern;
  return m ? std::move(*m) : nullptr;
}

TEST(StrMatcherTest, SingleMatchers) {
  struct Case {
    Type type;
    std::string_view pattern;
    std::string_view text;
    bool want;
  };
  const std::vector<Case> cases = {
      {Type::kFull, "example.test", "example.test", true},
      {Type::kFull, "example.test", "a.example.test", false},
      {Type::kFull, "example.test", "Example.test", false},
      {Type::kSubstr, "ample", "www.example.test", true},
      {Type::kSubstr, "ample", "www.exAMPLE.test", false},
      {Type::kDomain, "example.test", "example.test", true},
      {Type::kDomain, "example.test", "a.example.test", true},
      {Type::kDomain, "example.test", "aexample.test", false},
      {Type::kDomain, "example.test", "example.test.", false},
      {Type::kDomain, "example.test", "test", false},
      {Type::kRegex, "am+p", "www.example.test", true},  // found anywhere
      {Type::kRegex, "^ex", "www.example.test", false},  // unless anchored
      {Type::kRegex, "^www\\.[a-z]+\\.test$", "www.example.test", true},
      {Type::kRegex, "(?i)EXAMPLE", "www.example.test", true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Matcher> m = Must(c.type, c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Match(c.text), c.want) << c.pattern << " vs " << c.text;
    EXPECT_EQ(m->type(), c.type);
    // For a regular expression this text comes back from the compiled RE2 object, not from a
    // separate copy in the matcher.
    EXPECT_EQ(m->Pattern(), c.pattern);
  }
}

TEST(StrMatcherTest, InvalidRegexReturnsTheCompileError) {
  Result<std::unique_ptr<Matcher>> m = New(Type::kRegex, "(unclosed");
  // Must hold before error() is read below, as a result that has a value carries no error.
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().String().find("missing )"), std::string::npos) << m.error().String();
}

TEST(StrMatcherDeathTest, UnknownTypeStopsTheProcess) {
  // 4 is the first value past kRegex. The enum's fixed uint8_t base makes the cast well defined,
  // so New matches no case and reaches its abort, which ends only the death test's child process.
  EXPECT_DEATH((void)New(static_cast<Type>(4), "x"), "Unknown type");
}

TEST(DomainMatcherGroupTest, NestedRulesKeepTheWiderOne) {
  struct Step {
    std::string_view domain;
    uint32_t value;
  };
  struct Case {
    const char* name;
    std::vector<Step> adds;
    std::vector<std::pair<std::string_view, uint32_t>> matches;
  };
  // In the first two cases a.example.test is added with 6, yet the 5 of example.test is expected
  // in either order. Only adding the same domain again changes the answer, from 5 to 9.
  const std::vector<Case> cases = {
      {"narrower after wider",
       {{"example.test", 5}, {"a.example.test", 6}},
       {{"a.example.test", 5}, {"example.test", 5}, {"x.a.example.test", 5}}},
      {"narrower before wider",
       {{"a.example.test", 6}, {"example.test", 5}},
       {{"a.example.test", 5}, {"b.example.test", 5}}},
      {"same domain again", {{"example.test", 5}, {"example.test", 9}}, {{"example.test", 9}}},
      {"top-level rule covers all",
       {{"test", 1}, {"example.test", 2}},
       {{"example.test", 1}, {"test", 1}, {"example.other", 0}}},
      {"byte-exact",
       {{"example.test", 3}, {"other.test", 4}},
       {{"badexample.test", 0},
        {"test", 0},
        {"example.test.", 0},
        {"EXAMPLE.TEST", 0},
        {"", 0},
        {".example.test", 3},
        {"other.test", 4}}},
  };
  for (const Case& c : cases) {
    // A fresh group for each case keeps the rules of one case from answering the texts of the
    // next.
    DomainMatcherGroup g;
    for (const Step& s : c.adds) g.Add(s.domain, s.value);
    for (const auto& [text, want] : c.matches) {
      EXPECT_EQ(g.Match(text), want) << c.name << ": " << text;
    }
  }
  EXPECT_EQ(DomainMatcherGroup().Match("example.test"), 0u);
}

TEST(MatcherGroupTest, NumbersFollowAdditionAndKindsAreTriedInOrder) {
  MatcherGroup g;
  EXPECT_EQ(g.Match("example.test"), 0u);
  // This expression also matches example.test, as do patterns 2 and 7, so the lookup below tells
  // the order of kinds apart from the order of numbers.
  EXPECT_EQ(g.Add(Must(Type::kRegex, "example")), 1u);
  EXPECT_EQ(g.Add(Must(Type::kFull, "example.test")), 2u);
  EXPECT_EQ(g.Add(Must(Type::kSubstr, "site")), 3u);
  EXPECT_EQ(g.Add(Must(Type::kDomain, "site.test")), 4u);
  EXPECT_EQ(g.Add(Must(Type::kFull, "again.test")), 5u);
  EXPECT_EQ(g.Add(Must(Type::kFull, "again.test")), 6u);
  EXPECT_EQ(g.Add(Must(Type::kSubstr, "exam")), 7u);
  EXPECT_EQ(g.Size(), 7u);

  EXPECT_EQ(g.Match("example.test"), 2u);    // full before the earlier regex
  EXPECT_EQ(g.Match("a.site.test"), 4u);     // domain before the earlier substring
  EXPECT_EQ(g.Match("again.test"), 6u);      // the later full pattern
  // Patterns 1 and 7 both match here, and the scan stops at the first hit.
  EXPECT_EQ(g.Match("my.example.org"), 1u);  // others in the order added
  EXPECT_EQ(g.Match("website.org"), 3u);
  EXPECT_EQ(g.Match("nothing.org"), 0u);
}

}  // namespace
}  // namespace norrix::strmatcher
