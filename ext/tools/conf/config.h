/*
 * Each structure here is used in two steps: Decode fills it from JSON, then the const Build turns
 * it into a protobuf message or returns an error. MuxConfig is the exception: it has no Build,
 * only a getter. Config sits at the top and holds the handler entries, which in turn hold the
 * stream, sniffing, proxy and mux parts. It can be moved but not copied, because apps_ owns its
 * elements through unique_ptr.
 */
#pragma once
// The top level of the configuration language and its handler entries.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/proxyman/config.pb.h"
#include "core/config.pb.h"
#include "ext/tools/conf/transport.h"

namespace norrix::tools::conf {

struct InboundDetourAllocationConfig {
  std::string strategy;
  // Optional, so that a document without the key can be told from one that writes 0.
  std::optional<uint32_t> concurrency;
  std::optional<uint32_t> refresh;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::app::proxyman::AllocationStrategy> Build() const;
};

struct SniffingConfig {
  bool enabled = false;
  std::optional<StringList> dest_override;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::app::proxyman::SniffingConfig> Build() const;
};

struct MuxConfig {
  bool enabled = false;
  // 0 stands for "not set", so a document that writes 0 also gets 8 from GetConcurrency. Read the
  // value through that getter, not from this field.
  uint16_t concurrency = 0;
  bool Decode(const json::Value& v, json::Decoder& d);
  // 8 when not set.
  uint32_t GetConcurrency() const { return concurrency == 0 ? 8 : concurrency; }
};

struct ProxyConfig {
  std::string tag;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::transport::internet::ProxyConfig> Build() const;
};

struct InboundDetourConfig {
  std::string protocol;
  std::optional<PortRange> port;
  std::optional<Address> listen;
  // Not owned. Whoever holds the parsed JSON must keep it alive until Build has run, because the
  // value is read only then.
  const json::Value* settings = nullptr;  // decoded when built, by the protocol's structure
  std::string tag;
  std::optional<InboundDetourAllocationConfig> allocate;
  std::optional<StreamConfig> stream_settings;
  std::optional<StringList> domain_override;
  std::optional<SniffingConfig> sniffing;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::InboundHandlerConfig> Build() const;
};

struct OutboundDetourConfig {
  std::string protocol;
  std::optional<Address> send_through;
  std::string tag;
  // Borrowed in the same way as the inbound settings, with the same lifetime rule.
  const json::Value* settings = nullptr;
  std::optional<StreamConfig> stream_settings;
  std::optional<ProxyConfig> proxy_settings;
  std::optional<MuxConfig> mux;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::OutboundHandlerConfig> Build() const;
};

// "http", "tls", "https" and "ssl" (any letter case) as known protocols.
Result<std::vector<::norrix::core::app::proxyman::KnownProtocols>> ToProtocolList(
    const StringList& names);

// The whole document.
class Config {
 public:
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::Config> Build() const;

 private:
  uint16_t port_ = 0;
  // One slot per app kind (config.cc), in the order the compiled configuration lists them.
  std::vector<std::unique_ptr<Buildable>> apps_;
  std::optional<InboundDetourConfig> inbound_;
  // No optional is needed around the lists, since an empty list already says that there are no
  // entries.
  std::vector<InboundDetourConfig> inbound_detour_;
  std::vector<InboundDetourConfig> inbounds_;
  std::optional<OutboundDetourConfig> outbound_;
  std::vector<OutboundDetourConfig> outbound_detour_;
  std::vector<OutboundDetourConfig> outbounds_;
  std::optional<TransportConfig> transport_;
};

}  // namespace norrix::tools::conf
