#pragma once
// Handing the end of a session to the relay that carries it.
//
// The owner of a session (the inbound worker for an accepted connection, the outbound handler for
// a routed link) waits for its proxy's Process and then ends the session: it logs, cancels,
// closes. When the proxy's session ends with a relay that runs without a coroutine, that wait
// would be all that is left above an idle relay. So the owner offers its end in the context it
// passes (OfferSessionEnd). A proxy that takes it (TakeSessionEnd) returns none at once and calls
// End exactly once, later, with what its Process would have returned; the owner, finding its end
// taken, leaves without ending the session itself.

#include <atomic>
#include <memory>

#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::proxy {

class SessionEnd {
 public:
  virtual ~SessionEnd() = default;
  // What the owner does once the proxy is done: `err` as Process would have returned it.
  virtual void End(Error err) = 0;
  // Whether a proxy has taken the end: its owner then leaves it to the proxy.
  bool Taken() const { return taken_.load(); }

 private:
  friend std::shared_ptr<SessionEnd> TakeSessionEnd(const session::Context& ctx);
  std::atomic<bool> taken_{false};
};

// The context for the proxy, offering `end`. The context holds it weakly: the owner keeps it
// until it is taken, and the proxy that takes it from then on.
session::Context OfferSessionEnd(const session::Context& ctx,
                                 const std::shared_ptr<SessionEnd>& end);
// The end offered by the nearest owner in `ctx`, once: nullptr when none is offered, or when it
// has been taken or has gone.
std::shared_ptr<SessionEnd> TakeSessionEnd(const session::Context& ctx);

}  // namespace norrix::proxy
