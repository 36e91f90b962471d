#pragma once
// The values every stage of a session shares through its context: the session ID, where the
// session came from (Inbound) and where it goes (Outbound).
//
// Inbound and Outbound are held by reference: a later stage that changes the record (an inbound
// proxy setting the authenticated user) is seen by every stage that reads it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"

namespace norrix::protocol {
struct MemoryUser;
}

namespace norrix::session {

// A session identifier; 0 means "no session".
using ID = uint32_t;

struct Inbound {
  // The client's address, port and network.
  net::Destination source;
  // Where the inbound handler received the session (TCP for streams, UDP for datagrams).
  net::Destination gateway;
  // The inbound handler's tag.
  std::string tag;
  // The authenticated user; null until an inbound proxy identifies one.
  std::shared_ptr<const protocol::MemoryUser> user;
};

struct Outbound {
  // Where the session is to go.
  net::Destination target;
  // The local address to send from; no address for the default.
  net::Address gateway;
  std::vector<net::Address> resolved_ips;
};

// A new, non-zero session ID from the process-wide pseudo-random generator.
ID NewID();

Context ContextWithID(const Context& ctx, ID id);
// The ID the context holds, or 0.
ID IDFromContext(const Context& ctx);

Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> inbound);
// The Inbound record, or null.
std::shared_ptr<Inbound> InboundFromContext(const Context& ctx);

Context ContextWithOutbound(const Context& ctx, std::shared_ptr<Outbound> outbound);
// The Outbound record, or null.
std::shared_ptr<Outbound> OutboundFromContext(const Context& ctx);

// The event loop the session's tasks run on: the inbound connection's executor. Stages that start
// tasks of their own for the session (the dispatcher, for its outbound side) start them there, so
// that both halves of a session run on one loop and hand data over without waking another thread.
Context ContextWithExecutor(const Context& ctx, Executor ex);
// The session's loop, or null when the context names none.
const Executor* ExecutorFromContext(const Context& ctx);

// The session ID to pass to errors::WriteToLog so that the logged line starts with "[id] " (0,
// no prefix, when the context holds none).
inline ID ExportIDToError(const Context& ctx) { return IDFromContext(ctx); }

}  // namespace norrix::session
