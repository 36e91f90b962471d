#pragma once
// The WebSocket transport ("websocket"): a stream connection carried inside one WebSocket
// connection (binary messages, "ws", or "wss" when the stream settings carry TLS), so that proxy
// traffic passes ordinary HTTP reverse proxies. The WebSocket protocol itself is Beast's.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/websocket/config.pb.h"

namespace norrix::transport::internet::websocket {

inline constexpr errors::Component newError{"core/transport/internet/websocket"};

using Config = ::norrix::core::transport::internet::websocket::Config;

// "/" for an empty path, the path itself when it begins with "/", else "/" and the path. Client
// and server use the same rule.
std::string GetNormalizedPath(const Config& config);

// The URL a client opens: "ws://" or "wss://", the host part (the address alone on the scheme's
// own port, 80 or 443, else address and port; IPv6 in brackets) and the normalized path.
std::string DialURL(const net::Destination& dest, bool tls, const Config& config);

// Registers the settings creator, the dial function and the listen function under "websocket".
void Register();

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings);
Result<ListenerPtr> ListenWS(session::Context ctx, net::Address address, net::Port port,
                             StreamSettings settings, ConnHandler handler);

// The most bytes a request head (request line and headers) may take.
inline constexpr size_t kMaxRequestHead = 8192;

// One HTTP/1.1 request head as the server reads it before the upgrade.
struct RequestHead {
  std::string method;
  // The request target as sent, and its path: the target without the query, percent-decoded.
  std::string target;
  std::string path;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  // Header fields in their order of arrival (names as sent).
  std::vector<std::pair<std::string, std::string>> fields;
  // How many of the given bytes the head took; what follows belongs to the WebSocket stream.
  size_t consumed = 0;
  // The first value of a header (names compared without letter case), or "".
  std::string Get(std::string_view name) const;
};

// What ParseRequestHead found in the bytes read so far.
struct ParsedHead {
  // The head is complete.
  std::optional<RequestHead> head;
  // Why the bytes can never make a valid head (malformed, a body announced, more than
  // kMaxRequestHead bytes); none while more bytes may still complete it.
  Error error;
  // HTTP status to answer an error with (400, or 431 when the head is too large).
  int status = 0;
};

// Parses a request head from the start of `bytes`: pure, bounded by kMaxRequestHead, never
// reads past the head. A fuzzing target.
ParsedHead ParseRequestHead(std::span<const uint8_t> bytes);

}  // namespace norrix::transport::internet::websocket
