#pragma once
// The per-destination UDP dispatcher: single datagrams from one client become routed sessions,
// one per destination. The first datagram for a destination opens a session through the routing
// dispatcher; later ones are written into it; whatever comes back is handed to a callback
// datagram by datagram. A session ends after a few seconds without a reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/common/signal/timer.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/link.h"

namespace norrix::transport::internet::udp {

// Called once for each datagram that comes back, in the session's reply task; the callee owns the
// buffer.
using ResponseCallback = std::function<void(const session::Context& ctx, buf::Buffer payload)>;

// How long a session lives without a reply.
inline constexpr std::chrono::seconds kSessionIdleTimeout{4};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Use NewDispatcher; public only for make_shared.
  Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
             std::chrono::steady_clock::duration idle_timeout);

  // Sends one datagram toward the destination, opening its session when there is none. Failures
  // are logged; the buffer belongs to the dispatcher from the call on.
  Awaitable<void> Dispatch(session::Context ctx, net::Destination dest, buf::Buffer payload);

  // Ends and forgets the session of the destination, if any.
  void RemoveRay(const net::Destination& dest);

  // The number of open sessions.
  size_t SessionCount() const;

 private:
  struct Session;

  // Finds or opens the session of the destination; null when opening failed.
  std::shared_ptr<Session> GetSession(const session::Context& ctx, const net::Destination& dest,
                                      const Executor& ex);
  // Removes the entry of the destination when it still is `only` (any entry when null).
  void Remove(const net::Destination& dest, const Session* only);
  static Awaitable<void> ReplyLoop(std::shared_ptr<Dispatcher> self,
                                   std::shared_ptr<Session> session);

  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  ResponseCallback callback_;
  std::chrono::steady_clock::duration idle_timeout_;
  mutable std::shared_mutex mu_;
  std::unordered_map<net::Destination, std::shared_ptr<Session>> conns_;
};

// A dispatcher over the routing dispatcher. `idle_timeout` is the reply inactivity after which a
// session ends.
std::shared_ptr<Dispatcher> NewDispatcher(
    std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
    std::chrono::steady_clock::duration idle_timeout = kSessionIdleTimeout);

}  // namespace norrix::transport::internet::udp
