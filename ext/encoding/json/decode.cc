/*
 * Turns JSON scalars into C++ values and words the failures. Null counts as success and leaves the
 * target alone, except in DecodeInteger, whose caller must deal with null first.
 */
#include "ext/encoding/json/decode.h"

namespace norrix::encoding::json {

bool TypeError(const Value& v, std::string_view what, Decoder& d) {
  if (v.kind == Kind::kNumber) {
    return d.Fail(v,
                  newError("cannot read number ", std::string(v.raw), " as ", std::string(what)));
  }
  return d.Fail(v,
                newError("cannot read ", std::string(KindName(v.kind)), " as ", std::string(what)));
}

bool ExpectObject(const Value& v, Decoder& d) {
  return v.IsNull() || v.IsObject() || TypeError(v, "object", d);
}

bool Decode(const Value& v, std::string& out, Decoder& d) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kString) return TypeError(v, "string", d);
  out = v.text;
  return true;
}

bool Decode(const Value& v, bool& out, Decoder& d) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kBool) return TypeError(v, "boolean", d);
  out = v.boolean;
  return true;
}

bool DecodeInteger(const Value& v, int64_t min, uint64_t max, std::string_view what,
                   uint64_t& magnitude, bool& negative, Decoder& d) {
  if (v.kind != Kind::kNumber) return TypeError(v, what, d);
  std::string_view digits = v.text;
  negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  // A lone minus sign has no digits, and with min 0 even "-0" is refused.
  if (digits.empty() || (negative && min == 0)) return TypeError(v, what, d);
  // The largest magnitude allowed: max, or -min for negative numbers.
  uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : max;
  magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return TypeError(v, what, d);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + digit against limit without overflowing: with limit 65535, 6553 may
    // take a 5, as (65535 - 5) / 10 is 6553, but not a 6, which gives 6552.
    if (magnitude > (limit - digit) / 10) return TypeError(v, what, d);
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

}  // namespace norrix::encoding::json
