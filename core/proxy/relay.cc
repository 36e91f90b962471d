#include "core/proxy/relay.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <exception>
#include <utility>

#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/session/session.h"
#include "core/common/task/task.h"
#include "core/transport/internet/splice.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy {
namespace {

namespace pipe = transport::pipe;

using Duration = signal::ActivityTimer::Duration;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

// Wraps a direction's failure in the proxy's words, when it has some for it.
Error Wrapped(const RelayWords& words, const char* message, Error err) {
  if (message == nullptr) return err;
  return words.component(message).Base(err);
}

using transport::internet::Connection;

// A connection that is a system stream socket itself, nothing wrapping it.
bool PlainStreamSocket(const Connection* conn) {
  return dynamic_cast<const transport::internet::TCPConnection*>(conn) != nullptr ||
         dynamic_cast<const transport::internet::UnixConnection*>(conn) != nullptr;
}

// Whether reading `from_client` is reading `conn` and nothing else: the connection itself, or a
// buffered reader over it that holds nothing (a handshake read no further than its end).
bool OnlyTheSocket(buf::Reader& from_client, Connection& conn) {
  buf::Reader& socket = conn;
  if (&from_client == &socket) return true;
  auto* buffered = dynamic_cast<buf::BufferedReader*>(&from_client);
  return buffered != nullptr && buffered->BufferedBytes() == 0 &&
         &buffered->underlying() == &socket;
}

}  // namespace

// A spliced direction's pump: its bytes count as activity, its outcome goes through OnEnd as a
// copy's does, and sockets that cannot splice fall back to the direction's reader and writer.
class RelayDirection::Splice final : public transport::internet::SplicePump {
 public:
  Splice(RelayDirection& dir, std::shared_ptr<transport::internet::Connection> from,
         std::shared_ptr<transport::internet::Connection> to)
      : SplicePump(std::move(from), std::move(to)), dir_(dir) {}

  void Begin(const Executor& ex, std::shared_ptr<void> keep) {
    ex_ = &ex;
    Start(ex, std::move(keep));
  }

 private:
  void OnMoved(size_t n) override { dir_.OnSpliced(n); }
  void Spliced(Error outcome) override { dir_.Finished(dir_.OnEnd(std::move(outcome))); }
  void CannotSplice(std::shared_ptr<void> keep) override {
    dir_.Start(*dir_.reader, *dir_.writer, *ex_, std::move(keep));
  }

  RelayDirection& dir_;
  const Executor* ex_ = nullptr;
};

RelayDirection::RelayDirection() = default;
RelayDirection::~RelayDirection() = default;

void RelayDirection::OnData(const buf::MultiBuffer&) { relay_->timer_->Update(); }

void RelayDirection::OnSpliced(size_t) { relay_->timer_->Update(); }

bool RelayDirection::SpliceBetween(std::shared_ptr<transport::internet::Connection> from,
                                   std::shared_ptr<transport::internet::Connection> to) {
  if (!transport::internet::SpliceEnabled() || !from || !to ||
      !transport::internet::CanSplice(*from, *to)) {
    return false;
  }
  splice_ = std::make_unique<Splice>(*this, std::move(from), std::move(to));
  return true;
}

void RelayDirection::Failed() { relay_->timer_->SetTimeout(then_timeout); }

bool RelayDirection::EndedFirst() {
  if (relay_->clean_ends_.fetch_add(1) != 0) return false;
  relay_->timer_->SetTimeout(then_timeout);
  return true;
}

const RelayWords& RelayDirection::words() const { return *relay_->words_; }

void RelayDirection::Begin(const Executor& ex, std::shared_ptr<void> keep) {
  if (splice_) {
    splice_->Begin(ex, std::move(keep));
    return;
  }
  Start(*reader, *writer, ex, std::move(keep));
}

void RelayDirection::Finished(Error outcome) { relay_->Report(std::move(outcome)); }

