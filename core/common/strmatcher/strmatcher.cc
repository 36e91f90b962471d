/*
 * Builds a matcher from a kind and a pattern, and lets a group find the number of a matching
 * pattern among many. Each matcher owns its text or compiled expression, so the caller's view may
 * end once New returns. A group hands the pattern text of full-text and domain matchers to its two
 * indexes and keeps the remaining matchers whole, because lookup calls their Match. One counter
 * numbers additions across all three stores.
 */
#include "core/common/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace norrix::strmatcher {
namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view pattern) : pattern_(pattern) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  Type type() const override { return Type::kFull; }
  const std::string& Pattern() const override { return pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view pattern) : pattern_(pattern) {}
  bool Match(std::string_view text) const override {
    return text.find(pattern_) != std::string_view::npos;
  }
  Type type() const override { return Type::kSubstr; }
  const std::string& Pattern() const override { return pattern_; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view pattern) : pattern_(pattern) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    // The suffix test above keeps the subtraction from wrapping, and the size test leaves at least
    // one byte before the suffix. With the 12-byte pattern example.test, a.example.test (14)
    // checks index 1, a dot, and matches; aexample.test (13) checks index 0, an 'a', and does not.
    return text.size() == pattern_.size() || text[text.size() - pattern_.size() - 1] == '.';
  }
  Type type() const override { return Type::kDomain; }
  const std::string& Pattern() const override { return pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  Type type() const override { return Type::kRegex; }
  const std::string& Pattern() const override { return re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::kFull:
      return std::make_unique<FullMatcher>(pattern);
    case Type::kSubstr:
      return std::make_unique<SubstrMatcher>(pattern);
    case Type::kDomain:
      return std::make_unique<DomainMatcher>(pattern);
    case Type::kRegex: {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      // RE2 reports a bad expression through ok() instead of throwing, so it is checked before a
      // matcher takes ownership.
      if (!re->ok()) return std::unexpected(Error::Foreign(re->error()));
      return std::make_unique<RegexMatcher>(std::move(re));
    }
  }
  std::fputs("Unknown type\n", stderr);
  std::abort();
}

uint32_t MatcherGroup::Add(std::unique_ptr<Matcher> matcher) {
  if (!matcher) {
    std::fputs("MatcherGroup: nil matcher\n", stderr);
    std::abort();
  }
  // Counting up first makes the first number 1, which leaves 0 free to mean no match.
  ++count_;
  switch (matcher->type()) {
    case Type::kFull:
      // A repeated full text still uses up a number: added as 5 and then 6, it answers 6 from then
      // on.
      full_matcher_.Add(matcher->Pattern(), count_);
      break;
    case Type::kDomain:
      domain_matcher_.Add(matcher->Pattern(), count_);
      break;
    default:
      other_matchers_.push_back(MatcherEntry{std::move(matcher), count_});
      break;
  }
  return count_;
}

uint32_t MatcherGroup::Match(std::string_view text) const {
  if (uint32_t id = full_matcher_.Match(text); id != 0) return id;
  if (uint32_t id = domain_matcher_.Match(text); id != 0) return id;
  for (const MatcherEntry& entry : other_matchers_) {
    if (entry.matcher->Match(text)) return entry.id;
  }
  return 0;
}

}  // namespace norrix::strmatcher
