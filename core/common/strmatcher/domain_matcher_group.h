#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/strmatcher/full_matcher_group.h"
#include "core/common/strmatcher/index_matcher.h"

namespace norrix::strmatcher {

// Domain patterns in a tree of labels, top-level label first: a lookup visits at most one node
// per label of the text. A rule covers its domain and every name below it, so of two nested
// rules only the wider one is kept, whichever came first.
class DomainMatcherGroup : public IndexMatcher {
 public:
  DomainMatcherGroup();
  ~DomainMatcherGroup() override;
  DomainMatcherGroup(DomainMatcherGroup&&) noexcept;
  DomainMatcherGroup& operator=(DomainMatcherGroup&&) noexcept;

  void Add(std::string_view domain, uint32_t value);
  uint32_t Match(std::string_view domain) const override;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace norrix::strmatcher