Awaitable<Error> StepsDirection::CopyData(buf::Reader& from, buf::Writer& to) {
  // The timer is the relay's, which outlives its directions' steps.
  return buf::Copy(from, to, {buf::UpdateActivity(*relay().timer())});
}

Error StepsDirection::OnEnd(Error err) {
  if (!err && pass_end) err = common::Close(writer);
  if (err) {
    Failed();
    return err;
  }
  (void)EndedFirst();
  return Error();
}

void StepsDirection::Begin(const Executor& ex, std::shared_ptr<void> keep) {
  asio::co_spawn(ex, Steps(),
                 [this, keep = std::move(keep)](const std::exception_ptr& e, Error outcome) {
                   if (e) outcome = Error::Foreign("unknown exception");
                   Finished(OnEnd(std::move(outcome)));
                 });
}

void Relay::Prepare(const session::Context& ctx, Executor ex,
                    const features::policy::Session& policy) {
  ctx_.emplace(ctx.WithCancel());
  ex_ = std::move(ex);
  timer_ = signal::CancelAfterInactivity(
      ex_, [relay_ctx = *ctx_] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  First().then_timeout = ToTimer(policy.timeouts.downlink_only);
  Second().then_timeout = ToTimer(policy.timeouts.uplink_only);
}

Result<transport::Link> Relay::Dispatch(features::routing::Dispatcher& dispatcher,
                                        const net::Destination& dest,
                                        const features::policy::Session& policy) {
  return Dispatch(dispatcher, *ctx_, dest, policy);
}

Result<transport::Link> Relay::Dispatch(features::routing::Dispatcher& dispatcher,
                                        const session::Context& ctx, const net::Destination& dest,
                                        const features::policy::Session& policy) {
  Result<transport::Link> link =
      dispatcher.Dispatch(features::policy::ContextWithBufferPolicy(ctx, policy.buffer), dest);
  if (!link) ctx_->Cancel();
  return link;
}

Awaitable<Error> Relay::Run() {
  // Not a coroutine: the caller waits in the relay's operation alone.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [self = shared_from_this()](auto handler) {
        self->parked_.emplace(std::move(handler));
        // The type-erased handler has taken over the caller's cancellation slot and offers its
        // own in its place.
        auto slot = self->parked_->get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = self->weak_from_this()](asio::cancellation_type) {
            if (auto relay = weak.lock()) relay->Abort();
          });
        }
        self->RunsWithoutSession();
        self->Begin();
      },
      asio::use_awaitable);
}

void Relay::Start(std::shared_ptr<Session> session) {
  session_ = std::move(session);
  Begin();
}

void Relay::Begin() {
  RelayDirection& first = First();
  RelayDirection& second = Second();
  first.relay_ = this;
  second.relay_ = this;
  first.Begin(ex_, shared_from_this());
  second.Begin(ex_, shared_from_this());
  // Runs at once when the context has already ended; from another thread, the end is taken to
  // the relay's loop.
  session::CancelRegistration reg = ctx_->OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->context_ended_.store(true);
      const Executor ex = self->ex_;
      asio::dispatch(ex, [self = std::move(self)] { self->ContextEnded(); });
    }
  });
  // Kept only while undecided; once decided, the registration is dropped here.
  if (!decided_) on_cancel_ = std::move(reg);
}

void Relay::Report(Error err) {
  TakeContextEnd();
  if (err && !first_) first_ = std::move(err);
  --left_;
  Decide();
}

void Relay::Abort() {
  TakeContextEnd();
  aborted_ = true;
  Decide();
}

void Relay::TakeContextEnd() {
  if (cancelled_ || !context_ended_.load()) return;
  cancelled_ = true;
  Decide();
}

void Relay::ContextEnded() {
  cancelled_ = true;
  Decide();
}

