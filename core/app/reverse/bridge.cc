/*
 * Keeps outgoing connections open and answers the sessions that arrive on them. A monitor pass
 * drops workers that are drained or closed, then dials at most one more if none is left or the
 * rest are too loaded. A worker gives itself to a mux::ServerWorker as dispatcher, so incoming
 * sessions reach its Dispatch, which starts the control task or forwards them under the tag. The
 * control task stores the reported state, and the next pass reads it through IsActive.
 */
#include "core/app/reverse/bridge.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "core/common/common.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"

namespace norrix::app::reverse {

namespace pipe = transport::pipe;

// ---- BridgeWorker ----

BridgeWorker::BridgeWorker(std::string tag,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher)
    : tag_(std::move(tag)), dispatcher_(std::move(dispatcher)) {}

Result<std::shared_ptr<BridgeWorker>> BridgeWorker::New(
    const std::string& domain, const std::string& tag,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // Connections are spread over the loops; each one's sessions are routed on its own loop.
  Executor ex = task::DefaultLoops().Next();
  auto inbound = std::make_shared<session::Inbound>();
  inbound->tag = tag;
  session::Context ctx = session::ContextWithExecutor(
      session::ContextWithInbound(session::Context(), std::move(inbound)), ex);
  // Port 0 is enough, because the portal recognises this connection by its domain alone.
  Result<transport::Link> link =
      dispatcher->Dispatch(ctx, net::TCPDestination(net::DomainAddress(domain), net::Port(0)));
  if (!link) return std::unexpected(link.error());
  return Serve(std::move(ctx), tag, std::move(dispatcher), std::move(*link), std::move(ex));
}

std::shared_ptr<BridgeWorker> BridgeWorker::Serve(
    session::Context ctx, std::string tag,
    std::shared_ptr<features::routing::Dispatcher> dispatcher, transport::Link link, Executor ex) {
  // The worker must exist first, since ServerWorker::Start takes it as the dispatcher for incoming
  // sessions. It keeps only a weak pointer in return, so the two do not hold each other alive.
  auto w = std::make_shared<BridgeWorker>(std::move(tag), std::move(dispatcher));
  // Set before the worker is shared with anyone that reads it (the monitor, tests).
  w->worker_ = mux::ServerWorker::Start(std::move(ctx), w, std::move(link), std::move(ex));
  return w;
}

bool BridgeWorker::IsActive() const {
  if (State() != Control::ACTIVE) return false;
  std::shared_ptr<mux::ServerWorker> w = worker_.lock();
  return w && !w->Closed();
}

size_t BridgeWorker::Connections() const {
  std::shared_ptr<mux::ServerWorker> w = worker_.lock();
  return w ? w->ActiveConnections() : 0;
}

Result<transport::Link> BridgeWorker::Dispatch(session::Context ctx, const net::Destination& dest) {
  if (IsInternalDomain(dest)) {
    // The bridge sends nothing on the control session; its answer side ends when the control
    // task does, so the session leaves the connection then.
    auto [silent_reader, silent_writer] = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
    // The ends are crossed: what is written to control_writer is read by HandleControl, and
    // silent_reader yields nothing until the task closes silent_writer.
    auto [control_reader, control_writer] = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
    const Executor* own = session::ExecutorFromContext(ctx);
    // The coroutine uses this object's members, so the completion handler holds a reference that
    // keeps the worker alive until the task has ended.
    asio::co_spawn(own ? *own : HereOrAnyLoop(), HandleControl(control_reader, silent_writer),
                   [self = shared_from_this()](std::exception_ptr e) {
                     if (e) errors::WriteToLog(newError("control task failed").AtError());
                   });
    return transport::Link{silent_reader, control_writer};
  }
  auto inbound = std::make_shared<session::Inbound>();
  inbound->tag = tag_;
  return dispatcher_->Dispatch(session::ContextWithInbound(ctx, std::move(inbound)), dest);
}

Awaitable<void> BridgeWorker::HandleControl(std::shared_ptr<pipe::Reader> reader,
                                            std::shared_ptr<pipe::Writer> silent) {
  for (;;) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) break;
    // One message per buffer: the portal sends each in a packet of its own.
    for (const buf::Buffer& b : *mb) {
      Control msg;
      const std::span<const uint8_t> bytes = b.Bytes();
      if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        if (log::Enabled(log::Severity::kInfo)) {
          errors::WriteToLog(
              newError("failed to parse proto message")
                  .Base(newError("not a Control message: ", bytes.size(), " bytes")));
        }
        // Leaves the inner loop only: the rest of this batch is skipped and the state stays as it
        // was, but the buffers are still released and reading goes on.
        break;
      }
      // DRAIN makes IsActive false, so the next monitor pass takes the worker off the list.
      if (msg.state() != State()) state_.store(msg.state(), std::memory_order_release);
    }
    buf::ReleaseMulti(*mb);
  }
  common::Close(silent);
}

