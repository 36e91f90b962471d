/*
 * Connects the two sides of a session and chooses the handler that carries it. Dispatch gives the
 * inbound its link at once and starts a coroutine that holds the outbound link. With sniffing on,
 * that coroutine first passes through SniffAndRoute, which may rewrite the target; both paths end
 * in RoutedDispatch. The router is given only the context, so the session::Outbound stored there
 * is shared state and must hold its final target before PickRoute is called. Init has to store the
 * features before the first session.
 */
#include "core/app/dispatcher/dispatcher.h"

#include <exception>
#include <string_view>
#include <utility>

#include "core/app/dispatcher/cached_reader.h"
#include "core/app/dispatcher/stats_writer.h"
#include "core/app/proxyman/sniffing.h"
#include "core/common/buf/buffer.h"
#include "core/common/log/log.h"
#include "core/common/protocol/user.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/instance.h"
#include "core/proxy/relay.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::dispatcher {

namespace {

namespace pipe = transport::pipe;

// Rounds of sniffing reads; the round after the last gives up.
constexpr int kSniffRounds = 2;

void LogFor(const session::Context& ctx, const Error& err) {
  errors::WriteToLog(err, session::ExportIDToError(ctx));
}

// Runs a session task on the session's own loop: the executor the context names, else the loop
// this thread runs, else `ex`. A task that throws (none should) is logged instead of ending the
// process. `keep` stays alive as long as the task runs.
template <typename Keep>
void Spawn(const session::Context& ctx, const Executor& ex, Awaitable<void> task, Keep keep) {
  const Executor* own = session::ExecutorFromContext(ctx);
  Executor loop = own ? *own : task::CurrentLoop().value_or(ex);
  asio::co_spawn(std::move(loop), std::move(task), [keep = std::move(keep)](std::exception_ptr e) {
    // A null exception pointer means the task ended normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      errors::WriteToLog(newError("session task failed: ", std::string(ex.what())).AtError());
    } catch (...) {
      errors::WriteToLog(newError("session task failed").AtError());
    }
  });
}

// Reads the session's first bytes through `reader` (at most two timed reads) and sniffs them.
Awaitable<Result<SniffResult>> SniffFirstBytes(const session::Context& ctx, CachedReader& reader) {
  buf::Buffer probe = buf::New();
  Sniffer sniffer;
  for (int round = 1;; ++round) {
    if (ctx.Done()) co_return std::unexpected(ctx.Err());
    // Rounds 1 and 2 read and round 3 stops here. With kCacheWait at 100 ms, a client that sends
    // nothing delays routing by about 200 ms.
    if (round > kSniffRounds) co_return std::unexpected(SniffingTimeoutError());
    co_await reader.Cache(probe);
    // The probe is empty when no byte has arrived yet; the round still counts.
    if (!probe.IsEmpty()) {
      Result<SniffResult> r = sniffer.Sniff(probe.Bytes());
      // A recognised protocol or a definite failure ends the sniffing; only "no decision" is worth
      // another read.
      if (r || errors::Cause(r.error()) != common::NoDecisionError()) co_return r;
    }
    // The probe is refilled from the first byte each time, so once it is full a further round
    // would show the sniffer nothing new.
    if (probe.IsFull()) co_return std::unexpected(UnknownContentError());
  }
}

