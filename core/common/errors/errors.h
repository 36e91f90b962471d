#pragma once
// The one error type of the system.
//
// An Error is a cheap handle to a shared node. An empty handle means "no error". Errors are built
// and adjusted by one task (the adjusting calls change the node in place and return the same
// handle, so they chain), then handed on; shared sentinel errors (end of stream, the no-decision
// error, the read timeout) are made once and compared by identity, usually on Cause(err).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/log/severity.h"
#include "core/common/serial/string.h"

namespace norrix::errors {

// The fixed root in front of every component path in error texts.
inline constexpr std::string_view kProjectRoot = "norrix";

class Error;

namespace internal {
struct Node;
}

class Error {
 public:
  // A message value: missing, a text, or another error (whose text is built when printed).
  using Value = std::variant<std::monostate, std::string, Error>;

  Error() = default;  // no error

  // True when this is an error (not none).
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNone() const { return node_ == nullptr; }

  // The full text: "[prefix] " ... root/path ": " message " > " cause text.
  std::string String() const;
  std::string Message() const { return String(); }

  // Adjusting operations: change this error in place and return it. Calling them on none is a
  // programming error.
  Error& WithPathObj(std::string_view component_dir);
  Error& Base(Error cause);
  Error& AtDebug() { return At(log::Severity::kDebug); }
  Error& AtInfo() { return At(log::Severity::kInfo); }
  Error& AtWarning() { return At(log::Severity::kWarning); }
  Error& AtError() { return At(log::Severity::kError); }
  Error& At(log::Severity s);

  // The cause, or none. Foreign errors have none.
  Error Inner() const;
  // Effective severity: the most severe along the chain of causes that offer one.
  log::Severity Severity() const;
  // Whether this error offers a severity (only errors of this system do).
  bool OffersSeverity() const;
  // For errors made from a std::error_code (sockets, files): that code; else an empty code.
  std::error_code Code() const;
  // The component directory of the origin ("core/app/dispatcher"), or empty.
  std::string_view Path() const;

  // Identity: two handles are equal when they name the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // A copy of this error's own node (same values, path, cause and severity) with one more prefix
  // value; used so that logging with a session ID never changes a shared error.
  Error WithPrefix(std::string prefix) const;

  // Construction from values; see New() below.
  static Error FromValues(std::vector<Value> values);
  // An error of foreign origin (a library or system error): its text is `text`, it offers no
  // severity (counts as Info) and no inner error.
  static Error Foreign(std::string text, std::error_code code = {});
  // The platform error of a failed file operation ("open path: reason") or system call
  // ("name: reason"); Cause() unwraps both to the underlying error.
  static Error PathOp(std::string op, std::string path, Error underlying);
  static Error Syscall(std::string name, Error underlying);
  // A transparent wrapper that marks where an error came from without changing it: its text is
  // the inner error's text, Inner() gives the inner error (so Cause looks through it), and it
  // offers no severity of its own. `kind` is the address of a static tag owned by the component
  // that wraps; WrapperKind() gives it back (nullptr for every other error).
  static Error Wrap(const void* kind, Error inner);
  const void* WrapperKind() const;

 private:
  explicit Error(std::shared_ptr<internal::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<internal::Node> node_;
  friend Error Cause(const Error& err);
};

template <typename T>
using Result = std::expected<T, Error>;

// Turns any value into a message value.
template <typename T>
Error::Value ToValue(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return Error::Value(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return Error::Value(std::monostate{});
  } else if constexpr (std::is_same_v<D, std::string>) {
    return Error::Value(std::string(std::forward<T>(v)));
  } else {
    return Error::Value(serial::ToString(v));
  }
}

// A new error at Info with the values as its message, no path, no prefix and no cause.
template <typename... Args>
Error New(Args&&... args) {
  std::vector<Error::Value> values;
  values.reserve(sizeof...(Args));
  (values.push_back(ToValue(std::forward<Args>(args))), ...);
  return Error::FromValues(std::move(values));
}

// An error of foreign origin made from an error code (its message as text).
Error FromCode(std::error_code ec);

// The innermost cause: unwraps errors of this system through Inner and the platform's file and
// system-call errors through their underlying error.
Error Cause(const Error& err);

// Severity of an error that offers one; Info otherwise (also for none).
log::Severity GetSeverity(const Error& err);
// The severity of an error of severity `own` wrapping `inner`: the graver of the two, or `own`
// when the inner error offers none.
log::Severity WrappingSeverity(log::Severity own, const Error& inner);

// The per-component error constructor. Each component directory defines one:
//   constexpr errors::Component newError{"core/app/dispatcher"};
// and builds its errors as newError("failed to ...", x).AtWarning().Base(cause).
class Component {
 public:
  constexpr explicit Component(std::string_view dir) : dir_(dir) {}
  template <typename... Args>
  Error operator()(Args&&... args) const {
    Error e = New(std::forward<Args>(args)...);
    e.WithPathObj(dir_);
    return e;
  }
  constexpr std::string_view dir() const { return dir_; }

 private:
  std::string_view dir_;
};

// Logs the error as a general message at its effective severity. When a non-zero session ID is
// given the logged error carries it as a prefix "[id] "; the error passed in is never changed (a
// copy is logged), so shared sentinel errors stay as they are.
void WriteToLog(const Error& err, uint32_t session_id = 0);

}  // namespace norrix::errors

namespace norrix {
using errors::Error;
using errors::Result;
}  // namespace norrix
