#pragma once
// Sniffing: learning the application protocol (and, for HTTP and TLS, the host name) of a session
// from its first bytes, and carrying what was learnt in the session context.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::app::dispatcher {

inline constexpr errors::Component newError{"core/app/dispatcher"};

// What sniffing learnt about a session.
class SniffResult {
 public:
  SniffResult(std::string protocol, std::string domain)
      : protocol_(std::move(protocol)), domain_(std::move(domain)) {}
  // "http1", "tls" or "bittorrent".
  const std::string& Protocol() const { return protocol_; }
  // The host name the client asked for; empty for BitTorrent.
  const std::string& Domain() const { return domain_; }

 private:
  std::string protocol_;
  std::string domain_;
};

// Shared errors ("timeout on sniffing", "unknown content"; Info), compared by identity.
Error SniffingTimeoutError();
Error UnknownContentError();

// One protocol's sniffer: a result, the shared no-decision error while more bytes could still
// decide, or any other error once the bytes cannot be that protocol.
using ProtocolSniffer = std::function<Result<SniffResult>(std::span<const uint8_t> probe)>;

// The sniffers still in play for one session: HTTP, TLS and BitTorrent, in that order. A sniffer
// that rules itself out is not asked again.
class Sniffer {
 public:
  Sniffer();

  // The first result any sniffer gives; the no-decision error while some sniffer is undecided;
  // UnknownContentError() once none is left.
  Result<SniffResult> Sniff(std::span<const uint8_t> probe);

 private:
  std::vector<ProtocolSniffer> sniffers_;
};

// A child context carrying the result, and the result a context carries (null when none). The
// router's protocol condition reads it.
session::Context ContextWithSniffingResult(const session::Context& ctx, SniffResult result);
std::shared_ptr<const SniffResult> SniffingResultFromContext(const session::Context& ctx);

}  // namespace norrix::app::dispatcher
