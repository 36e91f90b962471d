#pragma once
// The per-session context: an immutable chain of values plus a shared cancellation state.
//
// A Context is a cheap handle. WithCancel() makes a child that is cancelled with its parent (and
// can be cancelled alone); WithValue() makes a child that shares the parent's cancellation and
// adds one value. Cancel() happens once, with a reason; every wait that can last for ever
// registers with OnCancel() (or awaits Wait()) so that it ends when its session is cancelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"

namespace norrix::session {

namespace internal {
struct CancelState;

// One value of a context's chain. The value lives in the same allocation as its node.
struct ValueNode {
  const void* key;  // one address per value type
  const void* value;
  std::shared_ptr<const ValueNode> parent;
};

template <typename T>
struct TypedValueNode final : ValueNode {
  TypedValueNode(const void* k, std::shared_ptr<const ValueNode> p, T v)
      : ValueNode{k, nullptr, std::move(p)}, stored(std::move(v)) {
    value = &stored;
  }
  TypedValueNode(const TypedValueNode&) = delete;
  TypedValueNode& operator=(const TypedValueNode&) = delete;
  T stored;
};

// Its address identifies the type T: comparing keys is comparing pointers. Not const, so that no
// two of them are ever merged into one.
template <typename T>
inline char value_key = 0;
}  // namespace internal

// The reason of a cancellation without an explicit one ("context canceled").
Error CanceledError();

// Deregisters a cancellation callback when destroyed (or reset).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A root context with a cancellation of its own and no values. Cancelled only by Cancel() on
  // it (or on a context sharing its cancellation): a fresh root serves as a session's own.
  Context();

  // A child with its own cancellation, cancelled too when this context is.
  Context WithCancel() const;
  // A child that shares this cancellation and carries one more value of type T.
  template <typename T>
  Context WithValue(T value) const {
    return Context(cancel_,
                   std::make_shared<const internal::TypedValueNode<T>>(
                       &internal::value_key<std::remove_cv_t<T>>, values_, std::move(value)));
  }
  // The nearest value of type T, or nullptr.
  template <typename T>
  const T* Value() const {
    return static_cast<const T*>(ValueImpl(&internal::value_key<std::remove_cv_t<T>>));
  }

  // Cancels this context and its children, once; later calls do nothing. Thread-safe.
  void Cancel(Error reason = {}) const;
  bool Done() const;
  // The cancellation reason, or none while not cancelled.
  Error Err() const;

  // Runs `f` once when the context is cancelled (on the cancelling thread; keep it short: post
  // to the right executor). When already cancelled, runs it now. Keep the registration alive as
  // long as the callback may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> f) const;

  // Completes when the context is cancelled. Usable from any executor.
  Awaitable<void> Wait() const;

 private:
  Context(std::shared_ptr<internal::CancelState> c, std::shared_ptr<const internal::ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}
  const void* ValueImpl(const void* key) const;

  std::shared_ptr<internal::CancelState> cancel_;
  std::shared_ptr<const internal::ValueNode> values_;
};

}  // namespace norrix::session
