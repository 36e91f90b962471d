// The request head the server reads before the upgrade.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "core/transport/internet/websocket/websocket.h"

namespace norrix::transport::internet::websocket {

namespace http = boost::beast::http;

namespace {

// Returns -1 for anything but a hex digit; callers must check this before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target (origin form "/p?q" or absolute form "http://host/p?q"),
// percent-decoded; none when an escape is malformed.
std::optional<std::string> TargetPath(std::string_view target) {
  if (!target.starts_with("/")) {
    size_t scheme = target.find("://");
    // The empty path can never equal a normalized one, which begins with "/", so such requests end
    // in a 404.
    if (scheme == std::string_view::npos) return std::string();  // "*" or an authority
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays in the path as a literal
  // question mark.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // An escape needs two more characters: in "/a%4" the '%' is at index 2 and the size is 4, so 2
    // + 2 >= 4 rejects it.
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = HexValue(target[i + 1]);
    int lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// An absent header and one with an empty value give the same result.
std::string RequestHead::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// A result with neither head nor error means "read more". The parser is new on each call, so the
// caller must pass all bytes from the start, not just the latest chunk.
ParsedHead ParseRequestHead(std::span<const uint8_t> bytes) {
  ParsedHead out;
  const size_t n = std::min(bytes.size(), kMaxRequestHead);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxRequestHead));
  // Without eager parsing, put stops behind the header, so `used` is exactly the length of the
  // head.
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::const_buffer(bytes.data(), n), ec);
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    // An unfinished head of 8191 bytes may still grow; at 8192 it is refused with 431.
    if (bytes.size() >= kMaxRequestHead) {
      out.error = newError("request head larger than ", kMaxRequestHead, " bytes");
      out.status = 431;
    }
    return out;
  }
  if (ec == http::error::header_limit) {
    out.error = newError("request head larger than ", kMaxRequestHead, " bytes");
    out.status = 431;
    return out;
  }
  if (ec) {
    out.error = newError("malformed request").Base(Error::Foreign(ec.message()));
    out.status = 400;
    return out;
  }
  // A request that announces a body is no upgrade request; its body would be taken for frames.
  if (!parser.is_done()) {
    out.error = newError("request with a body");
    out.status = 400;
    return out;
  }
  // The parser dies on return, so everything taken from the request is copied into strings the
  // head owns.
  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = static_cast<int>(req.version());
  auto path = TargetPath(head.target);
  if (!path) {
    out.error = newError("invalid escape in request path");
    out.status = 400;
    return out;
  }
  head.path = std::move(*path);
  for (const auto& f : req) {
    head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // ServeUpgrade skips this many bytes to find the start of the WebSocket data.
  head.consumed = used;
  out.head = std::move(head);
  return out;
}

}  // namespace norrix::transport::internet::websocket
