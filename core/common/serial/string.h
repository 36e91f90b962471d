#pragma once
// Text forms shared by error texts, log lines and multi-buffer dumps.

#include <concepts>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace norrix::serial {

// The text of a value that is missing (nullptr, std::monostate, a null C string).
inline constexpr std::string_view kMissing = " ";

template <typename T>
std::string ToString(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return std::string(kMissing);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return v == nullptr ? std::string(kMissing) : std::string(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires {
                         { v.String() } -> std::convertible_to<std::string>;
                       }) {
    return v.String();
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<D>) {
    return std::to_string(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (requires(std::ostream& os) { os << v; }) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    static_assert(sizeof(D) == 0, "value has no text form");
  }
}

// Joins the text forms of the values with no separator.
template <typename... Args>
std::string Concat(const Args&... args) {
  std::string out;
  ((out += ToString(args)), ...);
  return out;
}

}  // namespace norrix::serial
