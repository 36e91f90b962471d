/*
 * Turns HTTP/1 heads into Request and Response messages and back, decodes and encodes chunked
 * bodies, and parses Basic credentials and host text. A caller collects bytes and calls
 * ParseRequest or ParseResponse, which give an empty optional until the blank line has come or a
 * limit is passed, then the message with head_size; the bytes behind that are body, to be read as
 * `framing` says. Content-Length and Transfer-Encoding are kept out of the header and held as
 * framing and lengths, from which RequestHead and ResponseHead write them anew. Beast sees the
 * head alone, and ChunkedDecoder keeps its place in a body between calls.
 */
#include "core/proxy/http/protocol.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

#include "core/common/asio.h"
#include "core/common/protocol/address.h"
#include "core/proxy/http/config.h"

namespace norrix::proxy::http {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Fills the target's parts of a request that is not a CONNECT.
Error SplitTarget(Request& r) {
  const std::string_view target = r.target;
  if (target.front() == '/' || target == "*") {
    r.path_query = r.target;
    return Error();
  }
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || !IsScheme(target.substr(0, sep))) {
    return newError("invalid request target");
  }
  r.scheme = ToLower(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information never travels on: it is neither forwarded nor logged.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  r.url_host = std::string(authority);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() != '/') {
    r.path_query = "/" + std::string(rest);
  } else {
    r.path_query = std::string(rest);
  }
  return Error();
}

Error Malformed(std::string_view what, const boost::system::error_code& ec) {
  return newError(std::string(what), ": ", ec.message());
}

// Runs a Beast parser over one complete head; fills `header` with the fields less the framing
// ones. The caller has checked the head's size.
template <bool kRequest>
Error ParseHead(beast_http::parser<kRequest, beast_http::empty_body>& parser,
                std::span<const uint8_t> head, protocol::http::Header& header) {
  // The limit is this head's own size, so that Beast's default does not refuse a head that
  // HeadSize has let through.
  parser.header_limit(static_cast<std::uint32_t>(head.size()));
  parser.body_limit(boost::none);  // bodies are streamed by the proxy, never held
  // Makes put stop after the blank line instead of going on into a body, so a complete head is
  // used to its last byte, which the check below demands.
  parser.eager(false);
  boost::system::error_code ec;
  const size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec) return Malformed(kRequest ? "malformed request" : "malformed response", ec);
  if (!parser.is_header_done() || used != head.size()) {
    return newError(kRequest ? "malformed request" : "malformed response", ": incomplete head");
  }
  size_t fields = 0;
  for (const auto& field : parser.get()) {
    if (++fields > kMaxHeaderFields) return newError("too many header fields");
    const beast_http::field f = field.name();
    // Framing and lengths speak for these two fields; a copy in the header would make them appear
    // twice in a written head.
    if (f == beast_http::field::content_length || f == beast_http::field::transfer_encoding) {
      continue;
    }
    header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  return Error();
}

// Checks what a head may never be, whichever its kind: complete, within `limit`, with a start line
// within kMaxStartLine. None while incomplete and within the limit.
Result<std::optional<size_t>> HeadSize(std::span<const uint8_t> bytes, size_t limit) {
  // The search stops at the limit, so a head that ends beyond it is too large even when its end
  // has already arrived. With a limit of 100 and a head of 120 bytes, the first 100 hold no end
  // and the size test below refuses it.
  std::optional<size_t> end = FindHeadEnd(bytes.first(std::min(bytes.size(), limit)));
  if (!end) {
    if (bytes.size() >= limit) return std::unexpected(newError("header too large"));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find("\r\n") == std::string_view::npos && bytes.size() > kMaxStartLine) {
      return std::unexpected(newError("start line too long"));
    }
    return std::optional<size_t>();
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), *end);
  if (text.find("\r\n") > kMaxStartLine) return std::unexpected(newError("start line too long"));
  return end;
}

unsigned HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 16;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void AppendFields(std::string& out, const protocol::http::Header& header,
                  std::initializer_list<std::string_view> skip) {
  for (const auto& field : header.fields()) {
    if (std::find(skip.begin(), skip.end(), field.name) != skip.end()) continue;
    for (const std::string& value : field.values) AppendField(out, field.name, value);
  }
}

}  // namespace

