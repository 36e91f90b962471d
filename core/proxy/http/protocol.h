#pragma once
// The HTTP/1.1 wire of the HTTP proxy inbound: message heads parsed from bytes (requests from
// clients, responses from upstream), the chunked transfer coding, Basic proxy credentials, the
// proxy's host texts and the fixed answers. Plain functions over bytes: no socket, no wait.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/buf/multi_buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/protocol/http/headers.h"

namespace norrix::proxy::http {

// What a peer may send before a message's body: the start line and the header fields together
// (with the empty line that ends them), the start line alone, and the number of fields.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxStartLine = 8 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;

// The fixed answers the proxy writes itself.
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kAuthenticationRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nProxy-Connection: close\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";

// How a message's body is delimited.
enum class Framing : uint8_t {
  kNone,     // no body
  kLength,   // exactly `length` bytes
  kChunked,  // the chunked transfer coding
  kToEnd,    // until the sender ends the stream (responses only)
};

struct Request {
  std::string method;
  std::string target;  // as the client sent it
  unsigned version = 11;
  // The scheme of an absolute URL, lower-cased; empty for any other target.
  std::string scheme;
  // The host of an absolute URL or the authority of a CONNECT (host and port as sent); empty for
  // any other target.
  std::string url_host;
  // What an absolute or origin-form target asks for, as forwarded: the path and the query ("/"
  // when the path is empty). Empty for CONNECT.
  std::string path_query;
  // The header fields, less the body's framing (Content-Length, Transfer-Encoding).
  protocol::http::Header header;
  Framing framing = Framing::kNone;
  uint64_t length = 0;

  // The request's host: the URL's host when the target names one, else the Host field.
  std::string Host() const;
  // The URL as text, without user information: "scheme://host/path?query" for an absolute URL,
  // "//" and the authority for a CONNECT, the target as sent otherwise.
  std::string URL() const;
};

struct Response {
  unsigned version = 11;
  unsigned status = 0;
  std::string reason;
  // The header fields, less the body's framing.
  protocol::http::Header header;
  Framing framing = Framing::kNone;
  uint64_t length = 0;
  // The Content-Length the upstream sent, which a response without body (to HEAD, a 304) also
  // carries.
  std::optional<uint64_t> content_length;

  // Whether the client can tell where the body ends without the connection's end.
  bool LengthKnown() const { return framing == Framing::kNone || framing == Framing::kLength; }
};

// A parsed head and the number of bytes it took (the empty line included); what follows is the
// body or the next message.
template <typename Message>
struct Parsed {
  Message message;
  size_t head_size = 0;
};

// The offset just behind the empty line that ends a head in `bytes`, searching from `from` (a
// position already searched, so that a head arriving in pieces is scanned once); none while the
// head is incomplete.
std::optional<size_t> FindHeadEnd(std::span<const uint8_t> bytes, size_t from = 0);

// Parses the request head at the start of `bytes`: none while it is incomplete and within
// kMaxHeadBytes; an error for a malformed or oversized head, a version other than 1.0 and 1.1, a
// target that is no URL, a body framed both by Content-Length and Transfer-Encoding (or by a
// transfer coding other than chunked last).
Result<std::optional<Parsed<Request>>> ParseRequest(std::span<const uint8_t> bytes);

// Parses the head of the response to a request of `method` (so that the response to HEAD has no
// body); `limit` bounds the head. None while incomplete and within the limit.
Result<std::optional<Parsed<Response>>> ParseResponse(std::span<const uint8_t> bytes,
                                                      std::string_view method,
                                                      size_t limit = 4 * kMaxHeadBytes);

// The request head as forwarded upstream: the origin-form request line, Host, User-Agent when the
// client sent one, the body's framing, the other fields, the empty line.
std::string RequestHead(const Request& request);
// The response head for the client: the upstream's status line, the fields, the body's framing,
// "Connection: close" when `close`, the empty line.
std::string ResponseHead(const Response& response, bool close);

// The chunked transfer coding, decoded a piece at a time as bytes arrive. Chunk extensions and
// trailer fields are read and dropped; every line is bounded.
class ChunkedDecoder {
 public:
  // Takes bytes from the front of `in` up to the end of the body; the data goes to the end of
  // `out` (buffers moved or split off, not copied byte by byte). What follows the body stays in
  // `in`. An error for a malformed coding; after the error nothing more may be decoded.
  Error Decode(buf::MultiBuffer& in, buf::MultiBuffer& out);
  // The last chunk and the trailer section have been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State : uint8_t {
    kSize,         // hex digits of a chunk size
    kExtension,    // after the size, up to the line's CR
    kSizeLF,       // the LF that ends a size line
    kData,         // `left_` data bytes
    kDataCR,       // the CR behind a chunk's data
    kDataLF,       // its LF
    kTrailer,      // the start of a trailer line (or of the final empty line)
    kTrailerLine,  // inside a trailer line, up to its CR
    kTrailerLF,    // the LF of a trailer line
    kFinalLF,      // the LF of the final empty line
    kDone,
    kFailed,
  };
  Error Fail(std::string_view why);

  State state_ = State::kSize;
  uint64_t left_ = 0;    // chunk size being read, then data bytes still to come
  size_t digits_ = 0;    // hex digits of the size line
  size_t line_ = 0;      // bytes of the current size or trailer line
  size_t trailers_ = 0;  // bytes of the whole trailer section
};

// One chunk holding all of `data` (moved): the size line, the data and CR LF; nothing for no data.
void EncodeChunk(buf::MultiBuffer data, buf::MultiBuffer& out);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The user name and password of a "Basic " credential (exactly this scheme word and one space,
// then standard Base64 with padding, decoding to "user:password"; the password may hold ":").
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);

// The TCP destination a host text names: "host", "host:port", "[v6]" or "[v6]:port"; no port (or
// an empty one) gives `default_port`. The port is a decimal number from 1 to 65535; the host an IP
// literal or a name of letters, digits, "-", "." and "_".
Result<net::Destination> ParseHost(std::string_view text, uint16_t default_port);

}  // namespace norrix::proxy::http
