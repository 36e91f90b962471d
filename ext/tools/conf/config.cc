/*
 * Compiles the top level of a JSON configuration into the core protobuf Config in two phases.
 * Decode stores what the document says, with few checks beyond JSON types; Build applies defaults,
 * checks values that depend on each other and wraps the results as typed messages. Inbound and
 * outbound entries keep their protocol settings aside until Build, where the protocol name selects
 * the object that reads them. Build stops at the first error and returns it, often wrapped with
 * the stage that failed. Defaults and shared transport settings are filled into copies of the
 * entries, so the decoded object stays unchanged.
 */
#include "ext/tools/conf/config.h"

#include "core/app/dispatcher/config.pb.h"
#include "core/common/serial/typed_message.h"
#include "ext/tools/conf/app.h"
#include "ext/tools/conf/dns.h"
#include "ext/tools/conf/proxy.h"
#include "ext/tools/conf/router.h"

namespace norrix::tools::conf {
namespace {

namespace proxyman = ::norrix::core::app::proxyman;

// The app objects of the top level in the order the compiled configuration lists them, after the
// dispatcher and the two handler managers. Adding an app is one line.
struct AppKind {
  std::string_view key;
  ConfigCreator create;
  std::string_view build_error;  // wraps a failing Build; empty: passed on as is
};

// The position in this table is also the index into Config::apps_, so Decode and Build must walk
// the same list. The table is built once, on first use. Reordering rows changes the order of apps
// in the output.
const std::vector<AppKind>& AppKinds() {
  static const std::vector<AppKind> kinds = {
      {"api", New<ApiConfig>, ""},
      {"stats", New<StatsConfig>, ""},
      {"log", New<LogConfig>, ""},
      {"routing", New<RouterConfig>, ""},
      {"dns", New<DnsConfig>, "failed to parse DNS config"},
      {"policy", New<PolicyConfig>, ""},
      {"reverse", New<ReverseConfig>, ""},
  };
  return kinds;
}

// The global transport object fills what the entry's stream settings lack; an entry without
// stream settings gets some.
template <typename Entry>
void MergeTransport(const std::optional<TransportConfig>& transport, Entry& entry) {
  // Without a global transport object the entry is left alone, so absent stream settings stay
  // absent and are not built at all.
  if (!transport) return;
  if (!entry.stream_settings) entry.stream_settings.emplace();
  transport->MergeInto(*entry.stream_settings);
}

}  // namespace

bool InboundDetourAllocationConfig::Decode(const json::Value& v, json::Decoder& d) {
  // The && chain stops at the first field that fails, so no later field is read after an error.
  // The other Decode methods here work the same way.
  return json::ExpectObject(v, d) && json::Field(v, "strategy", strategy, d) &&
         json::Field(v, "concurrency", concurrency, d) && json::Field(v, "refresh", refresh, d);
}

Result<proxyman::AllocationStrategy> InboundDetourAllocationConfig::Build() const {
  proxyman::AllocationStrategy config;
  // Matching uses the lower-case copy, while the error below quotes the name as the user wrote it.
  std::string s = ToLower(strategy);
  if (s == "always") {
    config.set_type(proxyman::AllocationStrategy::Always);
  } else if (s == "random") {
    config.set_type(proxyman::AllocationStrategy::Random);
  } else if (s == "external") {
    config.set_type(proxyman::AllocationStrategy::External);
  } else {
    return std::unexpected(newError("unknown allocation strategy: ", strategy));
  }
  // The wrapper message is created only for a value that was given, so a reader can tell an absent
  // number from an explicit 0.
  if (concurrency) config.mutable_concurrency()->set_value(*concurrency);
  if (refresh) config.mutable_refresh()->set_value(*refresh);
  return config;
}

bool SniffingConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "enabled", enabled, d) &&
         json::Field(v, "destOverride", dest_override, d);
}

