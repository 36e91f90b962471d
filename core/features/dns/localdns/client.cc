/*
 * Adapts the shared asynchronous resolver to the DNS client interfaces. Each lookup goes through
 * LookupIP, which asks for both families; the single-family lookups then filter its result. The
 * client holds no state but the resolver reference, which a running lookup copies.
 */
#include "core/features/dns/localdns/client.h"

#include "core/common/task/loops.h"
#include "core/features/dns/localdns/resolver.h"

namespace norrix::features::dns::localdns {
namespace {

std::vector<net::Address> OfFamily(std::vector<net::Address> addrs, net::AddressFamily family) {
  // Removes the other family in place and keeps the order; an empty result is a valid answer, not
  // an error.
  std::erase_if(addrs, [family](const net::Address& a) { return a.Family() != family; });
  return addrs;
}

}  // namespace

Client::Client(Executor ex, const Options& options)
    : resolver_(std::make_shared<internal::Resolver>(std::move(ex), options)) {}

Client::~Client() = default;

Awaitable<Result<std::vector<net::Address>>> Client::LookupIP(std::string domain) {
  // Keep the resolver alive across the wait even if this client goes away meanwhile.
  std::shared_ptr<internal::Resolver> r = resolver_;
  auto res = co_await r->Lookup(std::move(domain));
  co_return res;
}

Awaitable<Result<std::vector<net::Address>>> Client::LookupIPv4(std::string domain) {
  // Nothing after this wait touches the client, so it may be destroyed once the lookup is under
  // way.
  auto res = co_await LookupIP(std::move(domain));
  if (!res) co_return res;
  co_return OfFamily(std::move(*res), net::AddressFamily::kIPv4);
}

Awaitable<Result<std::vector<net::Address>>> Client::LookupIPv6(std::string domain) {
  auto res = co_await LookupIP(std::move(domain));
  // A failed lookup passes on unchanged; the filter applies to successful results.
  if (!res) co_return res;
  co_return OfFamily(std::move(*res), net::AddressFamily::kIPv6);
}

std::shared_ptr<Client> New() { return New(task::DefaultLoops().Next()); }

std::shared_ptr<Client> New(Executor ex, const Options& options) {
  return std::make_shared<Client>(std::move(ex), options);
}

}  // namespace norrix::features::dns::localdns
