#include "core/proxy/freedom/freedom.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/dice/dice.h"
#include "core/common/log/log.h"
#include "core/common/registry.h"
#include "core/common/retry/retry.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/relay.h"

namespace norrix::proxy::freedom {
namespace {

using transport::internet::ConnectionPtr;

constexpr uint32_t kDialAttempts = 5;
constexpr uint32_t kDialStepMs = 100;

// How the relay to the target reports its failures.
constexpr proxy::RelayWords kRelayWords{newError, "failed to process request",
                                        "failed to process response"};

}  // namespace

void Handler::Init(const Config& config, std::shared_ptr<features::policy::Manager> policy_manager,
                   std::shared_ptr<features::dns::Client> dns) {
  config_ = config;
  policy_manager_ = std::move(policy_manager);
  dns_ = std::move(dns);
}

features::policy::Session Handler::Policy() const {
  return features::policy::ForLevelWithTimeout(policy_manager_.get(), config_.user_level(),
                                               config_.timeout());
}

Awaitable<net::Address> Handler::ResolveIP(const session::Context& ctx, const std::string& domain,
                                           const net::Address& local) const {
  if (!dns_) co_return net::Address();
  const DomainStrategy strategy = config_.domain_strategy();
  const bool local_v4 = local && net::IsIPv4(local.Family());
  const bool local_v6 = local && net::IsIPv6(local.Family());

  Result<std::vector<net::Address>> ips;
  auto* v4 = dynamic_cast<features::dns::IPv4Lookup*>(dns_.get());
  auto* v6 = dynamic_cast<features::dns::IPv6Lookup*>(dns_.get());
  if ((strategy == Config::USE_IP4 || local_v4) && v4 != nullptr) {
    ips = co_await v4->LookupIPv4(domain);
  } else if (!(strategy == Config::USE_IP4 || local_v4) &&
             (strategy == Config::USE_IP6 || local_v6) && v6 != nullptr) {
    ips = co_await v6->LookupIPv6(domain);
  } else {
    ips = co_await dns_->LookupIP(domain);
  }
  if (!ips) {
    errors::WriteToLog(newError("failed to get IP address for domain ", domain).Base(ips.error()),
                       session::ExportIDToError(ctx));
    co_return net::Address();
  }
  if (ips->empty()) co_return net::Address();
  co_return (*ips)[dice::Roll(static_cast<int>(ips->size()))];
}

Awaitable<Result<ConnectionPtr>> Handler::Open(const session::Context& ctx,
                                               const net::Destination& target,
                                               transport::internet::Dialer& dialer) const {
  net::Destination destination = target;
  if (config_.has_destination_override() && config_.destination_override().has_server()) {
    const auto& server = config_.destination_override().server();
    net::Address address = net::AsAddress(server.address());
    if (address && address != net::AnyIP()) destination.address = std::move(address);
    if (server.port() != 0) destination.port = net::Port(static_cast<uint16_t>(server.port()));
  }
  const session::ID id = session::ExportIDToError(ctx);
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("opening connection to ", destination.String()), id);
  }

  const bool resolve = config_.domain_strategy() != Config::AS_IS;
  ConnectionPtr conn;
  retry::Strategy dial_retry = retry::ExponentialBackoff(kDialAttempts, kDialStepMs);
  Error err = co_await dial_retry.On([&]() -> Awaitable<Error> {
    // Every attempt starts from the unresolved destination, so each one may pick another address.
    net::Destination dest = destination;
    if (resolve && dest.address && net::IsDomain(dest.address.Family())) {
      net::Address ip = co_await ResolveIP(ctx, dest.address.Domain(), dialer.Address());
      if (ip) {
        dest.address = std::move(ip);
        errors::WriteToLog(newError("dialing to to ", dest.String()), id);
      }
    }
    Result<ConnectionPtr> dialed = co_await dialer.Dial(ctx, dest);
    if (!dialed) co_return dialed.error();
    conn = std::move(*dialed);
    co_return Error();
  });
  if (err) {
    co_return std::unexpected(
        newError("failed to open connection to ", destination.String()).Base(err));
  }
  co_return conn;
}

Awaitable<Result<std::shared_ptr<proxy::Relay>>> Handler::Prepare(
    const session::Context& ctx, const transport::Link& link, transport::internet::Dialer& dialer,
    proxy::OfferedClient& client) const {
  auto outbound = session::OutboundFromContext(ctx);
  if (!outbound || !outbound->target.IsValid())
    co_return std::unexpected(newError("target not specified."));
  Result<ConnectionPtr> conn = co_await Open(ctx, outbound->target, dialer);
  if (!conn) co_return std::unexpected(conn.error());
  const bool tcp = outbound->target.network == net::Network::TCP;
  // Two plain sockets with nothing between: the inbound's relay copies between them itself.
  if (tcp && client.Claim(*conn, Policy().timeouts)) co_return nullptr;
  client.Decline();
  // Both directions, the ending rule and the timer's owner in one object, which runs without a
  // coroutine of its own: an idle session keeps only the directions' pending waits.
  auto relay = std::make_shared<proxy::TargetRelay>(kRelayWords);
  const Executor ex = co_await asio::this_coro::executor;
  relay->Prepare(ctx, ex, Policy());
  relay->conn = *conn;
  relay->request.reader = link.reader;
  // Over UDP each buffer leaves as a datagram of its own.
  relay->request.writer =
      tcp ? buf::NewWriter(*conn) : std::make_shared<buf::SequentialWriter>(*conn);
  if (tcp) relay->request.half_close = *conn;
  relay->response.reader = buf::NewReader(*conn);
  relay->response.writer = link.writer;
  co_return relay;
}

// The dial and the relay's set-up live in a helper of their own: what this frame holds stays only
// while the relay is handed over.
Awaitable<Error> Handler::Process(session::Context ctx, transport::Link link,
                                  transport::internet::Dialer& dialer) {
  // The inbound's offer of its client socket, when there is one for this link: held while the
  // dial decides, declined on every path that does not claim it.
  proxy::OfferedClient client(ctx, link);
  Result<std::shared_ptr<proxy::Relay>> relay = co_await Prepare(ctx, link, dialer, client);
  if (!relay) co_return relay.error();
  // Claimed: this session's part is over, the link is no longer used.
  if (!*relay) co_return Error();
  co_return co_await proxy::RunRelay(ctx, std::move(*relay));
}

void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto handler = std::make_shared<Handler>();
    Error err = core::RequireFeatures(
        ctx, [handler, config](std::shared_ptr<features::policy::Manager> policy_manager,
                               std::shared_ptr<features::dns::Client> dns) {
          handler->Init(config, std::move(policy_manager), std::move(dns));
        });
    if (err) return std::unexpected(err);
    return handler;
  }));
}

}  // namespace norrix::proxy::freedom