// "https" and "ssl" are aliases of "tls". Order and repeats are kept: ["tls", "https"] adds "tls"
// twice. One unknown name fails the whole object, and overrides are checked even when enabled is
// false.
Result<proxyman::SniffingConfig> SniffingConfig::Build() const {
  proxyman::SniffingConfig config;
  config.set_enabled(enabled);
  if (dest_override) {
    for (const auto& name : dest_override->items) {
      std::string n = ToLower(name);
      if (n == "http") {
        config.add_destination_override("http");
      } else if (n == "tls" || n == "https" || n == "ssl") {
        config.add_destination_override("tls");
      } else {
        return std::unexpected(newError("unknown protocol: ", name));
      }
    }
  }
  return config;
}

bool MuxConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "enabled", enabled, d) &&
         json::Field(v, "concurrency", concurrency, d);
}

bool ProxyConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "tag", tag, d);
}

Result<::norrix::core::transport::internet::ProxyConfig> ProxyConfig::Build() const {
  // Decode accepts a missing tag; the requirement is enforced only here.
  if (tag.empty()) return std::unexpected(newError("Proxy tag is not set."));
  ::norrix::core::transport::internet::ProxyConfig config;
  config.set_tag(tag);
  return config;
}

// Accepts the same names and aliases as SniffingConfig::Build but yields enum values. A single
// unknown name discards the names already converted.
Result<std::vector<proxyman::KnownProtocols>> ToProtocolList(const StringList& names) {
  std::vector<proxyman::KnownProtocols> out;
  for (const auto& name : names.items) {
    std::string n = ToLower(name);
    if (n == "http") {
      out.push_back(proxyman::HTTP);
    } else if (n == "tls" || n == "https" || n == "ssl") {
      out.push_back(proxyman::TLS);
    } else {
      return std::unexpected(newError("Unknown protocol: ", name));
    }
  }
  return out;
}

bool InboundDetourConfig::Decode(const json::Value& v, json::Decoder& d) {
  // The settings value is only held here, because its shape depends on the protocol; Build passes
  // both to the loader, which does the actual decoding. Mistakes inside "settings" therefore
  // surface during Build, not during Decode.
  return json::ExpectObject(v, d) && json::Field(v, "protocol", protocol, d) &&
         json::Field(v, "port", port, d) && json::Field(v, "listen", listen, d) &&
         json::Field(v, "settings", settings, d) && json::Field(v, "tag", tag, d) &&
         json::Field(v, "allocate", allocate, d) &&
         json::Field(v, "streamSettings", stream_settings, d) &&
         json::Field(v, "domainOverride", domain_override, d) &&
         json::Field(v, "sniffing", sniffing, d);
}

Result<::norrix::core::InboundHandlerConfig> InboundDetourConfig::Build() const {
  proxyman::ReceiverConfig receiver;
  // Checked here and not in Decode, because Config::Build may still give the first inbound the
  // top-level port. The code below relies on port being set.
  if (!port) return std::unexpected(newError("port range not specified in InboundDetour."));
  *receiver.mutable_port_range() = port->Build();
  if (listen) {
    // Address::Decode accepts domains as well, so the demand for an IP address has to be made
    // here.
    if (net::IsDomain(listen->address.Family())) {
      return std::unexpected(
          newError("unable to listen on domain address: ", listen->address.Domain()));
    }
    *receiver.mutable_listen() = listen->Build();
  }
  if (allocate) {
    // The range includes both ends, and concurrency must stay below its size. For 1000-1009 the
    // size is 1009 - 1000 + 1 = 10, so 9 passes and 10 is refused. The subtraction cannot wrap,
    // because a decoded range has from <= to. Other strategies skip this test.
    if (ToLower(allocate->strategy) == "random" && allocate->concurrency &&
        *allocate->concurrency >= port->to - port->from + 1) {
      return std::unexpected(newError("not enough ports. concurrency = ", *allocate->concurrency,
                                      " ports: ", port->from, " - ", port->to));
    }
    auto strategy = allocate->Build();
    if (!strategy) return std::unexpected(strategy.error());
    *receiver.mutable_allocation_strategy() = std::move(*strategy);
  }
  if (stream_settings) {
    auto stream = stream_settings->Build();
    if (!stream) return std::unexpected(stream.error());
    *receiver.mutable_stream_settings() = std::move(*stream);
  }
  if (sniffing) {
    auto s = sniffing->Build();
    if (!s) return std::unexpected(newError("failed to build sniffing config").Base(s.error()));
    *receiver.mutable_sniffing_settings() = std::move(*s);
  }
  if (domain_override) {
    auto protocols = ToProtocolList(*domain_override);
    if (!protocols) {
      return std::unexpected(
          newError("failed to parse inbound detour config").Base(protocols.error()));
    }
    for (auto p : *protocols) receiver.add_domain_override(p);
  }
  // The protocol name selects the settings object, and absent settings are decoded as "{}", so a
  // protocol without mandatory keys needs no "settings".
  auto settings_config = InboundConfigLoader().LoadWithID(settings, protocol);
  if (!settings_config) {
    return std::unexpected(
        newError("failed to load inbound detour config.").Base(settings_config.error()));
  }
  // This flag belongs to the receiver, not to the proxy message, so it is read from the concrete
  // settings object before receiver is serialized below. For other protocols the cast gives null
  // and the field keeps its default.
  if (auto* dokodemo = dynamic_cast<const DokodemoConfig*>(settings_config->get())) {
    receiver.set_receive_original_destination(dokodemo->follow_redirect());
  }
  auto proxy = (*settings_config)->Build();
  if (!proxy) return std::unexpected(proxy.error());
  ::norrix::core::InboundHandlerConfig config;
  // Both parts are packed last: ToTypedMessage serializes its argument, so later changes to
  // receiver would not reach the result. The double dereference unwraps the Result and then the
  // message pointer.
  config.set_tag(tag);
  *config.mutable_receiver_settings() = ::norrix::serial::ToTypedMessage(receiver);
  *config.mutable_proxy_settings() = ::norrix::serial::ToTypedMessage(**proxy);
  return config;
}

