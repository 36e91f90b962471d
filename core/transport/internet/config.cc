/*
 * Resolves a handler's stream settings into the form that dials and listens receive.
 * ToMemoryStreamConfig derives the protocol name, takes that transport's settings from the
 * stream's own entries, the global list or a registered creator, in that order, then adds socket
 * options and security settings. Two process-wide states back the lookup: the creator registry,
 * filled by name, and the global list, swapped as a whole under a mutex. The first step that fails
 * returns its error, and no partial result gets out.
 */
#include "core/transport/internet/config.h"

#include <map>
#include <mutex>

#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

namespace {

// Built on first use and never destroyed, so it is ready for registrations made during static
// initialisation and still there at process exit. No lock guards the map: registration must not
// overlap with lookups on other threads.
std::map<std::string, ConfigCreator, std::less<>>& Creators() {
  static auto* m = new std::map<std::string, ConfigCreator, std::less<>>();
  return *m;
}

// `list` is never null: it starts as an empty vector and the setter turns null into one, so
// readers dereference it unchecked.
struct GlobalSettings {
  std::mutex mu;
  TransportConfigList list = std::make_shared<const std::vector<TransportConfig>>();
};

GlobalSettings& Global() {
  static auto* g = new GlobalSettings();
  return *g;
}

// The first entry of `list` for the named transport, decoded; none when no entry matches.
template <typename List>
const TransportConfig* FindEntry(const List& list, std::string_view name) {
  for (const TransportConfig& tc : list) {
    // The result points into `list`, so the caller must keep the list alive while it uses the
    // entry.
    if (GetUnifiedProtocolName(tc) == name) return &tc;
  }
  return nullptr;
}

}  // namespace

std::string_view ProtocolName(TransportProtocol p) {
  switch (p) {
    case core::transport::internet::TCP:
      return "tcp";
    case core::transport::internet::UDP:
      return "udp";
    case core::transport::internet::MKCP:
      return "mkcp";
    case core::transport::internet::WebSocket:
      return "websocket";
    case core::transport::internet::HTTP:
      return "http";
    case core::transport::internet::DomainSocket:
      return "domainsocket";
    default:
      return "unknown";
  }
}

std::string GetUnifiedProtocolName(const TransportConfig& c) {
  if (!c.protocol_name().empty()) return c.protocol_name();
  return std::string(ProtocolName(c.protocol()));
}

Result<MessagePtr> GetTypedSettings(const TransportConfig& c) {
  auto msg = serial::GetInstance(c.settings());
  if (!msg) return std::unexpected(msg.error());
  return MessagePtr(std::move(*msg));
}

std::string GetEffectiveProtocol(const StreamConfig* c) {
  if (c == nullptr) return "tcp";
  if (!c->protocol_name().empty()) return c->protocol_name();
  return std::string(ProtocolName(c->protocol()));
}

Result<MessagePtr> GetTransportSettingsFor(const StreamConfig* c, std::string_view name) {
  if (c != nullptr) {
    if (const TransportConfig* tc = FindEntry(c->transport_settings(), name)) {
      return GetTypedSettings(*tc);
    }
  }
  // This copy of the pointer keeps the list alive while its entry is decoded, even if another
  // thread installs a new list meanwhile.
  TransportConfigList global = GlobalTransportSettings();
  if (const TransportConfig* tc = FindEntry(*global, name)) return GetTypedSettings(*tc);
  auto fresh = CreateTransportConfigByName(name);
  if (!fresh) return std::unexpected(fresh.error());
  return MessagePtr(std::move(*fresh));
}

Result<MessagePtr> GetEffectiveTransportSettings(const StreamConfig* c) {
  // The temporary string lives until the call returns, so passing it as a view is fine.
  return GetTransportSettingsFor(c, GetEffectiveProtocol(c));
}

Result<MessagePtr> GetEffectiveSecuritySettings(const StreamConfig& c) {
  for (const serial::TypedMessage& tm : c.security_settings()) {
    if (tm.type() == c.security_type()) {
      auto msg = serial::GetInstance(tm);
      if (!msg) return std::unexpected(msg.error());
      return MessagePtr(std::move(*msg));
    }
  }
  auto msg = serial::GetInstance(c.security_type());
  if (!msg) return std::unexpected(msg.error());
  return MessagePtr(std::move(*msg));
}

Result<StreamSettings> ToMemoryStreamConfig(const StreamConfig* c) {
  auto settings = GetEffectiveTransportSettings(c);
  if (!settings) return std::unexpected(settings.error());
  auto mem = std::make_shared<MemoryStreamConfig>();
  mem->protocol_name = GetEffectiveProtocol(c);
  mem->protocol_settings = std::move(*settings);
  if (c != nullptr) {
    if (c->has_socket_settings()) {
      mem->socket_settings = std::make_shared<const SocketConfig>(c->socket_settings());
    }
    // With an empty security_type, entries in security_settings are ignored and both security
    // fields keep their empty defaults.
    if (HasSecuritySettings(*c)) {
      auto sec = GetEffectiveSecuritySettings(*c);
      if (!sec) return std::unexpected(sec.error());
      mem->security_settings = std::move(*sec);
      mem->security_type = c->security_type();
    }
  }
  return StreamSettings(std::move(mem));
}

Error RegisterProtocolConfigCreatorByName(std::string name, ConfigCreator creator) {
  auto& m = Creators();
  // Checked before `name` is moved into the map, since the message still needs it.
  if (m.contains(name)) return newError("protocol ", name, " is already registered").AtError();
  m.emplace(std::move(name), std::move(creator));
  return {};
}

Result<std::unique_ptr<google::protobuf::Message>> CreateTransportConfigByName(
    std::string_view name) {
  auto& m = Creators();
  auto it = m.find(name);
  if (it == m.end()) {
    return std::unexpected(newError("unknown transport protocol: ", std::string(name)));
  }
  return it->second();
}

void SetGlobalTransportSettings(TransportConfigList list) {
  if (!list) list = std::make_shared<const std::vector<TransportConfig>>();
  GlobalSettings& g = Global();
  std::lock_guard lock(g.mu);
  g.list = std::move(list);
}

TransportConfigList GlobalTransportSettings() {
  GlobalSettings& g = Global();
  std::lock_guard lock(g.mu);
  // Only the pointer is copied under the lock; a reader keeps its list unchanged after a later
  // replacement.
  return g.list;
}

}  // namespace norrix::transport::internet
