/*
 * Keeps header fields in a vector searched linearly by canonical name, and builds two helpers for
 * proxied requests on top. Methods that take a name from the caller canonicalise it first, while
 * Find expects that form already and compares exactly. Both helpers read just the first value of
 * their list header and split it at commas.
 */
#include "core/common/protocol/http/headers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace norrix::protocol::http {
namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into s, so the text behind s must outlive it.
std::string_view TrimWhiteSpace(std::string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // Set after the current character is handled, so a dash affects the next one:
    // "x-forwarded-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

// The pointer leads into fields_, so adding or erasing a field can invalidate it.
const Header::Field* Header::Find(std::string_view canonical) const {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return f.name == canonical; });
  return it == fields_.end() ? nullptr : &*it;
}

Header::Field* Header::Find(std::string_view canonical) {
  // as_const picks the const overload; without it this call would recurse forever. Casting const
  // away is valid because this object is not const here.
  return const_cast<Field*>(std::as_const(*this).Find(canonical));
}

void Header::Add(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  if (Field* f = Find(key)) {
    f->values.emplace_back(value);
    return;
  }
  fields_.push_back(Field{std::move(key), {std::string(value)}});
}

void Header::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  if (Field* f = Find(key)) {
    // The field is reused, so it keeps its place in the order.
    f->values.assign(1, std::string(value));
    return;
  }
  fields_.push_back(Field{std::move(key), {std::string(value)}});
}

std::string Header::Get(std::string_view name) const {
  const Field* f = Find(CanonicalHeaderKey(name));
  // A missing name and an empty first value both give empty text; Has tells them apart.
  return (f == nullptr || f->values.empty()) ? std::string() : f->values.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = Find(CanonicalHeaderKey(name));
  return f == nullptr ? std::vector<std::string>() : f->values;
}

bool Header::Has(std::string_view name) const { return Find(CanonicalHeaderKey(name)) != nullptr; }

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(fields_, [&](const Field& f) { return f.name == key; });
}

void RemoveHopByHopHeaders(Header& header) {
  static constexpr std::array<std::string_view, 7> kHopByHop = {"Proxy-Connection",
                                                                "Proxy-Authenticate",
                                                                "Proxy-Authorization",
                                                                "TE",
                                                                "Trailers",
                                                                "Transfer-Encoding",
                                                                "Upgrade"};
  for (std::string_view name : kHopByHop) header.Del(name);

  // Get returns a copy, so the views cut from it below stay valid while fields are erased.
  std::string connection = header.Get("Connection");
  header.Del("Connection");
  if (connection.empty()) return;
  std::string_view rest = connection;
  while (true) {
    size_t comma = rest.find(',');
    // The value " keep-alive ,  X-Custom " deletes Keep-Alive and then X-Custom: the pieces are
    // trimmed here and canonicalised in Del. For the last piece comma is npos, and substr takes
    // all that is left.
    header.Del(TrimWhiteSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<net::Address> ParseXForwardedFor(const Header& header) {
  std::string value = header.Get("X-Forwarded-For");
  std::vector<net::Address> out;
  if (value.empty()) return out;
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    out.push_back(net::ParseAddress(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace norrix::protocol::http