bool OutboundDetourConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "protocol", protocol, d) &&
         json::Field(v, "sendThrough", send_through, d) && json::Field(v, "tag", tag, d) &&
         json::Field(v, "settings", settings, d) &&
         json::Field(v, "streamSettings", stream_settings, d) &&
         json::Field(v, "proxySettings", proxy_settings, d) && json::Field(v, "mux", mux, d);
}

Result<::norrix::core::OutboundHandlerConfig> OutboundDetourConfig::Build() const {
  proxyman::SenderConfig sender;
  if (send_through) {
    // As with "listen", a domain decodes without error but is refused as a source address.
    if (net::IsDomain(send_through->address.Family())) {
      return std::unexpected(newError("unable to send through: ", send_through->address.Domain()));
    }
    *sender.mutable_via() = send_through->Build();
  }
  if (stream_settings) {
    auto stream = stream_settings->Build();
    if (!stream) return std::unexpected(stream.error());
    *sender.mutable_stream_settings() = std::move(*stream);
  }
  if (proxy_settings) {
    auto p = proxy_settings->Build();
    if (!p) {
      return std::unexpected(newError("invalid outbound detour proxy settings.").Base(p.error()));
    }
    *sender.mutable_proxy_settings() = std::move(*p);
  }
  // A mux object with enabled false leaves the multiplex settings unset, just like an absent one,
  // and its concurrency is ignored.
  if (mux && mux->enabled) {
    sender.mutable_multiplex_settings()->set_enabled(true);
    sender.mutable_multiplex_settings()->set_concurrency(mux->GetConcurrency());
  }
  // Follows the same path as an inbound: the protocol name picks the object, the object decodes
  // the held settings, and its Build gives the proxy message.
  auto settings_config = OutboundConfigLoader().LoadWithID(settings, protocol);
  if (!settings_config) {
    return std::unexpected(
        newError("failed to parse to outbound detour config.").Base(settings_config.error()));
  }
  auto proxy = (*settings_config)->Build();
  if (!proxy) return std::unexpected(proxy.error());
  ::norrix::core::OutboundHandlerConfig config;
  config.set_tag(tag);
  *config.mutable_sender_settings() = ::norrix::serial::ToTypedMessage(sender);
  *config.mutable_proxy_settings() = ::norrix::serial::ToTypedMessage(**proxy);
  return config;
}

