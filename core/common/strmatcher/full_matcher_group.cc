/*
 * Looks whole texts up in a hash map by string_view, building a std::string key only when the
 * pattern is new; an absent text yields 0.
 */
#include "core/common/strmatcher/full_matcher_group.h"

namespace norrix::strmatcher {

void FullMatcherGroup::Add(std::string_view pattern, uint32_t value) {
  auto it = matchers_.find(pattern);
  if (it != matchers_.end()) {
    it->second = value;
    return;
  }
  matchers_.emplace(std::string(pattern), value);
}

uint32_t FullMatcherGroup::Match(std::string_view text) const {
  auto it = matchers_.find(text);
  return it == matchers_.end() ? 0 : it->second;
}

}  // namespace norrix::strmatcher
