#pragma once
// A small HTTP header map and the header helpers of the proxying code.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/address.h"

namespace norrix::protocol::http {

// The canonical form of a header name: the first letter and every letter after a "-" in upper
// case, the other letters in lower case ("content-TYPE" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

// HTTP header fields. Names are matched without regard to letter case (through their canonical
// form); a name may hold several values. Fields keep the order in which their names first came.
class Header {
 public:
  struct Field {
    std::string name;  // canonical
    std::vector<std::string> values;
  };

  // Appends a value to the name's values.
  void Add(std::string_view name, std::string_view value);
  // Replaces all values of the name with this one.
  void Set(std::string_view name, std::string_view value);
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  // All values of the name (empty when absent).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Removes the name with all its values.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  const Field* Find(std::string_view canonical) const;
  Field* Find(std::string_view canonical);

  std::vector<Field> fields_;
};

// Removes the hop-by-hop headers: the fixed set (Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailers, Transfer-Encoding, Upgrade), Connection, and every header
// that the first Connection value names (a comma-separated list).
void RemoveHopByHopHeaders(Header& header);

// The addresses of the first X-Forwarded-For value, in the header's order, each piece between
// commas parsed with net::ParseAddress. Empty (no list) when that value is missing or empty.
std::vector<net::Address> ParseXForwardedFor(const Header& header);

}  // namespace norrix::protocol::http
