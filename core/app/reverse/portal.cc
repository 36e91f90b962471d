/*
 * Sorts the sessions routed to the portal's handler by their target. One for the portal's domain
 * becomes a ClientWorker wrapped in a PortalWorker, which joins the picker once its control
 * session is open. Any other goes to the ClientManager, which is built on the same picker and so
 * reaches those connections. A heartbeat compares the connection's session count with the limit
 * and, once past it, marks the worker as draining, sends a last message and closes the control
 * session.
 */
#include "core/app/reverse/portal.h"

#include <algorithm>
#include <utility>

#include "core/common/common.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"

namespace norrix::app::reverse {

namespace pipe = transport::pipe;

// ---- PortalWorker ----

Awaitable<Result<std::shared_ptr<PortalWorker>>> PortalWorker::New(
    std::shared_ptr<mux::ClientWorker> client, Duration interval) {
  auto w = std::make_shared<PortalWorker>(std::move(client));
  // The up pipe carries heartbeats toward the bridge and the down pipe its answers. The client
  // worker gets one end of each, and this object keeps the other two.
  auto [up_reader, up_writer] = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});
  auto [down_reader, down_writer] = pipe::New({pipe::WithSizeLimit(kControlPipeLimit)});

  // Sent as packets, so that every message arrives as one buffer.
  auto outbound = std::make_shared<session::Outbound>();
  outbound->target =
      net::UDPDestination(net::DomainAddress(std::string(kReverseInternalDomain)), net::Port(0));
  session::Context ctx = session::ContextWithOutbound(session::Context(), std::move(outbound));
  if (!w->client_->Dispatch(std::move(ctx), transport::Link{up_reader, down_writer})) {
    co_return std::unexpected(newError("unable to dispatch control connection").AtInfo());
  }
  // Both ends must be in place before the first heartbeat, which takes a null writer_ to mean that
  // the control session is already over.
  w->writer_ = std::move(up_writer);
  w->reader_ = std::move(down_reader);
  w->control_ = std::make_unique<task::Periodic>(
      w->client_->executor(), interval,
      [weak = std::weak_ptr<PortalWorker>(w)]() -> Awaitable<Error> {
        // The worker owns control_, which owns this closure, so a strong capture would keep both
        // alive for good. The pointer locked here holds the worker while the heartbeat waits on
        // its write.
        std::shared_ptr<PortalWorker> self = weak.lock();
        if (!self) co_return newError("portal worker gone");
        co_return co_await self->Heartbeat();
      });
  // Its failure only stops the heartbeat (a connection that ended at once, say).
  (void)co_await w->control_->StartAsync();
  co_return w;
}

Awaitable<Error> PortalWorker::Heartbeat() {
  if (client_->Closed()) co_return newError("client worker stopped").AtInfo();
  if (Draining() || !writer_) co_return newError("already disposed").AtInfo();

  Control msg;
  FillInRandom(msg);
  // The control session counts too: at a total of 256 the connection is still reported ACTIVE, and
  // at 257, which is 256 user sessions and the control session, it drains.
  const bool drain = client_->TotalConnections() > kDrainAfter;
  if (drain) {
    // Set before the write below can suspend, so that the picker, which may run on another loop,
    // already prefers other connections while DRAIN is on its way.
    draining_.store(true, std::memory_order_release);
    msg.set_state(Control::DRAIN);
  }
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, EncodeControl(msg));
  Error err = co_await writer_->WriteMultiBuffer(std::move(mb));
  // Done even if the write failed, since draining_ is already set and no later heartbeat would get
  // this far. The write's error is still returned.
  if (drain) {
    // The bridge dials a replacement; this connection serves what it carries and then ends.
    common::Close(writer_);
    writer_.reset();
    pipe::CloseError(reader_);
  }
  co_return err;
}

// ---- StaticMuxPicker ----

std::shared_ptr<StaticMuxPicker> StaticMuxPicker::New(Duration interval) {
  auto p = std::shared_ptr<StaticMuxPicker>(new StaticMuxPicker());
  p->cleanup_ = std::make_unique<task::Periodic>(
      HereOrAnyLoop(), interval, [weak = std::weak_ptr<StaticMuxPicker>(p)]() -> Error {
        std::shared_ptr<StaticMuxPicker> self = weak.lock();
        return self ? self->Cleanup() : newError("picker gone");
      });
  (void)p->cleanup_->Start();
  return p;
}

StaticMuxPicker::~StaticMuxPicker() = default;