// ---- Bridge ----

struct Bridge::State {
  std::string tag;
  std::string domain;
  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  mutable std::mutex mu;  // the monitor is the only writer; tests read the list
  std::vector<std::shared_ptr<BridgeWorker>> workers;
};

Result<std::unique_ptr<Bridge>> Bridge::New(
    const BridgeConfig& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
    Duration interval) {
  if (config.tag().empty()) return std::unexpected(newError("bridge tag is empty").AtInfo());
  if (config.domain().empty()) return std::unexpected(newError("bridge domain is empty").AtInfo());
  auto state = std::make_shared<State>();
  state->tag = config.tag();
  state->domain = config.domain();
  state->dispatcher = std::move(dispatcher);
  return std::unique_ptr<Bridge>(new Bridge(std::move(state), interval));
}

// The closure holds the state weakly, so a pass that starts after the bridge is gone ends with an
// error instead of touching freed memory. The capture reads state_, which must therefore stay
// declared before monitor_.
Bridge::Bridge(std::shared_ptr<State> state, Duration interval)
    : state_(std::move(state)),
      monitor_(HereOrAnyLoop(), interval, [weak = std::weak_ptr<State>(state_)]() -> Error {
        std::shared_ptr<State> s = weak.lock();
        return s ? MonitorPass(*s) : newError("bridge closed");
      }) {}

Bridge::~Bridge() { monitor_.Close(); }

Error Bridge::Start() { return monitor_.Start(); }

Error Bridge::Close() { return monitor_.Close(); }

std::vector<std::shared_ptr<BridgeWorker>> Bridge::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

Error Bridge::MonitorPass(State& s) {
  size_t active = 0;
  size_t sessions = 0;
  {
    std::lock_guard lock(s.mu);
    // Dropped workers are not closed: their connections serve what they carry until it ends.
    std::erase_if(s.workers, [](const std::shared_ptr<BridgeWorker>& w) { return !w->IsActive(); });
    active = s.workers.size();
    for (const auto& w : s.workers) sessions += w->Connections();
  }
  // Integer division rounds down: 2 workers with 33 sessions give 16 and no dial, while 34
  // sessions give 17 and one more is dialled. Testing for zero first keeps the division valid.
  if (active != 0 && sessions / active <= kMaxAverageLoad) return {};
  // Dialled with the mutex free, so that Workers() does not wait for it. The list cannot change in
  // between, as only a monitor pass writes it.
  Result<std::shared_ptr<BridgeWorker>> w = BridgeWorker::New(s.domain, s.tag, s.dispatcher);
  if (!w) {
    errors::WriteToLog(newError("failed to create bridge worker").AtWarning().Base(w.error()));
    // A failed dial still counts as a successful pass: it is logged, and the next pass tries
    // again.
    return {};
  }
  std::lock_guard lock(s.mu);
  s.workers.push_back(std::move(*w));
  return {};
}

}  // namespace norrix::app::reverse
