#pragma once
// Stream settings of handlers ("streamSettings") and the deprecated global "transport" object.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/internet/config.pb.h"
#include "core/transport/internet/tls/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// The written transport name ("kcp", "WS", "h2"...) as the registry's name, or
// "Config: unknown transport protocol: " and the name.
Result<std::string> BuildTransportProtocol(std::string_view name);

// One kind of transport settings object, in the order the compiled stream settings list them.
struct TransportSettingsKind {
  std::string_view key;            // "tcpSettings"
  std::string_view protocol_name;  // "tcp"
  ConfigCreator create;
  std::string_view build_error;  // wraps a failing Build; empty: passed on as is
  bool from_global = true;       // taken from the global "transport" object into handlers
};
const std::vector<TransportSettingsKind>& TransportSettingsKinds();

// The transport settings objects present, one slot per kind (shared: the global object's
// settings are merged into many handlers).
using TransportSettings = std::vector<std::shared_ptr<const Buildable>>;

struct TLSCertConfig {
  std::string certificate_file;
  std::optional<std::vector<std::string>> certificate;
  std::string key_file;
  std::optional<std::vector<std::string>> key;
  std::string usage;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::transport::internet::tls::Certificate> Build() const;
};

struct TLSConfig {
  bool allow_insecure = false;
  bool allow_insecure_ciphers = false;
  std::vector<TLSCertConfig> certificates;
  std::string server_name;
  std::optional<StringList> alpn;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::transport::internet::tls::Config> Build() const;
};

struct SocketConfig {
  int32_t mark = 0;
  std::optional<bool> tcp_fast_open;
  std::string tproxy;
  bool Decode(const json::Value& v, json::Decoder& d);
  ::norrix::core::transport::internet::SocketConfig Build() const;
};

struct StreamConfig {
  std::optional<std::string> network;
  std::string security;
  std::optional<TLSConfig> tls_settings;
  TransportSettings transports;
  std::optional<SocketConfig> sockopt;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<::norrix::core::transport::internet::StreamConfig> Build() const;
};

// The global "transport" object: settings that handlers without their own take over.
struct TransportConfig {
  TransportSettings transports;
  bool Decode(const json::Value& v, json::Decoder& d);
  // Fills the slots of `stream` that are empty.
  void MergeInto(StreamConfig& stream) const;
};

// The file's content when `file` is not empty, else the lines joined with "\n", else
// "both file and bytes are empty.".
Result<std::string> ReadFileOrString(const std::string& file,
                                     const std::optional<std::vector<std::string>>& lines);

}  // namespace norrix::tools::conf
