#pragma once
// The one relay engine: a session's two directions as one object. Each direction is a copy pump
// (no coroutine while it idles), or a coroutine for a direction with steps that must wait before
// or after its copy (a protocol header to read or write). The relay decides the session's end by
// one rule and hands it to the session's owner (core/proxy/session.h).
//
// A proxy's use, start to end:
//   auto relay = std::make_shared<SomeRelay>(...);
//   relay->Prepare(ctx, executor, policy);            // its context, loop, idle timer, timeouts
//   Result<transport::Link> link = relay->Dispatch(dispatcher, dest, policy);  // inbounds
//   ... fill in the directions' readers and writers ...
//   co_return co_await proxy::RunRelay(ctx, std::move(relay));

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/asio.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/common/signal/timer.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/dispatcher.h"
#include "core/proxy/session.h"
#include "core/transport/internet/connection.h"
#include "core/transport/link.h"

namespace norrix::proxy {

class Relay;

// How a proxy words the failures of its relay.
struct RelayWords {
  errors::Component component;  // wraps the session's failure as "connection ends"
  const char* request_failed;   // wraps a failed request direction (nullptr: as it is)
  const char* response_failed;  // wraps a failed response direction (nullptr: as it is)
  // Whether a failure to pass the client's end on is wrapped as request_failed too.
  bool wrap_close_failure = true;
  // Logged when closing the outbound's connection fails (nullptr: not logged).
  const char* close_failed = nullptr;
};

// One direction: the copy, the session's activity timer, and the rule both directions share for
// ending. Of a relay's two directions only the first to end cleanly sets the timeout for what is
// left (and may half-close its peer): after the second the session ends at once, and closing the
// connection sends the end. A failed direction gives the other its time to finish.
class RelayDirection : public buf::CopyPump {
 public:
  RelayDirection();
  ~RelayDirection() override;

  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  // The time the other direction has once this one has ended (set by Relay::Prepare).
  signal::ActivityTimer::Duration then_timeout{};

  void OnData(const buf::MultiBuffer&) override;
  // A spliced copy's OnData: `n` bytes taken from the source (by default the activity timer sees
  // them, as OnData; a direction that counts traffic counts them here too).
  virtual void OnSpliced(size_t n);

  // Opt-in, before the relay starts, for a direction from one stream socket connection to
  // another: the reader reads `from` and the writer writes `to` with nothing read ahead and
  // nothing changed on the way (no counter, no cipher). The copy then moves the bytes inside the
  // kernel (transport::internet::SplicePump) with the same outcome, activity and ends; reader and
  // writer stay the way when the sockets turn out unable to splice. True when it will splice:
  // switched on (norrix.relay.splice) and both are socket connections.
  bool SpliceBetween(std::shared_ptr<transport::internet::Connection> from,
                     std::shared_ptr<transport::internet::Connection> to);

 protected:
  void Failed();
  // Counts a clean end; true (with the timeout for the other direction set) for the first.
  bool EndedFirst();
  // Starts the direction on `ex`, holding `keep` until it has ended; by default a copy pump from
  // the reader to the writer.
  virtual void Begin(const Executor& ex, std::shared_ptr<void> keep);
  void Finished(Error outcome) override;
  Relay& relay() const { return *relay_; }
  // The words of the relay's proxy (a relay made with words only).
  const RelayWords& words() const;

 private:
  friend class Relay;
  class Splice;
  Relay* relay_ = nullptr;
  std::unique_ptr<Splice> splice_;  // set by SpliceBetween
};

// A direction whose work is a coroutine: steps that wait before or after the copy. Its outcome
// goes through OnEnd as a copy's does.
class StepsDirection : public RelayDirection {
 public:
  // Whether a clean end closes the writer, so that the next hop reads the end at once (a failure
  // to close is then the direction's outcome).
  bool pass_end = false;