void Relay::Decide() {
  if (decided_) return;
  const task::RunEnd why = task::WhichEnd(first_, static_cast<size_t>(left_), aborted_, cancelled_);
  if (why == task::RunEnd::kNone) return;
  Error err = first_;
  decided_ = true;
  std::optional<Handler> handler;
  if (parked_) {
    handler.emplace(std::move(*parked_));
    parked_.reset();
  }
  std::shared_ptr<Session> session = std::move(session_);
  // Dropped here, on the loop: the context's callback list is locked by the context alone.
  on_cancel_.Reset();
  err = task::EndResult(why, std::move(err), *ctx_);
  // What may report runs under other objects' locks, on another thread, or inside the start: the
  // end goes through the loop's queue.
  asio::defer(ex_, [self = shared_from_this(), handler = std::move(handler),
                    session = std::move(session), err = std::move(err)]() mutable {
    self->ctx_->Cancel();
    Error outcome = self->Finish(std::move(err));
    if (handler) {
      std::move (*handler)(std::move(outcome));
    } else if (session) {
      session->End(std::move(outcome));
    }
  });
}

Awaitable<Error> RunRelay(const session::Context& ctx, std::shared_ptr<Relay> relay) {
  if (std::shared_ptr<Session> session = TakeOver(ctx)) {
    // Nothing waits for an idle relay: its decision ends the session.
    relay->Start(std::move(session));
    co_return Error();
  }
  co_return co_await relay->Run();
}

Error InboundRelay::Finish(Error err) {
  return FinishClientSession(context(), link, std::move(err), words().component);
}

Error FinishClientSession(const session::Context& ctx, const transport::Link& link, Error err,
                          const errors::Component& component) {
  ctx.Cancel();
  if (!err) return Error();
  transport::pipe::CloseError(link.reader);
  transport::pipe::CloseError(link.writer);
  return component("connection ends").Base(err);
}

Error OutboundRelay::Finish(Error err) {
  if (datagrams) datagrams->Close();
  Error close_err = conn ? conn->Close() : Error();
  if (close_err && words().close_failed != nullptr) {
    errors::WriteToLog(words().component(words().close_failed).Base(close_err),
                       session::ExportIDToError(context()));
  }
  if (!err) return Error();
  return words().component("connection ends").Base(err);
}

Error ClientRequest::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(words(), words().request_failed, std::move(err));
  }
  if (half_close != nullptr) {
    // Fused: the target reads the client's end now, as the outbound's relay would have passed
    // it on.
    if (EndedFirst()) (void)half_close->CloseWrite();
    return Error();
  }
  if (Error close_err = common::Close(writer)) {
    Failed();
    if (!words().wrap_close_failure) return close_err;
    return Wrapped(words(), words().request_failed, std::move(close_err));
  }
  (void)EndedFirst();
  return Error();
}

Error ClientResponse::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(words(), words().response_failed, std::move(err));
  }
  if (EndedFirst()) (void)conn->CloseWrite();
  return Error();
}

// An inbound's offer of its client's socket, open from the dispatch until an outbound claims it
// or something declines it (settled once). It holds the relay, and the session once the relay
// has been started, while open; touched on the session's loop only.
class ClientOffer {
 public:
  ClientOffer(std::shared_ptr<ClientRelay> relay, std::shared_ptr<Connection> client,
              const features::policy::Timeout& timeouts)
      : relay_(std::move(relay)), client_(std::move(client)), timeouts_(timeouts) {}
  ClientOffer(const ClientOffer&) = delete;
  ClientOffer& operator=(const ClientOffer&) = delete;
  // Whatever path drops the offer unsettled declines it.
  ~ClientOffer() { Settle(); }

  bool Open() const { return relay_ != nullptr; }
  // Carried to the outbound by the dispatcher (see Carry).
  bool carried = false;

