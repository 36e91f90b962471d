#pragma once
// The portal: the public side of a reverse proxy, an outbound handler under its tag.
//
// Routing sends it two kinds of sessions. One whose target is the portal's domain is a bridge's
// connection: it becomes a multiplexing ClientWorker (the portal opens sessions toward the bridge)
// plus a control session on which a heartbeat reports every 2 seconds whether the connection is
// to be drained (once it has carried more than 256 sessions). Any other session is a user's: it
// is opened as a new session on the least-loaded bridge connection.
//
// Loops: a bridge connection's worker and heartbeat run on the loop of the session that carried
// it; user sessions join from any loop (the worker posts to its own). The picker's list is shared
// between loops under a mutex never held across a wait; a worker's draining flag is atomic.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/reverse/control.h"
#include "core/common/asio.h"
#include "core/common/mux/client.h"
#include "core/common/task/periodic.h"
#include "core/features/outbound/outbound.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::reverse {

using Duration = std::chrono::steady_clock::duration;

// One bridge connection seen from the portal.
class PortalWorker : public std::enable_shared_from_this<PortalWorker> {
 public:
  static constexpr Duration kHeartbeatInterval = std::chrono::seconds(2);
  // Sessions a connection carries in its life (the control session included) before it drains.
  static constexpr uint32_t kDrainAfter = 256;

  // Opens the control session on `client` and runs the first heartbeat; "unable to dispatch
  // control connection" when the worker refuses the session.
  static Awaitable<Result<std::shared_ptr<PortalWorker>>> New(
      std::shared_ptr<mux::ClientWorker> client, Duration interval = kHeartbeatInterval);

  // A worker without control session (tests of the picker set `draining` directly).
  explicit PortalWorker(std::shared_ptr<mux::ClientWorker> client, bool draining = false)
      : client_(std::move(client)), draining_(draining) {}

  // One heartbeat: ACTIVE with padding, or DRAIN once, after which the control session ends.
  // "client worker stopped" on a closed connection, "already disposed" after draining.
  Awaitable<Error> Heartbeat();

  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  const std::shared_ptr<mux::ClientWorker>& Client() const { return client_; }

 private:
  const std::shared_ptr<mux::ClientWorker> client_;
  std::unique_ptr<task::Periodic> control_;
  // The control session's ends, used by the heartbeat only: the uplink writer (toward the bridge)
  // and the downlink reader (nothing arrives on it).
  std::shared_ptr<transport::pipe::Writer> writer_;
  std::shared_ptr<transport::pipe::Reader> reader_;
  std::atomic<bool> draining_{false};
};

// Chooses the bridge connection for a user session: the least-loaded one that is not draining,
// else the least-loaded draining one that is still open.
class StaticMuxPicker final : public mux::WorkerPicker,
                              public std::enable_shared_from_this<StaticMuxPicker> {
 public:
  static constexpr Duration kCleanupInterval = std::chrono::seconds(30);
  // A connection with this many open sessions or more is never chosen.
  static constexpr size_t kMaxLoad = 9999;

  // A picker whose clean-up (closed connections leave the list) runs every `interval`.
  static std::shared_ptr<StaticMuxPicker> New(Duration interval = kCleanupInterval);
  ~StaticMuxPicker() override;

  // "empty worker list" when no bridge connection is known, "no mux client worker available"
  // when none can take a session.
  Result<std::shared_ptr<mux::ClientWorker>> PickAvailable() override;
  void AddWorker(std::shared_ptr<PortalWorker> worker);
  std::vector<std::shared_ptr<PortalWorker>> Workers() const;

 private:
  StaticMuxPicker() = default;
  Error Cleanup();

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PortalWorker>> workers_;
  std::unique_ptr<task::Periodic> cleanup_;
};

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  // "portal tag is empty" / "portal domain is empty" for an incomplete configuration.
  static Result<std::shared_ptr<Portal>> New(const PortalConfig& config,
                                             std::shared_ptr<features::outbound::Manager> ohm,
                                             Duration heartbeat = PortalWorker::kHeartbeatInterval);

  // Puts the portal's handler under its tag (replacing one that bore it).
  Error Start();
  // Removes the handler; bridge connections and their heartbeats go on.
  Error Close();

  // One session routed to the portal: a bridge's connection (target: the portal's domain, any
  // port) or a user's, sent to a bridge.
  Awaitable<Error> HandleConnection(session::Context ctx, transport::Link link);

  const std::string& Tag() const { return tag_; }
  const std::shared_ptr<StaticMuxPicker>& Picker() const { return picker_; }

 private:
  Portal(std::string tag, std::string domain, std::weak_ptr<features::outbound::Manager> ohm,
         Duration heartbeat);

  const std::string tag_;
  const std::string domain_;
  // Held weakly: the manager holds the portal's handler, which holds the portal.
  const std::weak_ptr<features::outbound::Manager> ohm_;
  const Duration heartbeat_;
  const std::shared_ptr<StaticMuxPicker> picker_;
  mux::ClientManager client_;
};

// The portal's outbound handler. Routed-only: never the default handler, never a balancer's pick
// (unrouted traffic must not be sent to the bridge's side).
class PortalOutbound final : public features::outbound::Handler,
                             public features::outbound::RoutedOnly {
 public:
  explicit PortalOutbound(std::shared_ptr<Portal> portal) : portal_(std::move(portal)) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  std::string Tag() const override { return portal_->Tag(); }
  // A failure is logged ("failed to process reverse connection") and interrupts the link.
  Awaitable<void> Dispatch(session::Context ctx, transport::Link link) override;

 private:
  const std::shared_ptr<Portal> portal_;
};

}  // namespace norrix::app::reverse