  // The steps' outcome under the ending rule both directions share.
  Error OnEnd(Error err) override;

 protected:
  virtual Awaitable<Error> Steps() = 0;
  // Copies as a pump would (the activity timer sees the data); the end of the stream is success.
  Awaitable<Error> CopyData(buf::Reader& from, buf::Writer& to);

 private:
  void Begin(const Executor& ex, std::shared_ptr<void> keep) override;
};

// Runs two directions under a context of its own as a parallel run of two tasks would: the first
// error, the end of both, the caller's cancellation (signal::ErrWaitAborted()) or the end of the
// context (its error) decides, in that order of precedence. Then, on the relay's loop, the
// relay's context ends, Finish does what follows in the proxy's terms, and the session gets the
// result. A direction still running goes on until its reader or writer fails (Finish closes them).
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  virtual ~Relay() = default;

  // Sets the relay up for a session whose context is `ctx`, on the session's loop `ex`: the
  // relay's own context (a child of ctx: the relay's end, or the idle timer after the policy's
  // connection_idle, ends it), and the time each direction leaves the other once it has ended
  // (downlink_only after the request, uplink_only after the response).
  void Prepare(const session::Context& ctx, Executor ex, const features::policy::Session& policy);
  // An inbound's dispatch of its session to `dest` under the relay's context, with the policy's
  // buffer. A failed dispatch ends the relay's context.
  Result<transport::Link> Dispatch(features::routing::Dispatcher& dispatcher,
                                   const net::Destination& dest,
                                   const features::policy::Session& policy);
  // The same under `ctx`, the relay's context or a child of it with more values.
  Result<transport::Link> Dispatch(features::routing::Dispatcher& dispatcher,
                                   const session::Context& ctx, const net::Destination& dest,
                                   const features::policy::Session& policy);

  const session::Context& context() const { return *ctx_; }
  const Executor& executor() const { return ex_; }
  const std::shared_ptr<signal::ActivityTimer>& timer() const { return timer_; }

  // Starts both directions; the decision ends `session` (once per relay, after Prepare, on the
  // relay's loop). A relay may hold the session and start later (ClientRelay, while it offers
  // its client's socket).
  virtual void Start(std::shared_ptr<Session> session);
  // As Start, for a caller that has no session to hand over: completes with what the session's
  // end would have got. Await it on the relay's loop. Starts at once.
  Awaitable<Error> Run();

 protected:
  explicit Relay(const RelayWords* words = nullptr) : words_(words) {}
  virtual RelayDirection& First() = 0;
  virtual RelayDirection& Second() = 0;
  // What follows the relay in the proxy's terms (the relay's context has ended by then): closing
  // what the relay opened, wrapping the error. By default the outcome as it is.
  virtual Error Finish(Error outcome) { return outcome; }
  // Run is about to start the relay without a session: a relay that would wait gives that up.
  virtual void RunsWithoutSession() {}
  const RelayWords& words() const { return *words_; }

 private:
  friend class RelayDirection;
  using Handler = asio::any_completion_handler<void(Error)>;

  // Starts the directions and watches the context.
  void Begin();
  void Report(Error err);
  void Abort();
  void ContextEnded();
  // A context end that came first (from another thread, its turn on the loop still queued)
  // decides before what reports after it, as it would have had it been on the loop.
  void TakeContextEnd();
  // Hands the outcome on once when something decides the run: always through the loop's queue,
  // never inside whatever reported (a direction's end, a cancellation on another thread).
  void Decide();

  const RelayWords* const words_;
  std::optional<session::Context> ctx_;  // set by Prepare
  Executor ex_;                          // the directions' steps run through it
  std::shared_ptr<signal::ActivityTimer> timer_;
  std::atomic<int> clean_ends_{0};          // directions that have ended cleanly
  std::atomic<bool> context_ended_{false};  // set by the context's end, on any thread

