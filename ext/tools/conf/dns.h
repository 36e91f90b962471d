#pragma once
// The "dns" object: name servers (with the domains each is asked first for), static hosts and the
// client address announced to servers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/dns/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// A name server: an address text (port 53), or {"address", "port", "domains"}.
struct NameServerConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  std::vector<std::string> domains;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::app::dns::NameServer> Build() const;
};

class DnsConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<NameServerConfig> servers_;
  // Domain pattern -> address, in document order (the last of equal keys wins).
  std::vector<std::pair<std::string, Address>> hosts_;
  std::optional<Address> client_ip_;
};

}  // namespace norrix::tools::conf
