#pragma once
// Decoding JSON values into C++ structures, with the rules of the configuration language:
// members are found exact spelling first, then without regard to letter case (Value::Find);
// unknown members are ignored; null leaves the target as it is; a value of the wrong kind fails;
// integers must be written as whole numbers (no fraction, no exponent) within the target's width.
//
// Every Decode returns false after recording the failure, with the value's offset, in the
// Decoder. A structure takes part by offering `bool Decode(const Value&, Decoder&)`; other types
// by a free Decode overload found by argument-dependent lookup.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ext/encoding/json/value.h"

namespace norrix::encoding::json {

// A "cannot read <kind> as <what>" failure at `v`.
bool TypeError(const Value& v, std::string_view what, Decoder& d);

// Fails unless `v` is an object (null passes: callers treat it as absent).
bool ExpectObject(const Value& v, Decoder& d);

bool Decode(const Value& v, std::string& out, Decoder& d);
bool Decode(const Value& v, bool& out, Decoder& d);
// A whole number in [min, max], written as digits with an optional leading minus sign.
bool DecodeInteger(const Value& v, int64_t min, uint64_t max, std::string_view what,
                   uint64_t& magnitude, bool& negative, Decoder& d);

template <std::integral T>
  requires(!std::same_as<T, bool>)
bool Decode(const Value& v, T& out, Decoder& d) {
  if (v.IsNull()) return true;
  constexpr bool kSigned = std::is_signed_v<T>;
  constexpr std::string_view kWhat = kSigned ? (sizeof(T) == 8   ? "int64"
                                                : sizeof(T) == 4 ? "int32"
                                                : sizeof(T) == 2 ? "int16"
                                                                 : "int8")
                                             : (sizeof(T) == 8   ? "uint64"
                                                : sizeof(T) == 4 ? "uint32"
                                                : sizeof(T) == 2 ? "uint16"
                                                                 : "uint8");
  uint64_t magnitude = 0;
  bool negative = false;
  if (!DecodeInteger(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                     static_cast<uint64_t>(std::numeric_limits<T>::max()), kWhat, magnitude,
                     negative, d)) {
    return false;
  }
  if constexpr (kSigned) {
    out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1)
                   : static_cast<T>(magnitude);
  } else {
    out = static_cast<T>(magnitude);
  }
  return true;
}

// Keeps the value itself, for decoding later ("settings" of a handler, header objects).
inline bool Decode(const Value& v, const Value*& out, Decoder&) {
  out = v.IsNull() ? nullptr : &v;
  return true;
}

template <typename T>
  requires requires(T& t, const Value& v, Decoder& d) {
    { t.Decode(v, d) } -> std::same_as<bool>;
  }
bool Decode(const Value& v, T& out, Decoder& d) {
  if (v.IsNull()) return true;
  return out.Decode(v, d);
}

template <typename T>
bool Decode(const Value& v, std::optional<T>& out, Decoder& d) {
  if (v.IsNull()) return true;
  if (!out) out.emplace();
  return Decode(v, *out, d);
}

template <typename T>
bool Decode(const Value& v, std::vector<T>& out, Decoder& d) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kArray) return TypeError(v, "array", d);
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    if (!Decode(item, out.emplace_back(), d)) return false;
  }
  return true;
}

// The member `key` of object `obj` into `out`; absent or null leaves `out` unchanged.
template <typename T>
bool Field(const Value& obj, std::string_view key, T& out, Decoder& d) {
  const Value* v = obj.Find(key);
  return v == nullptr || Decode(*v, out, d);
}

}  // namespace norrix::encoding::json