  // What follows is the relay's loop's alone, so it needs no lock: the directions report there,
  // the awaiting caller's cancellation comes from there, and the context's end, which may come
  // from any thread, is taken there first.
  Error first_;  // only the first error reported is held
  int8_t left_ = 2;
  bool aborted_ = false;
  bool cancelled_ = false;
  bool decided_ = false;
  // Who is told: an awaiting coroutine (constructed in place only: move-assigning this Asio
  // version's type-erased handler recurses), or the session.
  std::optional<Handler> parked_;
  std::shared_ptr<Session> session_;
  session::CancelRegistration on_cancel_;
};

// A proxy's last step when its session ends with `relay` (prepared, its directions filled in):
// hands the relay the session named in `ctx` and returns none at once, the relay's decision
// ending the session; with no session to take over, awaits the relay and returns its outcome.
Awaitable<Error> RunRelay(const session::Context& ctx, std::shared_ptr<Relay> relay);

// A relay of two directions of the given kinds, in one allocation.
template <typename Request, typename Response, typename Base = Relay>
class RelayOf : public Base {
 public:
  using Base::Base;
  Request request;
  Response response;

 protected:
  RelayDirection& First() override { return request; }
  RelayDirection& Second() override { return response; }
};

// The relay of an inbound: the client's connection and the inbound's ends of the link toward the
// target. What follows it: a failure interrupts both pipes of the link and comes back as the
// proxy's "connection ends" (the session's owner closes the client's connection).
class InboundRelay : public Relay {
 public:
  explicit InboundRelay(const RelayWords& words) : Relay(&words) {}
  transport::Link link;

 protected:
  Error Finish(Error err) override;
};

// What follows an inbound's copies of a link: the context ends, and a failure interrupts both ends
// of the link and is wrapped as "connection ends" in the component's name. InboundRelay's Finish;
// also for an inbound that still copies in tasks of its own.
Error FinishClientSession(const session::Context& ctx, const transport::Link& link, Error err,
                          const errors::Component& component);

// The relay of an outbound: the outbound's ends of the link and the connection to the next hop.
// What follows it: the connection closes (and a second one the session's datagrams travel on),
// and a failure comes back as the proxy's "connection ends" (the session's owner ends the link).
class OutboundRelay : public Relay {
 public:
  explicit OutboundRelay(const RelayWords& words) : Relay(&words) {}
  std::shared_ptr<transport::internet::Connection> conn;
  std::shared_ptr<transport::internet::Connection> datagrams;

 protected:
  Error Finish(Error err) override;
};

// Inbound, client to link: the client's end of the stream travels on to the target.
class ClientRequest final : public RelayDirection {
 public:
  // Set when the direction writes the target's socket itself (a fused relay, see ClientRelay):
  // the client's end half-closes it, when first to end, instead of closing the writer.
  transport::internet::Connection* half_close = nullptr;
  Error OnEnd(Error err) override;
};

// Inbound, link to client: the target's end reaches the client at once, not when the session
// ends; when the client has ended its side too, the session ends now and closing the connection
// sends the end.
class ClientResponse final : public RelayDirection {
 public:
  std::shared_ptr<transport::internet::Connection> conn;
  Error OnEnd(Error err) override;
};

class ClientOffer;

// An inbound's plain relay of its client connection over the link.
//
// Fused: when the client's connection is a plain stream socket (nothing wraps it, nothing was
// read ahead), the relay offers that socket to the outbound (ClientOffer): while the offer is
// open the relay is prepared but holds its session and starts no direction (the client's data
// waits in the socket). An outbound that dials a plain stream socket to the target with nothing
// between it and the link claims the offer (OfferedClient::Claim): the relay's directions then
// copy between the two sockets themselves (client to target, target to client) and the link's
// pipes are dropped; the relay's Finish closes the target's socket. On every other path the offer
// is declined and the relay starts over the link as it always did.
class ClientRelay final : public RelayOf<ClientRequest, ClientResponse, InboundRelay> {
 public:
  explicit ClientRelay(const RelayWords& words) : RelayOf(words) {}
  // Holds the session while the offer is open; starts otherwise.
  void Start(std::shared_ptr<Session> session) override;
  // The target's connection once fused; null otherwise.
  const std::shared_ptr<transport::internet::Connection>& target() const { return target_; }

