#include "core/common/protocol/http/sniff.h"

#include <array>
#include <optional>

#include "core/common/registry.h"

namespace norrix::protocol::http {
namespace {

const Error& NotHTTPMethodError() {
  static const Error err = errors::New("not an HTTP method");
  return err;
}

// Tried in this order; a probe shorter than the method being tried cannot be decided yet.
constexpr std::array<std::string_view, 7> kMethods = {"get",    "post",    "head",   "put",
                                                      "delete", "options", "connect"};

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s, bool (*pred)(char)) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

bool IsSpace(char c) { return c == ' '; }

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Error when no method of the table starts the probe; the no-decision error when the probe is
// too short to tell.
Error BeginWithHTTPMethod(std::string_view probe) {
  for (std::string_view method : kMethods) {
    if (probe.size() < method.size()) return common::NoDecisionError();
    bool equal = true;
    for (size_t i = 0; i < method.size(); ++i) {
      if (ToLowerAscii(probe[i]) != method[i]) {
        equal = false;
        break;
      }
    }
    if (equal) return {};
  }
  return NotHTTPMethodError();
}

// The host of a Host header value (already lower-cased): without the port, and an IPv6 literal
// without its brackets, so "[2001:db8::1]:80" gives "2001:db8::1". None when the value cannot
// name a host (an unclosed bracket, junk after it, a control character).
std::optional<std::string> HostOf(std::string_view value) {
  value = Trim(value, IsWhiteSpace);
  std::string_view host;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    host = value.substr(1, close - 1);
  } else {
    host = Trim(value.substr(0, value.find(':')), IsWhiteSpace);
  }
  if (HasControlByte(host)) return std::nullopt;
  return std::string(host);
}

}  // namespace

Result<SniffHeader> SniffHTTP(std::span<const uint8_t> probe_bytes) {
  std::string_view probe(reinterpret_cast<const char*>(probe_bytes.data()), probe_bytes.size());
  if (Error err = BeginWithHTTPMethod(probe)) return std::unexpected(err);

  SniffHeader header;
  // Skip the request line. Only complete lines are read: a header line that has not fully
  // arrived yet would give a cut-off host name.
  size_t pos = probe.find('\n');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    pos = probe.find('\n', start);
    if (pos == std::string_view::npos) break;
    std::string_view line = probe.substr(start, pos - start);
    if (line.empty() || line == "\r") break;  // the blank line that ends the header block
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ToLower(line.substr(0, colon)) != "host") continue;
    std::string value = ToLower(Trim(line.substr(colon + 1), IsSpace));
    // A later Host line replaces an earlier one, also when it is unusable.
    header.host = HostOf(value).value_or(std::string());
  }
  if (header.host.empty()) return std::unexpected(common::NoDecisionError());
  return header;
}

}  // namespace norrix::protocol::http
