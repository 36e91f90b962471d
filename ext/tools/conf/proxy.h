/*
 * Holds the settings of each proxy protocol between two steps: Decode takes them from a JSON
 * value, and the const Build turns the stored fields into a protocol message or an error. Build
 * works from what Decode left behind, so Decode has to come first. Users, clients and the
 * blackhole response are kept as pointers into the parsed JSON, not as copies, so that JSON must
 * stay alive and unmoved until Build has run. Small structs such as SocksAccount and RemoteServer
 * are shared between protocols.
 */
#pragma once
// Protocol settings of inbound and outbound handlers, chosen by "protocol" through
// InboundConfigLoader and OutboundConfigLoader.

#include <optional>
#include <string>
#include <vector>

#include "core/proxy/blackhole/config.pb.h"
#include "core/proxy/mtproto/config.pb.h"
#include "ext/tools/conf/headers.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// Inbound "dokodemo-door".
class DokodemoConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;
  // Read by the inbound handler builder as well: the receiver keeps redirected destinations.
  bool follow_redirect() const { return follow_redirect_; }

 private:
  // An optional keeps "not given" apart from any real address, which a default-constructed value
  // could not do.
  std::optional<Address> address_;
  uint16_t port_ = 0;
  std::optional<NetworkList> network_;
  uint32_t timeout_ = 0;
  bool follow_redirect_ = false;
  uint32_t user_level_ = 0;
};

// Serves the socks and, through the HttpAccount alias, the http inbound, so a change to its keys
// or checks affects both.
struct SocksAccount {
  std::string username;
  std::string password;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// Inbound "socks".
class SocksServerConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::string auth_;
  std::vector<SocksAccount> accounts_;
  bool udp_ = false;
  std::optional<Address> ip_;
  uint32_t timeout_ = 0;
  uint32_t user_level_ = 0;
};

// A server of an outbound: its users are kept raw, each decoded twice at build time (as a user
// and as the protocol's account).
struct RemoteServer {
  std::optional<Address> address;
  uint16_t port = 0;
  // Non-owning: copying a RemoteServer copies the pointers only, and both copies still depend on
  // the parsed JSON.
  std::vector<const json::Value*> users;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// Outbound "socks".
class SocksClientConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<RemoteServer> servers_;
};

// The same two keys, "user" and "pass".
using HttpAccount = SocksAccount;

// Inbound "http".
class HttpServerConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  uint32_t timeout_ = 0;
  std::vector<HttpAccount> accounts_;
  bool allow_transparent_ = false;
  uint32_t user_level_ = 0;
};

// Inbound "shadowsocks".
class ShadowsocksServerConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::string method_;
  std::string password_;
  bool udp_ = false;
  // Eight bits wide, so it holds 0 to 255, while the user levels of the socks, http and freedom
  // settings have 32 bits.
  uint8_t level_ = 0;
  std::string email_;
  // Three states: unset, false and true. The outbound target below uses a plain bool, where unset
  // and false look the same.
  std::optional<bool> ota_;
  std::optional<NetworkList> network_;
};

// Carries a single set of credentials per server, unlike RemoteServer with its list of users.
struct ShadowsocksServerTarget {
  std::optional<Address> address;
  uint16_t port = 0;
  std::string method;
  std::string password;
  std::string email;
  bool ota = false;
  uint8_t level = 0;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// Outbound "shadowsocks".
class ShadowsocksClientConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<ShadowsocksServerTarget> servers_;
};

// Inbound "mtproto".
class MTProtoServerConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  // Non-owning pointers into the parsed JSON, which must outlive this object's Build.
  std::vector<const json::Value*> users_;
};

// Outbound "mtproto": no settings.
using MTProtoClientConfig = EmptySettings<::norrix::core::proxy::mtproto::ClientConfig>;

// Outbound "freedom".
class FreedomConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::string domain_strategy_;
  // Starts at 600, while the other timeouts here start at 0; that value reaches Build unless
  // Decode replaces it.
  uint32_t timeout_ = 600;
  std::string redirect_;
  uint32_t user_level_ = 0;
};

// Outbound "blackhole"; its "response" is chosen by BlackholeResponseLoader.
class BlackholeConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  // Null until a response has been decoded, so it needs a check before use; otherwise it points
  // into JSON owned elsewhere.
  const json::Value* response_ = nullptr;
};

using NoneResponse = EmptySettings<::norrix::core::proxy::blackhole::NoneResponse>;
using HttpResponse = EmptySettings<::norrix::core::proxy::blackhole::HTTPResponse>;

struct QuormDefaultConfig {
  uint16_t alter_id = 0;
  uint8_t level = 0;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// Used in two places of the inbound: directly and inside FeaturesConfig. Both can be present at
// once, so Build has two possible sources for the target.
struct QuormDetourConfig {
  std::string to;
  bool Decode(const json::Value& v, json::Decoder& d);
};

struct FeaturesConfig {
  std::optional<QuormDetourConfig> detour;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// Inbound "quorm".
class QuormInboundConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<const json::Value*> clients_;
  // Unset differs from a present object whose fields are all zero.
  std::optional<QuormDefaultConfig> default_;
  std::optional<QuormDetourConfig> detour_;
  std::optional<FeaturesConfig> features_;
  bool secure_only_ = false;
};

// Outbound "quorm".
class QuormOutboundConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<RemoteServer> targets_;
};

}  // namespace norrix::tools::conf