bool ShouldOverride(const SniffResult& result, const app::proxyman::SniffingConfig& config) {
  for (const std::string& prefix : config.destination_override()) {
    // Entries match as prefixes: "http" accepts a protocol named "http1" as well as "http". With
    // an empty list nothing is overridden.
    if (std::string_view(result.Protocol()).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

DefaultDispatcher::DefaultDispatcher(Executor ex) : executor_(std::move(ex)) {}
DefaultDispatcher::DefaultDispatcher() : DefaultDispatcher(task::DefaultLoops().Next()) {}

Error DefaultDispatcher::Init(const Config&, std::shared_ptr<features::outbound::Manager> ohm,
                              std::shared_ptr<features::routing::Router> router,
                              std::shared_ptr<features::policy::Manager> policy,
                              std::shared_ptr<features::stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
  return {};
}

DefaultDispatcher::LinkPair DefaultDispatcher::MakeLinks(const session::Context& ctx) {
  const pipe::Settings settings = pipe::SettingsFromContext(ctx);
  auto [uplink_reader, uplink_writer] = pipe::New(settings);
  auto [downlink_reader, downlink_writer] = pipe::New(settings);
  // Each side reads one pipe and writes the other, so the inbound's writer feeds the outbound's
  // reader and the other way round.
  LinkPair links{
      .inbound = {.reader = downlink_reader, .writer = uplink_writer},
      .outbound = {.reader = uplink_reader, .writer = downlink_writer},
  };

  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  // Counters are named after the user's email, so a session without a user or an email gets plain
  // pipes, as does one without the policy or statistics feature.
  if (!inbound || !inbound->user || inbound->user->email.empty() || !policy_ || !stats_) {
    return links;
  }
  const protocol::MemoryUser& user = *inbound->user;
  features::policy::Session p = policy_->ForLevel(user.level);
  if (p.stats.user_uplink) {
    auto counter = features::stats::GetOrRegisterCounter(
        *stats_, "user>>>" + user.email + ">>>traffic>>>uplink");
    if (counter) {
      // Uplink bytes are counted as the inbound writes them. If the counter can't be had, the
      // session goes on uncounted.
      links.inbound.writer = std::make_shared<SizeStatWriter>(*counter, links.inbound.writer);
    }
  }
  if (p.stats.user_downlink) {
    auto counter = features::stats::GetOrRegisterCounter(
        *stats_, "user>>>" + user.email + ">>>traffic>>>downlink");
    if (counter) {
      // Downlink bytes are counted at the outbound's writer. Only writers are wrapped, and
      // SniffAndRoute relies on the outbound reader still being the bare pipe reader.
      links.outbound.writer = std::make_shared<SizeStatWriter>(*counter, links.outbound.writer);
    }
  }
  return links;
}

Result<transport::Link> DefaultDispatcher::Dispatch(session::Context ctx,
                                                    const net::Destination& dest) {
  if (!dest.IsValid()) common::Must(errors::New("Dispatcher: Invalid destination."));

  // Made anew for each session, because SniffAndRoute changes the target through this pointer.
  auto outbound = std::make_shared<session::Outbound>();
  outbound->target = dest;
  ctx = session::ContextWithOutbound(ctx, outbound);

  LinkPair links = MakeLinks(ctx);
  const app::proxyman::SniffingConfig* sniffing = app::proxyman::SniffingConfigFromContext(ctx);
  auto self = shared_from_this();
  if (dest.network == net::Network::TCP && sniffing != nullptr && sniffing->enabled()) {
    // The member coroutines hold their arguments in their own frames; the dispatcher itself is
    // kept alive by the completion handler.
    Spawn(ctx, executor_, SniffAndRoute(ctx, links.outbound, dest), std::move(self));
  } else {
    // Sniffing reads the client's first bytes from the uplink: only an unsniffed session's
    // client socket may go to the outbound as it is.
    proxy::CarryClientOffer(ctx, links.inbound);
    Spawn(ctx, executor_, RoutedDispatch(ctx, links.outbound, dest), std::move(self));
  }
  // The task may fail to find a handler later; the inbound learns of that through its link, not
  // through this result.
  return links.inbound;
}

Awaitable<void> DefaultDispatcher::SniffAndRoute(session::Context ctx, transport::Link link,
                                                 net::Destination dest) {
  // The cast is unchecked: it holds because MakeLinks puts a pipe reader here and never wraps it.
  auto cached = std::make_shared<CachedReader>(std::static_pointer_cast<pipe::Reader>(link.reader));
  // The handler must read through the cache, or it would miss the bytes that sniffing took from
  // the pipe.
  link.reader = cached;

  Result<SniffResult> result = co_await SniffFirstBytes(ctx, *cached);
  // Failed sniffing doesn't end the session: it is routed to its original destination.
  if (result) {
    // Dispatch comes here only when the context holds a sniffing configuration, so the pointer
    // isn't null.
    const app::proxyman::SniffingConfig& config = *app::proxyman::SniffingConfigFromContext(ctx);
    if (ShouldOverride(*result, config)) {
      LogFor(ctx, newError("sniffed domain: ", result->Domain()));
      net::Address address = net::ParseAddress(result->Domain());
      dest.address = address;
      session::OutboundFromContext(ctx)->target.address = address;
    }
    // Attached even when the target wasn't overridden, so the router can still see the result. It
    // is moved from, so it must come after the last use of result.
    ctx = ContextWithSniffingResult(ctx, std::move(*result));
  }
  co_await RoutedDispatch(std::move(ctx), std::move(link), std::move(dest));
}

Awaitable<void> DefaultDispatcher::RoutedDispatch(session::Context ctx, transport::Link link,
                                                  net::Destination dest) {
  std::shared_ptr<features::outbound::Handler> handler;
  // The default is set first and replaced only by a tag that names an existing handler. A failed
  // PickRoute or an unknown tag therefore falls back to it.
  if (ohm_) handler = ohm_->GetDefaultHandler();
  if (router_) {
    Result<std::string> tag = co_await router_->PickRoute(ctx);
    if (!tag) {
      if (log::Enabled(log::Severity::kInfo)) LogFor(ctx, newError("default route for ", dest));
    } else if (auto tagged = ohm_ ? ohm_->GetHandler(*tag) : nullptr) {
      LogFor(ctx, newError("taking detour [", *tag, "] for [", dest, "]"));
      handler = std::move(tagged);
    } else {
      LogFor(ctx, newError("non existing tag: ", *tag).AtWarning());
    }
  }
  // Only a handler that can take the client's socket as it is may claim the inbound's offer of
  // it; for every other the inbound's relay starts now.
  if (!handler || !handler->TakesClientSocket()) proxy::DeclineClientOffer(ctx);
  if (!handler) {
    // Without a default handler nothing can carry the session: end both directions.
    LogFor(ctx, newError("no outbound handler to take the session to ", dest).AtWarning());
    // Both pipes are interrupted so that an inbound waiting to read or write doesn't hang on a
    // session nobody serves.
    pipe::CloseError(link.reader);
    pipe::CloseError(link.writer);
    co_return;
  }
  // Waiting here keeps the task, and with it the dispatcher held by its completion handler, alive
  // until the handler is done.
  co_await handler->Dispatch(std::move(ctx), std::move(link));
}

void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto d = std::make_shared<DefaultDispatcher>();
    // The callback may run after this creator has returned, once the four features exist, so it
    // holds the dispatcher by shared pointer and the configuration by copy.
    Error err =
        core::RequireFeatures(ctx, [d, config](std::shared_ptr<features::outbound::Manager> ohm,
                                               std::shared_ptr<features::routing::Router> router,
                                               std::shared_ptr<features::policy::Manager> policy,
                                               std::shared_ptr<features::stats::Manager> stats) {
          return d->Init(config, std::move(ohm), std::move(router), std::move(policy),
                         std::move(stats));
        });
    if (err) return std::unexpected(err);
    return d;
  }));
}

}  // namespace norrix::app::dispatcher
