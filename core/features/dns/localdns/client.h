#pragma once
// The DNS client used when no DNS app is configured: the system's stub resolver (the configured
// name servers and the hosts file, read by c-ares itself), driven asynchronously by the I/O loop.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/features/dns/client.h"

namespace norrix::features::dns::localdns {

namespace internal {
class Resolver;
}

// Overrides of the system's resolver configuration, for tests. The defaults change nothing.
struct Options {
  // The resolver configuration file; empty for the system's.
  std::string resolv_conf;
  // Name servers as "ip:port,..." in place of the configured ones; empty keeps them.
  std::string servers;
  // Read the hosts file that the CARES_HOSTS environment variable names, if set, instead of the
  // system's.
  bool hosts_from_env = false;
  // The time-out of the first attempt of a query; 0 keeps the resolver's.
  std::chrono::milliseconds timeout{0};
};

class Client final : public dns::Client, public IPv4Lookup, public IPv6Lookup {
 public:
  explicit Client(Executor ex, const Options& options = {});
  ~Client() override;

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return ClientType(); }

  // No deadline of its own: the resolver's time-outs and attempts apply. Failures are the
  // resolver's errors unchanged.
  Awaitable<Result<std::vector<net::Address>>> LookupIP(std::string domain) override;
  // LookupIP filtered to one family (IPv4-mapped addresses count as IPv4).
  Awaitable<Result<std::vector<net::Address>>> LookupIPv4(std::string domain) override;
  Awaitable<Result<std::vector<net::Address>>> LookupIPv6(std::string domain) override;

 private:
  std::shared_ptr<internal::Resolver> resolver_;
};

// A client on one of the process's event loops with the system's configuration.
std::shared_ptr<Client> New();
std::shared_ptr<Client> New(Executor ex, const Options& options = {});

}  // namespace norrix::features::dns::localdns
