#pragma once
// The DNS client feature: turns a domain name into IP addresses.

#include <string>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/features/feature.h"

namespace norrix::features::dns {

class Client : public Feature {
 public:
  // Every address of the name, in the resolver's order.
  virtual Awaitable<Result<std::vector<net::Address>>> LookupIP(std::string domain) = 0;
};

inline TypeKey ClientType() { return TypeOf<Client>(); }

// Optional: clients that can ask for one family only. Not features.
class IPv4Lookup {
 public:
  virtual ~IPv4Lookup() = default;
  // The IPv4 addresses of the name; an empty list (no error) when it has none.
  virtual Awaitable<Result<std::vector<net::Address>>> LookupIPv4(std::string domain) = 0;
};

class IPv6Lookup {
 public:
  virtual ~IPv6Lookup() = default;
  // The IPv6 addresses of the name; an empty list (no error) when it has none.
  virtual Awaitable<Result<std::vector<net::Address>>> LookupIPv6(std::string domain) = 0;
};

}  // namespace norrix::features::dns
