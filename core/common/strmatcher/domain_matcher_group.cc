#include "core/common/strmatcher/domain_matcher_group.h"

#include <vector>

namespace norrix::strmatcher {

// A node of the label tree. Invariant: a node with a non-zero value has no children (its rule
// already covers everything below it).
struct DomainMatcherGroup::Node {
  uint32_t value = 0;
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> sub;
};

DomainMatcherGroup::DomainMatcherGroup() = default;
DomainMatcherGroup::~DomainMatcherGroup() = default;
DomainMatcherGroup::DomainMatcherGroup(DomainMatcherGroup&&) noexcept = default;
DomainMatcherGroup& DomainMatcherGroup::operator=(DomainMatcherGroup&&) noexcept = default;

void DomainMatcherGroup::Add(std::string_view domain, uint32_t value) {
  if (!root_) root_ = std::make_unique<Node>();

  // Labels from the last (top-level) to the first; "a.b." has the labels "a", "b" and "".
  Node* current = root_.get();
  size_t end = domain.size();
  while (true) {
    if (current->value != 0) return;  // a wider rule already covers this domain
    size_t dot = end == 0 ? std::string_view::npos : domain.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view label = domain.substr(start, end - start);
    auto it = current->sub.find(label);
    if (it == current->sub.end()) {
      it = current->sub.emplace(std::string(label), std::make_unique<Node>()).first;
    }
    current = it->second.get();
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  current->value = value;
  current->sub.clear();  // narrower rules below this one are covered now
}

uint32_t DomainMatcherGroup::Match(std::string_view domain) const {
  if (domain.empty() || !root_) return 0;
  const Node* current = root_.get();
  size_t end = domain.size();
  while (!current->sub.empty()) {
    size_t dot = end == 0 ? std::string_view::npos : domain.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    auto it = current->sub.find(domain.substr(start, end - start));
    if (it == current->sub.end()) break;
    current = it->second.get();
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return current->value;
}

}  // namespace norrix::strmatcher
