#pragma once
// Value types shared by many objects of the configuration language.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/net/network.pb.h"
#include "core/common/net/port.h"
#include "core/common/protocol/headers.pb.h"
#include "ext/encoding/json/decode.h"

namespace norrix::tools::conf {

namespace json = ::norrix::encoding::json;

inline constexpr errors::Component newError{"ext/tools/conf"};

// A JSON array of strings, or one string split at every "," (no trimming).
struct StringList {
  std::vector<std::string> items;
  size_t Len() const { return items.size(); }
  bool Decode(const json::Value& v, json::Decoder& d);
};

// A JSON string read as an IP literal (brackets and surrounding spaces allowed) or a domain.
struct Address {
  net::Address address;
  bool Decode(const json::Value& v, json::Decoder& d);
  net::IPOrDomain Build() const { return net::NewIPOrDomain(address); }
};

using NetworkProto = ::norrix::core::common::net::Network;

// One network name as written; "tcp" and "udp" (any letter case) are known.
struct Network {
  std::string name;
  NetworkProto Build() const;
};

// The same two forms as StringList.
struct NetworkList {
  std::vector<Network> items;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// The networks of a list; an absent list means TCP alone.
std::vector<NetworkProto> BuildNetworks(const std::optional<NetworkList>& list);

// A port (number or decimal text), a range "from-to", or "env:NAME" naming a variable that holds
// either; always within 0..65535 with From <= To once decoded.
struct PortRange {
  uint32_t from = 0;
  uint32_t to = 0;
  bool Decode(const json::Value& v, json::Decoder& d);
  net::PortRange Build() const;
};

// "aes-128-gcm", "chacha20-poly1305" and "none" in any letter case; nothing for other names.
std::optional<::norrix::core::common::protocol::SecurityType> SecurityTypeFromName(
    std::string_view name);

// ASCII lower case.
std::string ToLower(std::string_view s);

// Decimal digits only (no sign, no spaces), at most `max`; nothing otherwise.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max);

}  // namespace norrix::tools::conf
