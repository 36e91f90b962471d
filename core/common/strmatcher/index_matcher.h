#pragma once

#include <cstdint>
#include <string_view>

namespace norrix::strmatcher {

// A set of numbered patterns: Match answers the number of a matching one, 0 when none matches.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  virtual uint32_t Match(std::string_view text) const = 0;
};

}  // namespace norrix::strmatcher
