#pragma once
// Stream settings: the protobuf messages every handler carries, their lookup rules, the resolved
// form MemoryStreamConfig that every dial and listen receives, the registry of settings creators
// keyed by protocol name, and the deprecated process-wide transport settings.

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/serial/typed_message.h"
#include "core/transport/internet/config.pb.h"

namespace norrix::transport::internet {

using TransportProtocol = ::norrix::core::transport::internet::TransportProtocol;
using TransportConfig = ::norrix::core::transport::internet::TransportConfig;
using StreamConfig = ::norrix::core::transport::internet::StreamConfig;
using SocketConfig = ::norrix::core::transport::internet::SocketConfig;
using ProxyConfig = ::norrix::core::transport::internet::ProxyConfig;

// A decoded configuration message shared read-only by everything that uses it.
using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// The registry key of a protocol number: "tcp", "udp", "mkcp", "websocket", "http",
// "domainsocket"; any other value "unknown".
std::string_view ProtocolName(TransportProtocol p);

// True for every mode except Off (Redirect also needs IP_TRANSPARENT).
inline bool IsEnabled(SocketConfig::TProxyMode m) { return m != SocketConfig::Off; }

// The message is present and names a tag.
inline bool HasTag(const ProxyConfig* c) { return c != nullptr && !c->tag().empty(); }

// protocol_name when not empty, else the name of protocol.
std::string GetUnifiedProtocolName(const TransportConfig& c);
// The transport's settings message, decoded through the typed-message registry.
Result<MessagePtr> GetTypedSettings(const TransportConfig& c);

// The functions below take stream settings that may be absent (nullptr).

// "tcp" for absent settings; else protocol_name when not empty, else the name of protocol.
std::string GetEffectiveProtocol(const StreamConfig* c);
// The settings of the named transport: the first matching entry of the stream settings, else the
// first matching entry of the deprecated global settings, else a fresh default message. A matching
// entry that cannot be decoded gives its error; no later entry is tried.
Result<MessagePtr> GetTransportSettingsFor(const StreamConfig* c, std::string_view name);
Result<MessagePtr> GetEffectiveTransportSettings(const StreamConfig* c);
// The first security_settings entry of type security_type, decoded; without one, a default message
// of that type; an unknown type fails with "Serial: Unknown type: " and the name.
Result<MessagePtr> GetEffectiveSecuritySettings(const StreamConfig& c);
inline bool HasSecuritySettings(const StreamConfig& c) { return !c.security_type().empty(); }

// The resolved stream settings of one handler, made once and shared read-only by every dial and
// listen of that handler.
struct MemoryStreamConfig {
  // The effective protocol name: the registry key.
  std::string protocol_name;
  // The decoded settings of that transport; never null after ToMemoryStreamConfig succeeded.
  MessagePtr protocol_settings;
  // security_type of the stream settings; empty without a security layer.
  std::string security_type;
  // The decoded security settings; null when security_type is empty.
  MessagePtr security_settings;
  // The socket options; null when the stream settings have none.
  std::shared_ptr<const SocketConfig> socket_settings;
};
using StreamSettings = std::shared_ptr<const MemoryStreamConfig>;

// Resolves stream settings (which may be absent) into their in-memory form.
Result<StreamSettings> ToMemoryStreamConfig(const StreamConfig* c);

// The socket options of settings that may be absent: null when there are none.
inline const SocketConfig* SocketSettingsOf(const StreamSettings& s) {
  return s ? s->socket_settings.get() : nullptr;
}

// The transport settings of `settings` as the transport's own message type, or that type's
// default message when they are absent or of another type.
template <typename T>
const T& TransportSettingsOf(const StreamSettings& settings) {
  const auto* c = settings ? dynamic_cast<const T*>(settings->protocol_settings.get()) : nullptr;
  return c != nullptr ? *c : T::default_instance();
}

// A function that makes a new, empty settings message of one transport.
using ConfigCreator = std::function<std::unique_ptr<google::protobuf::Message>()>;

// Registers the settings creator of a transport. A second registration of the name fails with
// "protocol <name> is already registered" (Error); callers stop the process with it (Must).
Error RegisterProtocolConfigCreatorByName(std::string name, ConfigCreator creator);
// A new settings message of the named transport; "unknown transport protocol: <name>" without a
// creator.
Result<std::unique_ptr<google::protobuf::Message>> CreateTransportConfigByName(
    std::string_view name);

// The deprecated global transport settings: replaced as a whole while the server is being built,
// read by every settings lookup afterwards. Empty at start.
using TransportConfigList = std::shared_ptr<const std::vector<TransportConfig>>;
void SetGlobalTransportSettings(TransportConfigList list);
TransportConfigList GlobalTransportSettings();

}  // namespace norrix::transport::internet
