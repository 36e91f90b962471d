#pragma once
// Features: the independent components a server is built from, found by their type key.

#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "core/common/common.h"
#include "core/common/errors/errors.h"

namespace norrix::features {

inline constexpr errors::Component newError{"core/features"};

// Identifies a feature interface (or, for a component that is no shared feature, its own type).
// Keys are compared exactly: implementing an interface does not make a feature findable under
// that interface's key unless its Type() returns it.
using TypeKey = std::type_index;

template <typename T>
TypeKey TypeOf() {
  return std::type_index(typeid(T));
}

class Feature : public virtual common::Object {
 public:
  virtual ~Feature() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual TypeKey Type() const = 0;
};

// Logs at Info that a deprecated feature is in use.
void PrintDeprecatedFeatureWarning(std::string_view feature);

}  // namespace norrix::features