 protected:
  Error Finish(Error err) override;
  void RunsWithoutSession() override;

 private:
  friend class ClientOffer;
  std::shared_ptr<transport::internet::Connection> target_;
  ClientOffer* offer_ = nullptr;  // the open offer of the client's socket, if any
};

// An inbound's plain relay, prepared for the session of `ctx` on `ex` and dispatched to `dest`:
// the client's data comes from `from_client` (the connection's reader, or one holding what a
// handshake read ahead), the target's goes to `conn`. The dispatcher's error when it fails.
// Offers the client's socket to the outbound (see ClientRelay) when it can be fused.
Result<std::shared_ptr<ClientRelay>> NewClientRelay(
    const RelayWords& words, const session::Context& ctx, const Executor& ex,
    const features::policy::Session& policy, features::routing::Dispatcher& dispatcher,
    const net::Destination& dest, std::shared_ptr<buf::Reader> from_client,
    std::shared_ptr<transport::internet::Connection> conn);

// The dispatcher's part in an offer of a client's socket made under `ctx` (when there is one):
// it carries the offer, with the inbound's side of the link it made (`inbound`, the link it
// returns), to the outbound it routes to when nothing will sit between that link and the
// outbound (an offer not carried is declined as soon as the dispatch returns), and declines it
// on a path that cannot claim it (no handler, a handler that takes no client sockets). Declining
// starts the inbound's relay over the link.
void CarryClientOffer(const session::Context& ctx, const transport::Link& inbound);
void DeclineClientOffer(const session::Context& ctx);

// An outbound's hold of an offer of the client's socket for `link` (the exact link the
// dispatcher made for the offer; any other link holds nothing). Declines the offer when dropped
// unclaimed. Use it on the session's loop.
class OfferedClient {
 public:
  OfferedClient() = default;
  OfferedClient(const session::Context& ctx, const transport::Link& link);
  OfferedClient(OfferedClient&& o) noexcept = default;
  OfferedClient& operator=(OfferedClient&& o) noexcept;
  OfferedClient(const OfferedClient&) = delete;
  OfferedClient& operator=(const OfferedClient&) = delete;
  ~OfferedClient() { Decline(); }

  explicit operator bool() const { return offer_ != nullptr; }
  // Fuses the inbound's relay over the client's socket and `target` (a dialled stream
  // connection) when `target` is a plain stream socket and the outbound's timeouts are the
  // inbound's; true when claimed (the outbound's part ends: the inbound's relay carries the
  // session, the link is no longer used). Otherwise declines.
  bool Claim(const std::shared_ptr<transport::internet::Connection>& target,
             const features::policy::Timeout& timeouts);
  void Decline();

 private:
  std::shared_ptr<ClientOffer> offer_;
};

// Outbound, link to the next hop: the client's end reaches the next hop at once (a stream
// connection is half-closed) when it is the first to end.
class TargetRequest final : public RelayDirection {
 public:
  // The stream connection to half-close; null for datagrams.
  std::shared_ptr<transport::internet::Connection> half_close;
  Error OnEnd(Error err) override;
};

// Outbound, next hop to link: the next hop's end travels on to the client.
class TargetResponse final : public RelayDirection {
 public:
  Error OnEnd(Error err) override;
};

// An outbound's plain relay of the link over its connection.
class TargetRelay final : public RelayOf<TargetRequest, TargetResponse, OutboundRelay> {
 public:
  explicit TargetRelay(const RelayWords& words) : RelayOf(words) {}
};

}  // namespace norrix::proxy
