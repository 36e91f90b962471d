#pragma once
// Process-wide helpers every component uses to close objects and to stop on programming errors.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::common {

// The root of everything a config creator can return. Interfaces that creators hand out (features,
// proxies, handlers, headers) derive from it virtually, so that a caller can ask any created object
// whether it offers an interface with dynamic_cast / std::dynamic_pointer_cast.
class Object {
 public:
  virtual ~Object() = default;
};

// Anything that can be closed.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual Error Close() = 0;
};

// Closes the object when it is Closable and returns the result; otherwise (including null) does
// nothing and returns none.
template <typename T>
Error Close(T* obj) {
  if (obj == nullptr) return {};
  if constexpr (std::is_base_of_v<Closable, T>) {
    return static_cast<Closable*>(obj)->Close();
  } else if constexpr (std::is_polymorphic_v<T>) {
    if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
    return {};
  } else {
    return {};
  }
}
template <typename T>
Error Close(const std::shared_ptr<T>& obj) {
  return Close(obj.get());
}
template <typename T>
Error Close(const std::unique_ptr<T>& obj) {
  return Close(obj.get());
}

// An ordered list of closables that is itself closable: Close closes every member in order,
// ignores their results and returns none.
class ChainedClosable final : public Closable {
 public:
  ChainedClosable() = default;
  explicit ChainedClosable(std::vector<std::shared_ptr<Closable>> members)
      : members_(std::move(members)) {}
  void Add(std::shared_ptr<Closable> member) { members_.push_back(std::move(member)); }
  Error Close() override;

 private:
  std::vector<std::shared_ptr<Closable>> members_;
};

// Stops the process, printing the error's text, when the error is not none. Only for errors that a
// programming error alone can cause (a duplicate registration at start-up, for instance).
void Must(const Error& err);

// As Must, and gives the value when there is no error.
template <typename T>
T Must2(Result<T> result) {
  if (!result) Must(result.error());
  return std::move(*result);
}

}  // namespace norrix::common