Result<std::shared_ptr<mux::ClientWorker>> StaticMuxPicker::PickAvailable() {
  std::lock_guard lock(mu_);
  if (workers_.empty()) return std::unexpected(newError("empty worker list").AtInfo());
  // The least-loaded among the workers that pass `eligible`; the earlier one wins a tie.
  auto least = [this](auto eligible) -> std::shared_ptr<mux::ClientWorker> {
    std::shared_ptr<mux::ClientWorker> chosen;
    size_t bound = kMaxLoad;
    // With loads 5, 3 and 3 the bound falls from 9999 to 5 and then to 3, and the second worker is
    // kept.
    for (const auto& w : workers_) {
      if (!eligible(*w)) continue;
      const size_t load = w->Client()->ActiveConnections();
      if (load < bound) {
        bound = load;
        chosen = w->Client();
      }
    }
    return chosen;
  };
  // A closed connection carries no session and would always win, only to refuse the session.
  std::shared_ptr<mux::ClientWorker> chosen =
      least([](const PortalWorker& w) { return !w.Draining() && !w.Client()->Closed(); });
  // Draining connections become eligible only in this second round, so a user session can still be
  // carried when no other connection has room.
  if (!chosen) chosen = least([](const PortalWorker& w) { return !w.Client()->IsFull(); });
  if (!chosen) return std::unexpected(newError("no mux client worker available").AtInfo());
  return chosen;
}

// The list is what keeps a worker alive, and its heartbeat with it, because the heartbeat's
// closure refers to it only weakly.
void StaticMuxPicker::AddWorker(std::shared_ptr<PortalWorker> worker) {
  std::lock_guard lock(mu_);
  workers_.push_back(std::move(worker));
}

std::vector<std::shared_ptr<PortalWorker>> StaticMuxPicker::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

// Draining workers stay listed until their connection closes, as PickAvailable may still fall back
// on them.
Error StaticMuxPicker::Cleanup() {
  std::lock_guard lock(mu_);
  std::erase_if(workers_,
                [](const std::shared_ptr<PortalWorker>& w) { return w->Client()->Closed(); });
  return {};
}

// ---- Portal ----

Portal::Portal(std::string tag, std::string domain, std::weak_ptr<features::outbound::Manager> ohm,
               Duration heartbeat)
    : tag_(std::move(tag)),
      domain_(std::move(domain)),
      ohm_(std::move(ohm)),
      heartbeat_(heartbeat),
      picker_(StaticMuxPicker::New()),
      client_(picker_) {}

Result<std::shared_ptr<Portal>> Portal::New(const PortalConfig& config,
                                            std::shared_ptr<features::outbound::Manager> ohm,
                                            Duration heartbeat) {
  if (config.tag().empty()) return std::unexpected(newError("portal tag is empty").AtInfo());
  if (config.domain().empty()) return std::unexpected(newError("portal domain is empty").AtInfo());
  return std::shared_ptr<Portal>(
      new Portal(config.tag(), config.domain(), std::move(ohm), heartbeat));
}

Error Portal::Start() {
  std::shared_ptr<features::outbound::Manager> ohm = ohm_.lock();
  if (!ohm) return newError("no outbound handler manager for portal ", tag_).AtError();
  return ohm->AddHandler(session::Context(), std::make_shared<PortalOutbound>(shared_from_this()));
}

Error Portal::Close() {
  std::shared_ptr<features::outbound::Manager> ohm = ohm_.lock();
  // With the manager gone there is no registration left to remove, so this counts as success.
  if (!ohm) return {};
  return ohm->RemoveHandler(session::Context(), tag_);
}

Awaitable<Error> Portal::HandleConnection(session::Context ctx, transport::Link link) {
  std::shared_ptr<session::Outbound> outbound = session::OutboundFromContext(ctx);
  if (!outbound) co_return newError("outbound metadata not found").AtError();
  const net::Address& target = outbound->target.address;
  if (target.Family() != net::AddressFamily::kDomain || target.Domain() != domain_) {
    co_return client_.Dispatch(std::move(ctx), std::move(link));
  }
  // A bridge's connection: from now on the link belongs to the worker.
  std::shared_ptr<mux::ClientWorker> client = mux::ClientWorker::Start(
      std::move(link), mux::ClientStrategy{}, co_await asio::this_coro::executor);
  // Waits for the control session and the first heartbeat before the worker is listed, so no user
  // session can be put on the connection ahead of the control session.
  Result<std::shared_ptr<PortalWorker>> worker = co_await PortalWorker::New(client, heartbeat_);
  if (!worker) {
    client->Close();
    co_return newError("failed to create portal worker").AtInfo().Base(worker.error());
  }
  picker_->AddWorker(std::move(*worker));
  // Returns while the connection is still in use: the client worker goes on serving the link after
  // this session's handler has finished.
  co_return Error{};
}

// ---- PortalOutbound ----

Awaitable<void> PortalOutbound::Dispatch(session::Context ctx, transport::Link link) {
  // Both arguments are passed as copies, because the failure path below still needs the context
  // for the log and the link's two ends to interrupt them.
  Error err = co_await portal_->HandleConnection(ctx, link);
  if (!err) co_return;
  errors::WriteToLog(newError("failed to process reverse connection").AtInfo().Base(err),
                     session::ExportIDToError(ctx));
  pipe::CloseError(link.writer);
  pipe::CloseError(link.reader);
}

}  // namespace norrix::app::reverse