  // The dispatcher carries the offer with the inbound's side of the link it made (the ends of
  // its two pipes, which the outbound's link must join): the relay runs over that link unless
  // the offer is claimed. Not carried when an end is not a pipe's (something wraps it). The
  // routing may run at once, inside the dispatch: from here on the relay is complete.
  void Carry(const transport::Link& link) {
    auto* up = dynamic_cast<pipe::Writer*>(link.writer.get());
    auto* down = dynamic_cast<pipe::Reader*>(link.reader.get());
    if (up == nullptr || down == nullptr) return;
    uplink_ = up;
    downlink_ = down;
    carried = true;
    ClientRelay& relay = *relay_;
    relay.link = link;
    relay.request.writer = link.writer;
    relay.response.reader = link.reader;
    relay.offer_ = this;
  }
  // Whether the dispatch gave the inbound the link the offer was carried with.
  bool CarriedWith(const transport::Link& link) const {
    return carried && link.writer.get() == uplink_ && link.reader.get() == downlink_;
  }
  // Whether `link` is the outbound's side of the offered link: its pipes, nothing between.
  bool Joins(const transport::Link& link) const {
    const auto* up = dynamic_cast<const pipe::Reader*>(link.reader.get());
    const auto* down = dynamic_cast<const pipe::Writer*>(link.writer.get());
    return up != nullptr && down != nullptr && pipe::Joined(*up, *uplink_) &&
           pipe::Joined(*downlink_, *down);
  }
  // Keeps the session of the relay's Start until the offer is settled.
  void Hold(std::shared_ptr<Session> session) { session_ = std::move(session); }

  bool Claim(const std::shared_ptr<Connection>& target, const features::policy::Timeout& t) {
    if (!Open() || !carried || !PlainStreamSocket(target.get()) ||
        t.connection_idle != timeouts_.connection_idle || t.uplink_only != timeouts_.uplink_only ||
        t.downlink_only != timeouts_.downlink_only) {
      return false;
    }
    ClientRelay& relay = *relay_;
    relay.target_ = target;
    relay.request.reader = client_;
    relay.request.writer = target;
    relay.request.half_close = target.get();
    relay.response.reader = target;
    // Nothing changes the bytes between the two sockets: the kernel may move them itself.
    (void)relay.request.SpliceBetween(std::move(client_), target);
    (void)relay.response.SpliceBetween(target, relay.response.conn);
    // The pipes go: the outbound's part ends without them.
    relay.link = {};
    Settle();
    return true;
  }

  // Ends the offer: the relay starts as it now is (fused or over the link) if it has been given
  // its session; otherwise its Start will start it.
  void Settle() {
    if (!relay_) return;
    std::shared_ptr<ClientRelay> relay = std::move(relay_);
    relay->offer_ = nullptr;
    client_.reset();
    if (!session_) return;
    // Never inside whoever settles (a coroutine's end, a context's last release).
    const Executor ex = relay->executor();
    asio::post(ex, [relay = std::move(relay), session = std::move(session_)]() mutable {
      relay->Start(std::move(session));
    });
  }

 private:
  std::shared_ptr<ClientRelay> relay_;
  std::shared_ptr<Connection> client_;
  const features::policy::Timeout timeouts_;
  std::shared_ptr<Session> session_;
  // The inbound's ends of the link, compared by identity only (the relay holds them while open).
  pipe::Writer* uplink_ = nullptr;
  pipe::Reader* downlink_ = nullptr;
};

namespace {

// The context value that carries an offer from the inbound's dispatch to the outbound.
struct OfferValue {
  std::shared_ptr<ClientOffer> offer;
};

ClientOffer* OpenOffer(const session::Context& ctx) {
  const OfferValue* v = ctx.Value<OfferValue>();
  return v != nullptr && v->offer->Open() ? v->offer.get() : nullptr;
}

}  // namespace

void ClientRelay::Start(std::shared_ptr<Session> session) {
  if (offer_ != nullptr) {
    offer_->Hold(std::move(session));
    return;
  }
  Relay::Start(std::move(session));
}

