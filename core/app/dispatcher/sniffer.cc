/*
 * Asks each protocol's sniffer in turn about a session's first bytes and narrows the list to those
 * still undecided. The caller repeats Sniff with a longer probe until it gets a result or the
 * unknown-content error, then can store the result in the context.
 */
#include "core/app/dispatcher/sniffer.h"

#include "core/common/protocol/bittorrent/bittorrent.h"
#include "core/common/protocol/http/sniff.h"
#include "core/common/protocol/tls/sniff.h"
#include "core/common/registry.h"

namespace norrix::app::dispatcher {

namespace {

template <typename Header>
Result<SniffResult> ToResult(Result<Header> header) {
  if (!header) return std::unexpected(header.error());
  return SniffResult(std::string(header->Protocol()), header->Domain());
}

// A type private to this file serves as the context key, so other code can reach the value only
// through the two functions below.
struct SniffingResultKey {
  std::shared_ptr<const SniffResult> result;
};

}  // namespace

Error SniffingTimeoutError() {
  // Created once and never freed, so every call returns the same error, as comparison by identity
  // needs.
  static const Error* err = new Error(newError("timeout on sniffing"));
  return *err;
}

Error UnknownContentError() {
  static const Error* err = new Error(newError("unknown content"));
  return *err;
}

Sniffer::Sniffer()
    : sniffers_{
          [](std::span<const uint8_t> p) { return ToResult(protocol::http::SniffHTTP(p)); },
          [](std::span<const uint8_t> p) { return ToResult(protocol::tls::SniffTLS(p)); },
          [](std::span<const uint8_t> p) {
            return ToResult(protocol::bittorrent::SniffBittorrent(p));
          },
      } {}

Result<SniffResult> Sniffer::Sniff(std::span<const uint8_t> probe) {
  std::vector<ProtocolSniffer> undecided;
  for (auto& sniff : sniffers_) {
    Result<SniffResult> r = sniff(probe);
    // An earlier sniffer wins, and the list stays as it was.
    if (r) return r;
    if (errors::Cause(r.error()) == common::NoDecisionError()) undecided.push_back(sniff);
  }
  if (undecided.empty()) return std::unexpected(UnknownContentError());
  // After a bare TLS record header, for example, TLS and BitTorrent remain, in their old order.
  sniffers_ = std::move(undecided);
  return std::unexpected(common::NoDecisionError());
}

session::Context ContextWithSniffingResult(const session::Context& ctx, SniffResult result) {
  return ctx.WithValue(SniffingResultKey{std::make_shared<const SniffResult>(std::move(result))});
}

std::shared_ptr<const SniffResult> SniffingResultFromContext(const session::Context& ctx) {
  const SniffingResultKey* key = ctx.Value<SniffingResultKey>();
  return key ? key->result : nullptr;
}

}  // namespace norrix::app::dispatcher
