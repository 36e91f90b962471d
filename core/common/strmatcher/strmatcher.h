#pragma once
// Text patterns of four kinds, and groups that tell which of many patterns matches a text.
//
// All comparisons are byte-exact: no case folding, no trimming, no special trailing ".".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/strmatcher/domain_matcher_group.h"
#include "core/common/strmatcher/full_matcher_group.h"
#include "core/common/strmatcher/index_matcher.h"

namespace norrix::strmatcher {

enum class Type : uint8_t {
  kFull = 0,    // the text equals the pattern
  kSubstr = 1,  // the text contains the pattern
  kDomain = 2,  // the text is the pattern or ends with "." and the pattern
  kRegex = 3,   // the expression matches somewhere in the text (unless it anchors itself)
};

// One pattern.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual Type type() const = 0;
  // The pattern as given (the expression's source for a regular expression).
  virtual const std::string& Pattern() const = 0;
};

// The matcher of the kind for the pattern. A regular expression is compiled here (RE2 syntax) and
// its compile error returned. A kind outside 0 to 3 stops the process ("Unknown type").
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// Patterns of mixed kinds, numbered 1, 2, 3... in the order they were added. Full-text and domain
// patterns are looked up in a hash map and a label tree; the others are tried one by one.
// Filled by one task, then only read (reads need no lock).
class MatcherGroup : public IndexMatcher {
 public:
  // Adds the matcher and answers its number.
  uint32_t Add(std::unique_ptr<Matcher> matcher);
  // The number of a matching pattern, 0 for none: a full-text pattern first, then a domain
  // pattern, then the other patterns in the order added.
  uint32_t Match(std::string_view text) const override;
  // The number of patterns added so far.
  uint32_t Size() const { return count_; }

 private:
  struct MatcherEntry {
    std::unique_ptr<Matcher> matcher;
    uint32_t id;
  };

  uint32_t count_ = 0;
  FullMatcherGroup full_matcher_;
  DomainMatcherGroup domain_matcher_;
  std::vector<MatcherEntry> other_matchers_;
};

}  // namespace norrix::strmatcher
