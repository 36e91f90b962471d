/*
 * Picks a settings structure by a name in the document and decodes it. Load reads the name and
 * finds the settings, LoadWithID lower-cases the name and decodes, and ConfigCreatorCache makes
 * the empty structure. The result is decoded but not built: the caller still has to call Build on
 * it. The functions at the end hold one table for each kind of name.
 */
#include "ext/tools/conf/loader.h"

#include "ext/tools/conf/headers.h"
#include "ext/tools/conf/proxy.h"

namespace norrix::tools::conf {

Error ConfigCreatorCache::RegisterCreator(const std::string& name, ConfigCreator creator) {
  // Names are compared exactly, while LoadWithID looks up lower-case text, so a name registered
  // with capitals would not be found through it.
  if (creators_.contains(name)) return newError(name, " already registered.");
  creators_.emplace(name, std::move(creator));
  return {};
}

Result<std::unique_ptr<Buildable>> ConfigCreatorCache::CreateConfig(const std::string& name) const {
  auto it = creators_.find(name);
  if (it == creators_.end()) return std::unexpected(newError("unknown config id: ", name));
  return it->second();
}

// The parsed document is released and not freed, so the returned reference stays valid until the
// process ends.
const json::Value& EmptyObject() {
  static const auto* doc = [] {
    json::Decoder d;
    return json::Parse("{}", d).release();
  }();
  return doc->root();
}

Result<std::unique_ptr<Buildable>> JSONConfigLoader::LoadWithID(const json::Value* settings,
                                                                const std::string& name) const {
  auto config = cache_.CreateConfig(ToLower(name));
  if (!config) return config;
  json::Decoder d;
  // Decoding "{}" for missing settings sends the structure through its normal Decode, which then
  // finds an object without keys.
  if (!(*config)->Decode(settings ? *settings : EmptyObject(), d)) {
    return std::unexpected(d.error());
  }
  return config;
}

Result<JSONConfigLoader::Loaded> JSONConfigLoader::Load(const json::Value& object) const {
  json::Decoder d;
  if (!object.IsObject()) {
    // TypeError is called for its effect on d, which then holds the error to return.
    json::TypeError(object, "object", d);
    return std::unexpected(d.error());
  }
  const json::Value* id_value = object.FindExact(id_key_);
  if (id_value == nullptr) return std::unexpected(newError(id_key_, " not found in JSON context"));
  std::string id;
  if (id_value->kind != json::Kind::kString) {
    json::TypeError(*id_value, "string", d);
    return std::unexpected(d.error());
  }
  id = id_value->text;
  const json::Value* settings = &object;
  // With an empty key the settings are the whole object, so the structure's Decode also sees the
  // id member and must accept it.
  if (!config_key_.empty()) settings = object.FindExact(config_key_);
  // Runs before id is moved into the result, which keeps the name in its original letter case.
  auto config = LoadWithID(settings, id);
  if (!config) return std::unexpected(config.error());
  return Loaded{std::move(*config), std::move(id)};
}

// Adding a protocol, a header or a response is one line in its table.

const JSONConfigLoader& InboundConfigLoader() {
  // Keys must be lower case. A name listed twice is dropped without an error, unlike in
  // RegisterCreator, because the map is filled straight from the list.
  static const JSONConfigLoader loader(
      {
          {"dokodemo-door", New<DokodemoConfig>},
          {"http", New<HttpServerConfig>},
          {"shadowsocks", New<ShadowsocksServerConfig>},
          {"socks", New<SocksServerConfig>},
          {"quorm", New<QuormInboundConfig>},
          {"mtproto", New<MTProtoServerConfig>},
      },
      "protocol", "settings");
  return loader;
}

const JSONConfigLoader& OutboundConfigLoader() {
  // Names shared with the inbound table, such as "socks", give a different structure here, so a
  // new protocol may need a line in both.
  static const JSONConfigLoader loader(
      {
          {"blackhole", New<BlackholeConfig>},
          {"freedom", New<FreedomConfig>},
          {"shadowsocks", New<ShadowsocksClientConfig>},
          {"quorm", New<QuormOutboundConfig>},
          {"socks", New<SocksClientConfig>},
          {"mtproto", New<MTProtoClientConfig>},
      },
      "protocol", "settings");
  return loader;
}

const JSONConfigLoader& PacketHeaderLoader() {
  static const JSONConfigLoader loader(
      {
          {"none", New<NoOpAuthenticator>},
          {"srtp", New<SRTPAuthenticator>},
          {"utp", New<UTPAuthenticator>},
          {"wechat-video", New<WechatVideoAuthenticator>},
          {"dtls", New<DTLSAuthenticator>},
          {"wireguard", New<WireguardAuthenticator>},
      },
      "type", "");
  return loader;
}

const JSONConfigLoader& TCPHeaderLoader() {
  // "none" builds a different message here than in the packet table: the noop ConnectionConfig,
  // not the noop Config.
  static const JSONConfigLoader loader(
      {
          {"none", New<NoOpConnectionAuthenticator>},
          {"http", New<HTTPAuthenticator>},
      },
      "type", "");
  return loader;
}

const JSONConfigLoader& BlackholeResponseLoader() {
  static const JSONConfigLoader loader(
      {
          {"none", New<NoneResponse>},
          {"http", New<HttpResponse>},
      },
      "type", "");
  return loader;
}

}  // namespace norrix::tools::conf
