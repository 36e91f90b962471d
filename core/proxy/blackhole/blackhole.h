#pragma once
// The discarding outbound: routing sends sessions here to block them. It never dials and never
// reads what the client sends; it may answer with a fixed response before breaking the session
// off.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/asio.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/proxy/blackhole/config.pb.h"
#include "core/proxy/proxy.h"

namespace norrix::proxy::blackhole {

inline constexpr errors::Component newError{"core/proxy/blackhole"};

using Config = ::norrix::core::proxy::blackhole::Config;

// The fixed answer of HTTPResponse: 97 bytes, lines ending in a bare line feed.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\n"
    "Connection: close\n"
    "Cache-Control: max-age=3600, public\n"
    "Content-Length: 0\n"
    "\n"
    "\n";

// What a session is answered with before it is broken off.
class ResponseConfig {
 public:
  virtual ~ResponseConfig() = default;
  // Hands the response to the writer and returns its length; the writer's error is not looked at.
  virtual Awaitable<int32_t> WriteTo(buf::Writer& writer) const = 0;
};

class NoneResponse final : public ResponseConfig {
 public:
  Awaitable<int32_t> WriteTo(buf::Writer& writer) const override;
};

class HTTPResponse final : public ResponseConfig {
 public:
  Awaitable<int32_t> WriteTo(buf::Writer& writer) const override;
};

// The response the configuration asks for: NoneResponse without one; the decoding error of the
// typed message unchanged; "unknown response type: " and the name for any other message type.
Result<std::shared_ptr<const ResponseConfig>> GetInternalResponse(const Config& config);

class Handler final : public proxy::Outbound {
 public:
  explicit Handler(std::shared_ptr<const ResponseConfig> response)
      : response_(std::move(response)) {}

  // Writes the response, waits 1 s when it wrote anything, then interrupts the downlink. Always
  // succeeds; the dialer is never used and the uplink never read.
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;

 private:
  std::shared_ptr<const ResponseConfig> response_;
};

// Registers the creator for norrix.core.proxy.blackhole.Config.
void Register();

}  // namespace norrix::proxy::blackhole
