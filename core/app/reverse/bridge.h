#pragma once
// The bridge: the side of a reverse proxy that cannot be reached (behind NAT, say) and dials out.
//
// Every 2 seconds its monitor makes sure it keeps a connection toward the portal: it dispatches a
// session toward its domain through the bridge's own dispatcher (routing sends it over an ordinary
// outbound to the portal's server) and runs a multiplexing ServerWorker on it, the roles reversed:
// the portal opens sessions, the bridge dispatches each one with its tag as inbound tag. A new
// connection is dialled when none is active or the active ones carry more than 16 sessions each
// on average. The session toward the internal domain is the control session: the portal reports
// there whether the connection is to be drained.
//
// The monitor alone touches the worker list (runs of a Periodic never overlap). A worker's state
// is written by its control task on the connection's loop and read by the monitor: atomic.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/app/reverse/control.h"
#include "core/common/asio.h"
#include "core/common/mux/server.h"
#include "core/common/task/periodic.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::reverse {

// One connection from the bridge to the portal. It is the dispatcher of its ServerWorker.
class BridgeWorker final : public features::routing::Dispatcher,
                           public std::enable_shared_from_this<BridgeWorker> {
 public:
  // Dials `domain` through `dispatcher` in a session whose inbound tag is `tag`, and serves the
  // connection on a loop of its own choosing. The dispatcher's error is returned unchanged.
  static Result<std::shared_ptr<BridgeWorker>> New(
      const std::string& domain, const std::string& tag,
      std::shared_ptr<features::routing::Dispatcher> dispatcher);
  // Serves `link` (the bridge's end of a connection to the portal) on `ex`, in `ctx`.
  static std::shared_ptr<BridgeWorker> Serve(
      session::Context ctx, std::string tag,
      std::shared_ptr<features::routing::Dispatcher> dispatcher, transport::Link link, Executor ex);

  BridgeWorker(std::string tag, std::shared_ptr<features::routing::Dispatcher> dispatcher);

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  // A session the portal opened: the control session, or one routed on this side under the
  // bridge's tag.
  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override;

  // Not drained by the portal and its connection still open.
  bool IsActive() const;
  // Sessions open on the connection.
  size_t Connections() const;
  Control::State State() const { return state_.load(std::memory_order_acquire); }

 private:
  Awaitable<void> HandleControl(std::shared_ptr<transport::pipe::Reader> reader,
                                std::shared_ptr<transport::pipe::Writer> silent);

  const std::string tag_;
  const std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  std::atomic<Control::State> state_{Control::ACTIVE};
  // The ServerWorker holds this object as its dispatcher and lives while its tasks run.
  std::weak_ptr<mux::ServerWorker> worker_;
};

class Bridge {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kMonitorInterval = std::chrono::seconds(2);
  // Average sessions per active connection above which another connection is dialled.
  static constexpr size_t kMaxAverageLoad = 16;

  // "bridge tag is empty" / "bridge domain is empty" for an incomplete configuration.
  static Result<std::unique_ptr<Bridge>> New(
      const BridgeConfig& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
      Duration interval = kMonitorInterval);
  ~Bridge();

  // Starts the monitor; its first pass runs now. Connections already open are never closed here:
  // they serve their sessions until those end.
  Error Start();
  Error Close();

  // One monitor pass now (tests; the monitor runs them every interval).
  void RunMonitorPass() { MonitorPass(*state_); }
  // The workers the last pass kept or made (tests).
  std::vector<std::shared_ptr<BridgeWorker>> Workers() const;

 private:
  struct State;
  Bridge(std::shared_ptr<State> state, Duration interval);
  static Error MonitorPass(State& s);

  std::shared_ptr<State> state_;
  task::Periodic monitor_;
};

}  // namespace norrix::app::reverse