bool Config::Decode(const json::Value& v, json::Decoder& d) {
  if (!json::ExpectObject(v, d)) return false;
  const auto& kinds = AppKinds();
  // Clearing before resizing leaves every slot null, so a second Decode cannot keep an app from an
  // earlier document.
  apps_.clear();
  apps_.resize(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const json::Value* app = v.Find(kinds[i].key);
    if (app == nullptr) continue;
    // The object is created as soon as the key exists, even for "{}". Build takes a non-null slot
    // as the sign that the app was requested, which is how "stats" works without any keys.
    apps_[i] = kinds[i].create();
    if (!apps_[i]->Decode(*app, d)) return false;
  }
  return json::Field(v, "port", port_, d) && json::Field(v, "inbound", inbound_, d) &&
         json::Field(v, "inboundDetour", inbound_detour_, d) &&
         json::Field(v, "inbounds", inbounds_, d) && json::Field(v, "outbound", outbound_, d) &&
         json::Field(v, "outboundDetour", outbound_detour_, d) &&
         json::Field(v, "outbounds", outbounds_, d) && json::Field(v, "transport", transport_, d);
}

Result<::norrix::core::Config> Config::Build() const {
  ::norrix::core::Config config;
  *config.add_app() = ::norrix::serial::ToTypedMessage(::norrix::core::app::dispatcher::Config());
  *config.add_app() = ::norrix::serial::ToTypedMessage(proxyman::InboundConfig());
  *config.add_app() = ::norrix::serial::ToTypedMessage(proxyman::OutboundConfig());

  const auto& kinds = AppKinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The size test covers a Config that was never decoded, whose apps_ is still empty; it is
    // treated as having no app objects.
    if (i >= apps_.size() || apps_[i] == nullptr) {
      // Logging is the one app in the table with a default. It is added at its usual position, so
      // the app order does not depend on whether "log" was written.
      if (kinds[i].key == "log")
        *config.add_app() = ::norrix::serial::ToTypedMessage(DefaultLogConfig());
      continue;
    }
    auto app = apps_[i]->Build();
    if (!app) {
      if (kinds[i].build_error.empty()) return std::unexpected(app.error());
      return std::unexpected(newError(std::string(kinds[i].build_error)).Base(app.error()));
    }
    *config.add_app() = ::norrix::serial::ToTypedMessage(**app);
  }

  std::vector<InboundDetourConfig> inbounds;
  // The single "inbound" comes first, then "inboundDetour", then "inbounds"; the older and newer
  // keys may be mixed. Working on copies lets this const method fill in ports and transport
  // settings, and a repeated Build starts from the same data.
  if (inbound_) inbounds.push_back(*inbound_);
  inbounds.insert(inbounds.end(), inbound_detour_.begin(), inbound_detour_.end());
  inbounds.insert(inbounds.end(), inbounds_.begin(), inbounds_.end());
  // The top-level port serves only the first entry of the joined list, whichever key it came from,
  // and only if that entry has no port. With "port": 1080 and two portless "inbounds", the first
  // listens on 1080 to 1080 and the second fails in its Build. A port_ of 0 counts as not given.
  if (!inbounds.empty() && !inbounds.front().port && port_ != 0) {
    inbounds.front().port = PortRange{port_, port_};
  }
  for (auto& entry : inbounds) {
    // Must run before entry.Build(), which turns the stream settings into their protobuf form.
    MergeTransport(transport_, entry);
    auto built = entry.Build();
    if (!built) return std::unexpected(built.error());
    *config.add_inbound() = std::move(*built);
  }

  std::vector<OutboundDetourConfig> outbounds;
  // The joining order matches the inbounds, and the output keeps it.
  if (outbound_) outbounds.push_back(*outbound_);
  outbounds.insert(outbounds.end(), outbound_detour_.begin(), outbound_detour_.end());
  outbounds.insert(outbounds.end(), outbounds_.begin(), outbounds_.end());
  for (auto& entry : outbounds) {
    MergeTransport(transport_, entry);
    auto built = entry.Build();
    if (!built) return std::unexpected(built.error());
    *config.add_outbound() = std::move(*built);
  }
  return config;
}

}  // namespace norrix::tools::conf
