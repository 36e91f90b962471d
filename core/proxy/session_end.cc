/*
 * Passes a session's end through the context as a weak pointer wrapped in a private type, and
 * hands it to one taker.
 */
#include "core/proxy/session_end.h"

namespace norrix::proxy {
namespace {

struct OfferedSessionEnd {
  std::weak_ptr<SessionEnd> end;
};

}  // namespace

session::Context OfferSessionEnd(const session::Context& ctx,
                                 const std::shared_ptr<SessionEnd>& end) {
  return ctx.WithValue(OfferedSessionEnd{end});
}

std::shared_ptr<SessionEnd> TakeSessionEnd(const session::Context& ctx) {
  const OfferedSessionEnd* offered = ctx.Value<OfferedSessionEnd>();
  if (offered == nullptr) return nullptr;
  std::shared_ptr<SessionEnd> end = offered->end.lock();
  // The exchange lets one of several concurrent callers win; the others see true and get nullptr.
  if (!end || end->taken_.exchange(true)) return nullptr;
  return end;
}

}  // namespace norrix::proxy
