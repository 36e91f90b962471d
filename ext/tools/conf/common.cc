/*
 * Decodes the small values that larger configuration objects are made of and converts them for the
 * compiled form. The Decode methods check the JSON kind, store what was written and report
 * refusals through the decoder; the Build methods later turn the stored values into protobuf ones.
 * Both list types share one string reader, and ports written as text go through the bounded
 * decimal parser.
 */
#include "ext/tools/conf/common.h"

#include <cstdlib>

namespace norrix::tools::conf {
namespace {

// Two accepted forms: an array of strings, or one string split at every ",".
std::optional<std::vector<std::string>> ReadStrings(const json::Value& v) {
  std::vector<std::string> out;
  if (v.kind == json::Kind::kArray) {
    for (const auto& item : v.items) {
      if (item.kind != json::Kind::kString) return std::nullopt;
      out.push_back(item.text);
    }
    return out;
  }
  if (v.kind != json::Kind::kString) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t comma = v.text.find(',', start);
    // With no comma left, npos - start is at least the remaining length, so substr takes the rest.
    // "a,,b" gives "a", "" and "b"; an empty string gives one empty item, not an empty list.
    out.push_back(v.text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Digits only, at most 65535.
std::optional<uint32_t> ReadPort(std::string_view s) {
  auto n = ParseDecimal(s, 65535);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n can neither pass max nor wrap. With max 32 and n at 3, digit
    // 3 gives (32 - 3) / 10 = 2 and "33" is refused, while digit 2 gives 3 and "32" passes. The
    // digit > max test must come first, because the unsigned max - digit would wrap.
    if (digit > max || n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool StringList::Decode(const json::Value& v, json::Decoder& d) {
  auto strings = ReadStrings(v);
  if (!strings) return d.Fail(v, newError("unknown format of a string list: ", std::string(v.raw)));
  items = std::move(*strings);
  return true;
}

bool Address::Decode(const json::Value& v, json::Decoder& d) {
  if (v.kind != json::Kind::kString) {
    // A local decoder catches the type error so that it can become the cause of the address error
    // reported on d.
    json::Decoder inner;
    json::TypeError(v, "string", inner);
    return d.Fail(v, newError("invalid address: ", std::string(v.raw)).Base(inner.error()));
  }
  address = net::ParseAddress(v.text);
  return true;
}

NetworkProto Network::Build() const {
  std::string n = ToLower(name);
  if (n == "tcp") return ::norrix::core::common::net::TCP;
  if (n == "udp") return ::norrix::core::common::net::UDP;
  // An unrecognized name is not an error at this point; " udp" with its leading space also ends up
  // here.
  return ::norrix::core::common::net::Unknown;
}

bool NetworkList::Decode(const json::Value& v, json::Decoder& d) {
  auto strings = ReadStrings(v);
  if (!strings) return d.Fail(v, newError("unknown format of a string list: ", std::string(v.raw)));
  items.clear();
  for (auto& s : *strings) items.push_back(Network{std::move(s)});
  return true;
}

std::vector<NetworkProto> BuildNetworks(const std::optional<NetworkList>& list) {
  // Only an absent list gets this default; a present but empty list yields no networks.
  if (!list) return {::norrix::core::common::net::TCP};
  std::vector<NetworkProto> out;
  for (const auto& n : list->items) out.push_back(n.Build());
  return out;
}

bool PortRange::Decode(const json::Value& v, json::Decoder& d) {
  auto invalid = [&] { return d.Fail(v, newError("invalid port range: ", std::string(v.raw))); };
  json::Decoder number;
  uint32_t n = 0;
  if (v.kind == json::Kind::kNumber) {
    // The number error stays in its own decoder, so -1 or 80.0 is reported as an invalid port
    // range.
    if (json::Decode(v, n, number) && n <= 65535) {
      from = to = n;
      return true;
    }
    return invalid();
  }
  if (v.kind != json::Kind::kString) return invalid();
  std::string text = v.text;
  if (text.starts_with("env:")) {
    const char* env = std::getenv(text.c_str() + 4);
    // An unset variable becomes empty text, which ReadPort refuses.
    text = env ? env : "";
  }
  size_t dash = text.find('-');
  // Without a dash the first part is the whole text and second copies first, so "80" becomes 80 to
  // 80. "1-2-3" splits at its first dash and fails on "2-3".
  auto first = ReadPort(std::string_view(text).substr(0, dash));
  auto second =
      dash == std::string::npos ? first : ReadPort(std::string_view(text).substr(dash + 1));
  if (!first || !second) return invalid();
  if (*second < *first) return d.Fail(v, newError("invalid port range ", *first, " -> ", *second));
  from = *first;
  to = *second;
  return true;
}

std::optional<::norrix::core::common::protocol::SecurityType> SecurityTypeFromName(
    std::string_view name) {
  namespace protocol = ::norrix::core::common::protocol;
  std::string n = ToLower(name);
  if (n == "aes-128-gcm") return protocol::AES128_GCM;
  if (n == "chacha20-poly1305") return protocol::CHACHA20_POLY1305;
  if (n == "none") return protocol::NONE;
  return std::nullopt;
}

net::PortRange PortRange::Build() const {
  net::PortRange r;
  r.set_from(from);
  r.set_to(to);
  return r;
}

}  // namespace norrix::tools::conf
