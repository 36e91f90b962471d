/*
 * Builds the DNS app from its configuration and resolves names with it. Creation copies the client
 * address and the static hosts, then appends name servers in configuration order while tying each
 * prioritized domain's matcher id to its server's position. A lookup tries the hosts first and
 * then walks the servers one at a time until one returns addresses. Positions in the server list
 * link the parts, so entries are appended and never removed or reordered. An empty list gets the
 * system resolver.
 */
#include "core/app/dns/server.h"

#include <utility>

#include "core/app/dns/dnsmsg.h"
#include "core/common/registry.h"
#include "core/common/task/loops.h"
#include "core/features/dns/localdns/client.h"
#include "core/features/routing/dispatcher.h"
#include "core/instance.h"

namespace norrix::app::dns {
namespace {

// Null addresses and domain addresses are dropped, so the result can be empty even when the input
// was not.
std::vector<IP> ToIPs(const std::vector<net::Address>& addrs) {
  std::vector<IP> out;
  for (const net::Address& a : addrs) {
    if (a && net::IsIP(a.Family())) out.emplace_back(a.IP().begin(), a.IP().end());
  }
  return out;
}

}  // namespace

// A lookup for one family needs the client to implement that family's interface; without it the
// lookup ends in the error below. Just one branch runs, so each may move the domain away.
Awaitable<Result<std::vector<IP>>> LocalNameServer::QueryIP(session::Context, std::string domain,
                                                            IPOption option, Clock::duration) {
  Result<std::vector<net::Address>> r;
  auto* v4 = dynamic_cast<features::dns::IPv4Lookup*>(client_.get());
  auto* v6 = dynamic_cast<features::dns::IPv6Lookup*>(client_.get());
  if (option.IPv4Enable && option.IPv6Enable) {
    r = co_await client_->LookupIP(std::move(domain));
  } else if (option.IPv4Enable && v4 != nullptr) {
    r = co_await v4->LookupIPv4(std::move(domain));
  } else if (option.IPv6Enable && v6 != nullptr) {
    r = co_await v6->LookupIPv6(std::move(domain));
  } else {
    co_return std::unexpected(newError("neither IPv4 nor IPv6 is enabled"));
  }
  if (!r) co_return std::unexpected(r.error());
  co_return ToIPs(*r);
}

// The "localhost" test comes before the network is looked at, so network and port play no part for
// it. The comparison is exact: "LOCALHOST" goes on as the domain of a UDP server.
int Server::AddNameServer(const session::Context& ctx, const net::Endpoint& endpoint) {
  const net::Address address = net::AsAddress(endpoint.address());
  if (address && net::IsDomain(address.Family()) && address.Domain() == "localhost") {
    servers_.push_back(std::make_shared<LocalNameServer>(features::dns::localdns::New()));
    return static_cast<int>(servers_.size() - 1);
  }
  net::Destination dest = net::AsDestination(endpoint);
  // An endpoint that names no network counts as UDP; whatever is still not UDP is refused with -1.
  if (dest.network == net::Network::Unknown) dest.network = net::Network::UDP;
  if (dest.network != net::Network::UDP) return -1;
  if (!dest.address) {
    // Only a hand-written configuration can leave it out: such a server is never asked.
    errors::WriteToLog(newError("ignoring a name server without an address").AtWarning());
    return -1;
  }
  // The callback keeps the position, not a reference to the slot, because later push_back calls
  // may move the vector's storage.
  const size_t pos = servers_.size();
  servers_.push_back(nullptr);
  // The slot is filled once the dispatcher exists (at once, or when it is registered); the server
  // is not started before then.
  Error err =
      core::RequireFeatures(ctx, [weak = weak_from_this(), pos, dest, client_ip = client_ip_](
                                     std::shared_ptr<features::routing::Dispatcher> dispatcher) {
        // The weak pointer keeps a waiting callback from holding the app alive. It works only
        // because New makes the server with make_shared before adding name servers.
        auto self = weak.lock();
        if (!self) return;  // the app failed to build
        self->servers_[pos] = NewClassicNameServer(dest, std::move(dispatcher), client_ip,
                                                   task::DefaultLoops().Next());
      });
  // An error is only logged and the position is still returned; Lookup passes over a slot that is
  // null.
  if (err) errors::WriteToLog(err);
  return static_cast<int>(pos);
}

Result<std::shared_ptr<Server>> Server::New(const session::Context& ctx, const Config& config,
                                            Clock::duration query_timeout) {
  auto s = std::make_shared<Server>();
  s->query_timeout_ = query_timeout;
  const std::string& cip = config.client_ip();
  if (!cip.empty() && cip.size() != 4 && cip.size() != 16) {
    return std::unexpected(newError("unexpected IP length", cip.size()));
  }
  // Must be set before the first AddNameServer call, which copies it into the callback.
  s->client_ip_.assign(cip.begin(), cip.end());

  auto hosts = StaticHosts::New(config);
  if (!hosts) return std::unexpected(newError("failed to create hosts").Base(hosts.error()));
  s->hosts_ = std::move(*hosts);

  // These servers come before the name_server entries, and so are asked earlier in the plain
  // order.
  if (!config.nameservers().empty()) {
    features::PrintDeprecatedFeatureWarning("simple DNS server");
    for (const net::Endpoint& ep : config.nameservers()) s->AddNameServer(ctx, ep);
  }
  if (!config.name_server().empty()) {
    auto group = std::make_unique<strmatcher::MatcherGroup>();
    for (const auto& ns : config.name_server()) {
      const int pos = s->AddNameServer(ctx, ns.address());
      // Skipping the entry also skips its prioritized domains, so no matcher id points at a server
      // that was not added.
      if (pos < 0) continue;
      for (const auto& pd : ns.prioritized_domain()) {
        auto m = ToStrMatcher(pd.type(), pd.domain());
        if (!m) {
          return std::unexpected(
              newError("failed to create prioritized domain").AtWarning().Base(m.error()));
        }
        // Several ids may lead to one position, one for each prioritized domain of that server.
        s->domain_index_map_[group->Add(std::move(*m))] = static_cast<size_t>(pos);
      }
    }
    s->domain_matcher_ = std::move(group);
  }
  // Reached, for example, when the only configured server is TCP. A reserved slot counts as a
  // server even while it is null.
  if (s->servers_.empty()) {
    s->servers_.push_back(std::make_shared<LocalNameServer>(features::dns::localdns::New()));
  }
  return s;
}

Awaitable<Result<std::vector<net::Address>>> Server::LookupIP(std::string domain) {
  return Lookup(std::move(domain), IPOption{true, true});
}
Awaitable<Result<std::vector<net::Address>>> Server::LookupIPv4(std::string domain) {
  return Lookup(std::move(domain), IPOption{true, false});
}
Awaitable<Result<std::vector<net::Address>>> Server::LookupIPv6(std::string domain) {
  return Lookup(std::move(domain), IPOption{false, true});
}

// The coroutine uses `this` and raw server pointers across its waits, so the caller must hold the
// Server until the lookup ends.
Awaitable<Result<std::vector<net::Address>>> Server::Lookup(std::string domain, IPOption option) {
  auto to_addresses = [](const std::vector<IP>& ips) {
    std::vector<net::Address> out;
    for (const IP& ip : ips) {
      if (net::Address a = net::IPAddress(ip)) out.push_back(std::move(a));
    }
    return out;
  };
  if (std::vector<IP> ips = hosts_->LookupIP(domain, option); !ips.empty()) {
    co_return to_addresses(ips);
  }
  // The prioritized server, then every server in order (that one again included).
  std::vector<NameServerInterface*> order;
  // With servers 0 and 1 and a domain prioritized to 1, the order becomes 1, 0, 1. Id 0 means that
  // nothing matched.
  if (domain_matcher_) {
    if (uint32_t id = domain_matcher_->Match(domain); id != 0) {
      auto it = domain_index_map_.find(id);
      if (it != domain_index_map_.end()) order.push_back(servers_[it->second].get());
    }
  }
  for (const auto& s : servers_) order.push_back(s.get());
  Error last;
  for (NameServerInterface* server : order) {
    if (server == nullptr) continue;
    // Each server gets its own deadline, not derived from the caller's context.
    Result<std::vector<IP>> ips =
        co_await server->QueryIP(session::Context(), domain, option, query_timeout_);
    // A failure moves on to the next server; only the latest one is kept as the cause of the final
    // error.
    if (!ips) {
      last = newError("failed to lookup ip for domain ", domain, " at server ", server->Name())
                 .Base(ips.error());
      errors::WriteToLog(last);
      continue;
    }
    // An empty success also moves on, and leaves `last` as it was.
    if (!ips->empty()) co_return to_addresses(*ips);
  }
  Error err = newError("returning nil for domain ", domain);
  if (last) err.Base(last);
  co_return std::unexpected(err);
}

// Leaves the query timeout at its default, so each UDP server gets kQueryTimeout.
void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto s = Server::New(ctx, config);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<common::Object>(*s);
  }));
}

}  // namespace norrix::app::dns