void ClientRelay::RunsWithoutSession() {
  if (offer_ != nullptr) offer_->Settle();
}

Error ClientRelay::Finish(Error err) {
  if (target_) (void)target_->Close();
  return InboundRelay::Finish(std::move(err));
}

Result<std::shared_ptr<ClientRelay>> NewClientRelay(
    const RelayWords& words, const session::Context& ctx, const Executor& ex,
    const features::policy::Session& policy, features::routing::Dispatcher& dispatcher,
    const net::Destination& dest, std::shared_ptr<buf::Reader> from_client,
    std::shared_ptr<transport::internet::Connection> conn) {
  auto relay = std::make_shared<ClientRelay>(words);
  relay->Prepare(ctx, ex, policy);
  std::shared_ptr<ClientOffer> offer;
  if (dest.network == net::Network::TCP && PlainStreamSocket(conn.get()) &&
      OnlyTheSocket(*from_client, *conn)) {
    offer = std::make_shared<ClientOffer>(relay, conn, policy.timeouts);
  }
  relay->request.reader = std::move(from_client);
  relay->response.writer = buf::NewWriter(conn);
  relay->response.conn = std::move(conn);
  const session::Context dispatch_ctx =
      offer ? relay->context().WithValue(OfferValue{offer}) : relay->context();
  Result<transport::Link> link = relay->Dispatch(dispatcher, dispatch_ctx, dest, policy);
  if (!link) {
    if (offer) offer->Settle();
    return std::unexpected(link.error());
  }
  // Carried with this link, the relay is complete (and may be claimed or declined already).
  if (offer && offer->CarriedWith(*link)) return relay;
  // Not carried (a dispatcher that sniffs, a link with something between), or the dispatch gave
  // another link than the one carried: the relay runs over the link it got.
  if (offer) offer->Settle();
  if (!relay->target()) {
    relay->link = std::move(*link);
    relay->request.writer = relay->link.writer;
    relay->response.reader = relay->link.reader;
  }
  return relay;
}

Error TargetRequest::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(words(), words().request_failed, std::move(err));
  }
  // The client has ended its side: the next hop reads the end now, not when the session ends.
  if (EndedFirst() && half_close) (void)half_close->CloseWrite();
  return Error();
}

Error TargetResponse::OnEnd(Error err) {
  if (err) {
    Failed();
    return Wrapped(words(), words().response_failed, std::move(err));
  }
  (void)EndedFirst();
  // The client reads the end of the response.
  return common::Close(writer);
}

void CarryClientOffer(const session::Context& ctx, const transport::Link& inbound) {
  ClientOffer* offer = OpenOffer(ctx);
  // Carried once, with the first link made for it.
  if (offer != nullptr && !offer->carried) offer->Carry(inbound);
}

void DeclineClientOffer(const session::Context& ctx) {
  if (ClientOffer* offer = OpenOffer(ctx)) offer->Settle();
}

OfferedClient::OfferedClient(const session::Context& ctx, const transport::Link& link) {
  const OfferValue* v = ctx.Value<OfferValue>();
  if (v == nullptr || !v->offer->Open()) return;
  // Another link (something between, another hop's) can never claim it: the relay starts now.
  if (!v->offer->carried || !v->offer->Joins(link)) {
    v->offer->Settle();
    return;
  }
  offer_ = v->offer;
}

OfferedClient& OfferedClient::operator=(OfferedClient&& o) noexcept {
  if (this != &o) {
    Decline();
    offer_ = std::move(o.offer_);
  }
  return *this;
}

bool OfferedClient::Claim(const std::shared_ptr<transport::internet::Connection>& target,
                          const features::policy::Timeout& timeouts) {
  if (!offer_) return false;
  const bool claimed = offer_->Claim(target, timeouts);
  Decline();
  return claimed;
}

void OfferedClient::Decline() {
  if (!offer_) return;
  offer_->Settle();
  offer_.reset();
}

}  // namespace norrix::proxy