std::string Request::Host() const {
  // The host in the URL outranks the Host field, so the forwarded Host line agrees with the target
  // that was asked for.
  if (!url_host.empty()) return url_host;
  return header.Get("Host");
}

std::string Request::URL() const {
  // ParseRequest leaves path_query empty for CONNECT alone, so that serves as the mark, and the
  // result is "//example.com:443". An absolute URL is put together from its parts below, which
  // leaves out the user information that `target` may still hold.
  if (path_query.empty()) return "//" + url_host;  // CONNECT
  if (scheme.empty()) return target;
  return scheme + "://" + url_host + path_query;
}

std::optional<size_t> FindHeadEnd(std::span<const uint8_t> bytes, size_t from) {
  // `from` counts the bytes searched before. Stepping back 3 finds an end that was split over two
  // reads: with 10 bytes seen, the last of them "\r\n\r", the search begins at 7. Below 4 it
  // begins at 0.
  from = from >= kHeadEnd.size() ? from - (kHeadEnd.size() - 1) : 0;
  if (from >= bytes.size()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t at = text.find(kHeadEnd, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeadEnd.size();
}

Result<std::optional<Parsed<Request>>> ParseRequest(std::span<const uint8_t> bytes) {
  Result<std::optional<size_t>> size = HeadSize(bytes, kMaxHeadBytes);
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::optional<Parsed<Request>>();
  const std::span<const uint8_t> head = bytes.first(**size);

  beast_http::request_parser<beast_http::empty_body> parser;
  Parsed<Request> parsed{.head_size = head.size()};
  Request& r = parsed.message;
  if (Error err = ParseHead(parser, head, r.header)) return std::unexpected(err);
  const auto& msg = parser.get();
  r.version = msg.version();  // 1.0 or 1.1: the parser takes no other
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  if (r.target.empty()) return std::unexpected(newError("empty request target"));

  // A body framed two ways would be read one way here and another way upstream.
  const bool has_length = msg.find(beast_http::field::content_length) != msg.end();
  const bool has_coding = msg.find(beast_http::field::transfer_encoding) != msg.end();
  if (has_length && has_coding) {
    return std::unexpected(newError("request with both Content-Length and Transfer-Encoding"));
  }
  // A request body cannot be ended by closing the connection, as a response body can, so a coding
  // that does not put the parser in chunked mode gives no way to find the end.
  if (has_coding && !parser.chunked()) {
    return std::unexpected(newError("unsupported transfer coding: ",
                                    std::string(msg[beast_http::field::transfer_encoding])));
  }
  if (parser.chunked()) {
    r.framing = Framing::kChunked;
  } else if (boost::optional<uint64_t> n = parser.content_length(); n && *n > 0) {
    r.framing = Framing::kLength;
    r.length = *n;
  } else if (has_length) {
    r.framing = Framing::kLength;  // an empty body, stated
  }

  if (ToLower(r.method) == "connect") {
    r.url_host = r.target;
  } else if (Error err = SplitTarget(r)) {
    return std::unexpected(err);
  }
  return parsed;
}

Result<std::optional<Parsed<Response>>> ParseResponse(std::span<const uint8_t> bytes,
                                                      std::string_view method, size_t limit) {
  Result<std::optional<size_t>> size = HeadSize(bytes, limit);
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::optional<Parsed<Response>>();
  const std::span<const uint8_t> head = bytes.first(**size);

  beast_http::response_parser<beast_http::empty_body> parser;
  // The answer to a HEAD may state the length of a body that does not follow. Skipping makes the
  // parser done at the blank line, while content_length below still keeps the number for the
  // client.
  if (ToLower(method) == "head") parser.skip(true);
  Parsed<Response> parsed{.head_size = head.size()};
  Response& r = parsed.message;
  if (Error err = ParseHead(parser, head, r.header)) return std::unexpected(err);
  const auto& msg = parser.get();
  r.version = msg.version();  // 1.0 or 1.1: the parser takes no other
  r.status = msg.result_int();
  r.reason = std::string(msg.reason());
  if (boost::optional<uint64_t> n = parser.content_length()) r.content_length = *n;
  // Asked first, because a finished parser expects no body whatever the fields say: a HEAD answer,
  // a 204 or 304, or Content-Length: 0. With chunked() asked first, a HEAD answer that names a
  // chunked coding would be taken to have chunks that never come.
  if (parser.is_done()) {
    r.framing = Framing::kNone;
  } else if (parser.chunked()) {
    r.framing = Framing::kChunked;
  } else if (boost::optional<uint64_t> n = parser.content_length()) {
    r.framing = Framing::kLength;
    r.length = *n;
  } else {
    r.framing = Framing::kToEnd;
  }
  return parsed;
}

std::string RequestHead(const Request& r) {
  std::string out;
  out.append(r.method).append(" ").append(r.path_query).append(" HTTP/1.1\r\n");
  AppendField(out, "Host", r.Host());
  if (std::string agent = r.header.Get("User-Agent"); !agent.empty()) {
    AppendField(out, "User-Agent", agent);
  }
  if (r.framing == Framing::kLength) AppendField(out, "Content-Length", std::to_string(r.length));
  if (r.framing == Framing::kChunked) AppendField(out, "Transfer-Encoding", "chunked");
  AppendFields(out, r.header, {"Host", "User-Agent"});
  out.append("\r\n");
  return out;
}

std::string ResponseHead(const Response& r, bool close) {
  std::string out = "HTTP/";
  out.append(std::to_string(r.version / 10)).append(".").append(std::to_string(r.version % 10));
  out.append(" ").append(std::to_string(r.status)).append(" ").append(r.reason).append("\r\n");
  AppendFields(out, r.header, {});
  // Written from content_length and not from framing, so a HEAD answer keeps its length although
  // it has no body.
  if (r.content_length) AppendField(out, "Content-Length", std::to_string(*r.content_length));
  if (r.framing == Framing::kChunked) AppendField(out, "Transfer-Encoding", "chunked");
  if (close && !r.header.Has("Connection")) AppendField(out, "Connection", "close");
  out.append("\r\n");
  return out;
}

Error ChunkedDecoder::Fail(std::string_view why) {
  // The failure sticks: the next Decode is refused at its start and does not take up the stream at
  // an unknown point.
  state_ = State::kFailed;
  return newError("malformed chunked body: ", std::string(why));
}

Error ChunkedDecoder::Decode(buf::MultiBuffer& in, buf::MultiBuffer& out) {
  // A size line holds at most 15 hex digits (sizes below 2^60) and, with its extensions, at most
  // this many bytes; the trailer section at most kMaxHeadBytes.
  constexpr size_t kMaxDigits = 15;
  constexpr size_t kMaxSizeLine = 4096;
  if (state_ == State::kFailed) return newError("malformed chunked body");
  // The place in the body lives in the members, so the input may be cut anywhere between calls.
  // "5\r\nhello\r\n0\r\n\r\n" runs through kSize, kSizeLF, kData with left_ at 5, kDataCR,
  // kDataLF, kSize, kSizeLF, kTrailer, kFinalLF and kDone. The loop stops at kDone and leaves the
  // bytes behind the final LF in `in`.
  while (state_ != State::kDone && !in.IsEmpty()) {
    buf::Buffer& front = in.front();
    if (front.IsEmpty()) {
      buf::SplitFirst(in).Release();
      continue;
    }
    if (state_ == State::kData) {
      const auto have = static_cast<uint64_t>(front.Len());
      if (left_ >= have) {
        out.push_back(buf::SplitFirst(in));
        left_ -= have;
      } else {
        buf::MergeMulti(out, buf::SplitSize(in, static_cast<int32_t>(left_)));
        left_ = 0;
      }
      // Also true when the chunk ends exactly with its buffer; the CR is then awaited in the next
      // one.
      if (left_ == 0) state_ = State::kDataCR;
      continue;
    }
    const uint8_t c = front.Byte(0);
    front.Advance(1);
    switch (state_) {
      case State::kSize: {
        if (++line_ > kMaxSizeLine) return Fail("size line too long");
        const unsigned v = HexValue(c);
        if (v < 16) {
          if (++digits_ > kMaxDigits) return Fail("chunk too large");
          // "1a" gives 1, then 1 * 16 + 10 = 26. Reading a chunk's data brings left_ back to 0, so
          // the next size starts from nothing.
          left_ = left_ * 16 + v;
        } else if (digits_ == 0) {
          // Tested before the separators, so a line that starts with CR, ";" or a blank is refused
          // and not read as size 0, which would end the body.
          return Fail("no chunk size");
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else {
          return Fail("bad chunk size");
        }
        break;
      }
      case State::kExtension:
        if (++line_ > kMaxSizeLine) return Fail("size line too long");
        if (c == '\r') {
          state_ = State::kSizeLF;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
          return Fail("control byte in a chunk extension");
        }
        break;
      case State::kSizeLF:
        if (c != '\n') return Fail("size line without CR LF");
        line_ = 0;
        digits_ = 0;
        state_ = left_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kDataCR:
        if (c == '\n') return Fail("chunk without CR LF");
        if (c != '\r') return Fail("chunk longer than its size");
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (c != '\n') return Fail("chunk without CR LF");
        state_ = State::kSize;
        break;
      case State::kTrailer:
      case State::kTrailerLine:
        if (++trailers_ > kMaxHeadBytes) return Fail("trailer too large");
        if (c == '\r') {
          // A CR at the start of a line is the empty line that ends the body; after other bytes it
          // ends a trailer field, which is dropped.
          state_ = state_ == State::kTrailer ? State::kFinalLF : State::kTrailerLF;
        } else if (c == '\n') {
          return Fail("trailer line without CR LF");
        } else {
          state_ = State::kTrailerLine;
        }
        break;
      case State::kTrailerLF:
        if (c != '\n') return Fail("trailer line without CR LF");
        state_ = State::kTrailer;
        break;
      case State::kFinalLF:
        if (c != '\n') return Fail("last chunk without CR LF");
        state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  return Error();
}

void EncodeChunk(buf::MultiBuffer data, buf::MultiBuffer& out) {
  const int32_t n = data.Len();
  // An empty chunk would be written as size 0, which ends a chunked body, so empty data must add
  // nothing.
  if (n == 0) return;
  std::array<char, 16> size_line{};
  const int len =
      std::snprintf(size_line.data(), size_line.size(), "%x\r\n", static_cast<unsigned>(n));
  buf::MergeBytes(out, std::string_view(size_line.data(), static_cast<size_t>(len)));
  buf::MergeMulti(out, data);
  buf::MergeBytes(out, "\r\n");
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  value.remove_prefix(kScheme.size());
  if (value.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  decoded.reserve(value.size() / 4 * 3);
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < value.size(); i += 4) {
    const bool last = i + 4 == value.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = value[i + j];
      // Padding may stand only in the last two places of the last group. The shift puts zero bits
      // in its place, so the decoded bytes stay at bits 16, 8 and 0 of the group.
      if (c == '=' && last && j >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = sextet(c);
      if (v < 0 || pad > 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    decoded.push_back(static_cast<char>(group >> 16));
    if (pad < 2) decoded.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) decoded.push_back(static_cast<char>(group & 0xff));
  }
  // The first colon splits, so a password may hold colons but a user name cannot: "YTpiOmM="
  // decodes to "a:b:c" and gives "a" and "b:c".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

Result<net::Destination> ParseHost(std::string_view text, uint16_t default_port) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(newError("missing ']' in address"));
    const std::string_view after = text.substr(close + 1);
    host = text.substr(0, close + 1);  // an IP literal keeps its brackets
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(newError("bad text after ']' in address"));
      port = after.substr(1);
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // With a second colon outside brackets, the last group of a bare IPv6 address could be taken
    // for a port, so "::1" is refused while "[::1]:443" is split.
    if (text.find(':') != colon) return std::unexpected(newError("too many colons in address"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint16_t port_number = default_port;
  if (!port.empty()) {
    uint32_t v = 0;
    // The bound of five digits comes before the sum, so v stays at 99999 or less and cannot wrap
    // before the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
      return std::unexpected(newError("invalid port"));
    }
    for (char c : port) v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v == 0 || v > 65535) return std::unexpected(newError("invalid port"));
    port_number = static_cast<uint16_t>(v);
  }
  Result<net::Address> address = protocol::AddressFromDomainField(host);
  if (!address) return std::unexpected(address.error());
  return net::TCPDestination(*address, net::Port(port_number));
}

}  // namespace norrix::proxy::http
