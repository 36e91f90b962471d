#pragma once
// The DNS app: the server's name resolver when configured. A lookup is answered by the static
// hosts, else by the name server that a prioritized domain names, else by every name server in
// order. Name servers are the system resolver ("localhost") or UDP name servers whose queries are
// routed like any UDP session.
//
// Built whole at creation and only read afterwards (the UDP servers' slots are filled during the
// server's creation, once the dispatcher exists).

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app/dns/config.pb.h"
#include "core/app/dns/hosts.h"
#include "core/app/dns/nameserver.h"
#include "core/common/session/context.h"
#include "core/features/dns/client.h"

namespace norrix::app::dns {

// How long one name server is waited for.
inline constexpr Clock::duration kQueryTimeout = std::chrono::seconds(4);

class Server final : public features::dns::Client,
                     public features::dns::IPv4Lookup,
                     public features::dns::IPv6Lookup,
                     public std::enable_shared_from_this<Server> {
 public:
  // Builds the app from its configuration; `ctx` carries the instance (UDP name servers need its
  // dispatcher). Fails with "unexpected IP length", "failed to create hosts" or "failed to create
  // prioritized domain".
  // `query_timeout` is how long each UDP name server is waited for.
  static Result<std::shared_ptr<Server>> New(const session::Context& ctx, const Config& config,
                                             Clock::duration query_timeout = kQueryTimeout);

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::dns::ClientType(); }

  Awaitable<Result<std::vector<net::Address>>> LookupIP(std::string domain) override;
  Awaitable<Result<std::vector<net::Address>>> LookupIPv4(std::string domain) override;
  Awaitable<Result<std::vector<net::Address>>> LookupIPv6(std::string domain) override;

  // The servers in order (a UDP server's slot is null until the dispatcher exists), for tests.
  const std::vector<std::shared_ptr<NameServerInterface>>& Servers() const { return servers_; }

 private:
  Awaitable<Result<std::vector<net::Address>>> Lookup(std::string domain, IPOption option);
  // Adds the endpoint as a name server; its position, or -1 when nothing was added (TCP).
  int AddNameServer(const session::Context& ctx, const net::Endpoint& endpoint);

  std::unique_ptr<StaticHosts> hosts_;
  std::vector<std::shared_ptr<NameServerInterface>> servers_;
  IP client_ip_;
  std::unique_ptr<strmatcher::MatcherGroup> domain_matcher_;
  std::unordered_map<uint32_t, size_t> domain_index_map_;
  Clock::duration query_timeout_ = kQueryTimeout;
};

// The system resolver as a name server ("localhost"). No deadline of its own.
class LocalNameServer final : public NameServerInterface {
 public:
  explicit LocalNameServer(std::shared_ptr<features::dns::Client> client)
      : client_(std::move(client)) {}
  std::string Name() const override { return "localhost"; }
  Awaitable<Result<std::vector<IP>>> QueryIP(session::Context ctx, std::string domain,
                                             IPOption option, Clock::duration timeout) override;

 private:
  std::shared_ptr<features::dns::Client> client_;
};

// Registers the creator for Config.
void Register();

}  // namespace norrix::app::dns
