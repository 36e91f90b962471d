#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/strmatcher/index_matcher.h"

namespace norrix::strmatcher {

// Hashing that lets string maps be probed with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Full-text patterns: one hash probe per lookup.
class FullMatcherGroup : public IndexMatcher {
 public:
  // Stores the number under the pattern, replacing an earlier number for the same pattern.
  void Add(std::string_view pattern, uint32_t value);
  uint32_t Match(std::string_view text) const override;

 private:
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> matchers_;
};

}  // namespace norrix::strmatcher
