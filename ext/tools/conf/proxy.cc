/*
 * Turns the JSON settings of each proxy protocol into its protobuf configuration message. Decode
 * only copies keys into members; required values, ciphers, secrets and redirect addresses are
 * checked in Build. Socks client, MTProto and Quorm users stay raw JSON until Build, which reads
 * each one twice, for the common fields and for the account, and joins them in MakeUser. The
 * blackhole response is also left raw and goes through its loader table. The parsed document must
 * therefore stay alive until Build has returned.
 */
#include "ext/tools/conf/proxy.h"

#include "core/common/net/port.h"
#include "core/common/protocol/headers.pb.h"
#include "core/common/protocol/server_spec.pb.h"
#include "core/common/protocol/user.pb.h"
#include "core/common/serial/typed_message.h"
#include "core/proxy/dokodemo/config.pb.h"
#include "core/proxy/freedom/config.pb.h"
#include "core/proxy/http/config.pb.h"
#include "core/proxy/quorm/account.pb.h"
#include "core/proxy/quorm/inbound/config.pb.h"
#include "core/proxy/quorm/outbound/config.pb.h"
#include "core/proxy/shadowsocks/config.pb.h"
#include "core/proxy/socks/config.pb.h"

namespace norrix::tools::conf {
namespace {

namespace protocol = ::norrix::core::common::protocol;
namespace socks = ::norrix::core::proxy::socks;
namespace quorm = ::norrix::core::proxy::quorm;
namespace freedom = ::norrix::core::proxy::freedom;
namespace shadowsocks = ::norrix::core::proxy::shadowsocks;
namespace mtproto = ::norrix::core::proxy::mtproto;

// The keys of the common user object.
struct UserFields {
  // Must stay ahead of email: the Shadowsocks builders fill this structure by position, as in
  // UserFields{level_, email_}.
  uint32_t level = 0;
  std::string email;
  bool Decode(const json::Value& v, json::Decoder& d) {
    return json::ExpectObject(v, d) && json::Field(v, "level", level, d) &&
           json::Field(v, "email", email, d);
  }
};

// Decodes a raw user object into `out`; the decoding error when it does not fit.
template <typename T>
Error DecodeRaw(const json::Value* raw, T& out) {
  // A new decoder for each call, so the returned error belongs to this object alone. A null
  // pointer is not an error: `out` keeps the values it had.
  json::Decoder d;
  if (raw != nullptr && !json::Decode(*raw, out, d)) return d.error();
  return {};
}

// The account can be any protobuf message, because ToTypedMessage stores it together with its
// type. That lets one User message carry Quorm, Shadowsocks, Socks and MTProto accounts.
protocol::User MakeUser(const UserFields& fields, const google::protobuf::Message& account) {
  protocol::User user;
  user.set_level(fields.level);
  user.set_email(fields.email);
  *user.mutable_account() = ::norrix::serial::ToTypedMessage(account);
  return user;
}

// The Quorm half of a user object. It is decoded from the same JSON object as UserFields, and each
// takes only its own keys, so neither may reject a key it does not know.
struct QuormAccount {
  std::string id;
  uint16_t alter_id = 0;
  std::string security;
  bool Decode(const json::Value& v, json::Decoder& d) {
    return json::ExpectObject(v, d) && json::Field(v, "id", id, d) &&
           json::Field(v, "alterId", alter_id, d) && json::Field(v, "security", security, d);
  }
  quorm::Account Build() const {
    quorm::Account account;
    account.set_id(id);
    account.set_alter_id(alter_id);
    // Falls back to AUTO when SecurityTypeFromName returns no type for the text, so this Build has
    // no failing branch and returns a plain message instead of a Result.
    account.mutable_security_settings()->set_type(
        SecurityTypeFromName(security).value_or(protocol::AUTO));
    return account;
  }
};

// Inbound clients and outbound users both come through here, so the two sides accept the same keys
// and report the same "invalid Quorm user" error.
Result<protocol::User> BuildQuormUser(const json::Value* raw) {
  UserFields fields;
  QuormAccount account;
  Error e = DecodeRaw(raw, fields);
  // The second read runs only when the first left no error, so e keeps the first failure.
  if (!e) e = DecodeRaw(raw, account);
  if (e) return std::unexpected(newError("invalid Quorm user").Base(e));
  return MakeUser(fields, account.Build());
}

// Compares in lower case and accepts the AEAD ciphers under more than one spelling: "AES-128-GCM"
// and "aead_aes_128_gcm" both give AES_128_GCM. Text that matches nothing gives UNKNOWN, which
// BuildShadowsocksAccount turns into an error, so a new cipher needs a line here before a document
// can name it.
shadowsocks::CipherType CipherFromString(std::string_view name) {
  std::string n = ToLower(name);
  if (n == "aes-128-cfb") return shadowsocks::AES_128_CFB;
  if (n == "aes-256-cfb") return shadowsocks::AES_256_CFB;
  if (n == "chacha20") return shadowsocks::CHACHA20;
  if (n == "chacha20-ietf") return shadowsocks::CHACHA20_IETF;
  if (n == "aes-128-gcm" || n == "aead_aes_128_gcm") return shadowsocks::AES_128_GCM;
  if (n == "aes-256-gcm" || n == "aead_aes_256_gcm") return shadowsocks::AES_256_GCM;
  if (n == "chacha20-poly1305" || n == "aead_chacha20_poly1305" || n == "chacha20-ietf-poly1305")
    return shadowsocks::CHACHA20_POLY1305;
  return shadowsocks::UNKNOWN;
}

// The password and cipher of a Shadowsocks account, checked in this order.
Result<shadowsocks::Account> BuildShadowsocksAccount(const std::string& password,
                                                     const std::string& method,
                                                     shadowsocks::Account::OneTimeAuth ota) {
  if (password.empty()) return std::unexpected(newError("Shadowsocks password is not specified."));
  shadowsocks::CipherType cipher = CipherFromString(method);
  if (cipher == shadowsocks::UNKNOWN) {
    // Shows the method as written, not the lower-cased copy used for the lookup.
    return std::unexpected(newError("unknown cipher method: ", method));
  }
  shadowsocks::Account account;
  account.set_password(password);
  account.set_cipher_type(cipher);
  account.set_ota(ota);
  return account;
}

struct MTProtoAccount {
  std::string secret;
  bool Decode(const json::Value& v, json::Decoder& d) {
    return json::ExpectObject(v, d) && json::Field(v, "secret", secret, d);
  }
  // The 16 bytes the 32 hexadecimal digits encode; the secret appears in no error.
  Result<mtproto::Account> Build() const {
    // With exactly 32 characters, i / 2 in the loop runs from 0 to 15 and stays inside the 16
    // bytes, so this test has to come first.
    if (secret.size() != 32) return std::unexpected(newError("MTProto secret must have 32 chars"));
    // Starts as zero bytes because the loop ORs each half into place.
    std::string bytes(16, '\0');
    for (size_t i = 0; i < secret.size(); ++i) {
      int digit = HexDigit(secret[i]);
      if (digit < 0) {
        return std::unexpected(
            newError("failed to decode secret: ")
                .Base(Error::Foreign("invalid hexadecimal digit at offset " + std::to_string(i))));
      }
      // The digit at an even offset fills the high four bits, the next one the low four. For "a7",
      // i = 0 gives 10 << 4 = 0xA0, then i = 1 ORs in 7 and the byte is 0xA7.
      bytes[i / 2] = static_cast<char>(bytes[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    }
    mtproto::Account account;
    account.set_secret(std::move(bytes));
    return account;
  }
  // Gives 0 to 15 for a digit in either letter case and -1 for other characters. Since 0 is a
  // valid digit, the caller has to test for a negative result.
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

// host ":" port, the host of an IPv6 address in brackets; the port may be empty of host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return std::unexpected(
        Error::Foreign("address " + std::string(hostport) + ": " + std::string(why)));
  };
  // Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:443" gives host "::1"
  // and port "443", and ":80" gives an empty host and port "80". The port text is not checked
  // here; FreedomConfig::Build hands it to net::PortFromString.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  if (host.starts_with('[')) {
    // "[::1]" without a port also ends here: its last colon lies inside the brackets, so the host
    // part is "[:".
    if (!host.ends_with(']')) return fail("missing ']' in address");
    // Both brackets are known to be present, so the size is at least 2 and the subtraction cannot
    // wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // "::1:80" without brackets leaves "::1" as the host and is refused, since nothing shows where
    // the address ends and the port begins.
    return fail(host.find(':') != std::string_view::npos ? "too many colons in address"
                                                         : "unexpected bracket in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace

bool RemoteServer::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "address", address, d) &&
         json::Field(v, "port", port, d) && json::Field(v, "users", users, d);
}

// dokodemo-door

bool DokodemoConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "address", address_, d) &&
         json::Field(v, "port", port_, d) && json::Field(v, "network", network_, d) &&
         json::Field(v, "timeout", timeout_, d) &&
         json::Field(v, "followRedirect", follow_redirect_, d) &&
         json::Field(v, "userLevel", user_level_, d);
}

Result<MessagePtr> DokodemoConfig::Build() const {
  auto config = std::make_unique<::norrix::core::proxy::dokodemo::Config>();
  // Without an address the message field stays unset, which a reader of the message can tell from
  // a field that was filled.
  if (address_) *config->mutable_address() = address_->Build();
  config->set_port(port_);
  for (auto n : BuildNetworks(network_)) config->add_networks(n);
  config->set_timeout(timeout_);
  config->set_follow_redirect(follow_redirect_);
  config->set_user_level(user_level_);
  return config;
}

// socks

bool SocksAccount::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "user", username, d) &&
         json::Field(v, "pass", password, d);
}

bool SocksServerConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "auth", auth_, d) &&
         json::Field(v, "accounts", accounts_, d) && json::Field(v, "udp", udp_, d) &&
         json::Field(v, "ip", ip_, d) && json::Field(v, "timeout", timeout_, d) &&
         json::Field(v, "userLevel", user_level_, d);
}

Result<MessagePtr> SocksServerConfig::Build() const {
  auto config = std::make_unique<socks::ServerConfig>();
  config->set_auth_type(auth_ == "password" ? socks::PASSWORD : socks::NO_AUTH);
  // The message field is a map keyed by user name, so of entries with the same name the last
  // password stays. HttpServerConfig::Build fills its accounts the same way.
  for (const auto& a : accounts_) (*config->mutable_accounts())[a.username] = a.password;
  config->set_udp_enabled(udp_);
  if (ip_) *config->mutable_address() = ip_->Build();
  // The field is kept for older servers; the compiler still fills it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  config->set_timeout(timeout_);
#pragma clang diagnostic pop
  config->set_user_level(user_level_);
  return config;
}

bool SocksClientConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "servers", servers_, d);
}

// Makes one endpoint for each server, in document order, with that server's users. The first
// server or user that fails ends the build, and the partly filled message is freed with `config`.
Result<MessagePtr> SocksClientConfig::Build() const {
  auto config = std::make_unique<socks::ClientConfig>();
  for (const auto& s : servers_) {
    // Nothing can be dialled without an address.
    if (!s.address) return std::unexpected(newError("Socks server address is not set."));
    protocol::ServerEndpoint* server = config->add_server();
    *server->mutable_address() = s.address->Build();
    server->set_port(s.port);
    for (const json::Value* raw : s.users) {
      UserFields fields;
      // The common fields and the account are read from the same object but have separate error
      // texts, while Quorm and MTProto report both reads under one.
      if (Error e = DecodeRaw(raw, fields)) {
        return std::unexpected(newError("failed to parse Socks user").Base(e));
      }
      SocksAccount account;
      if (Error e = DecodeRaw(raw, account)) {
        return std::unexpected(newError("failed to parse socks account").Base(e));
      }
      // SocksAccount is the JSON form; MakeUser needs a protobuf message, so the two values are
      // copied over.
      socks::Account msg;
      msg.set_username(account.username);
      msg.set_password(account.password);
      *server->add_user() = MakeUser(fields, msg);
    }
  }
  return config;
}

// http

bool HttpServerConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "timeout", timeout_, d) &&
         json::Field(v, "accounts", accounts_, d) &&
         json::Field(v, "allowTransparent", allow_transparent_, d) &&
         json::Field(v, "userLevel", user_level_, d);
}

// Has no failing branch: what Decode accepted is copied over, and the Result type is there to fit
// the Buildable interface.
Result<MessagePtr> HttpServerConfig::Build() const {
  auto config = std::make_unique<::norrix::core::proxy::http::ServerConfig>();
  config->set_timeout(timeout_);
  for (const auto& a : accounts_) (*config->mutable_accounts())[a.username] = a.password;
  config->set_allow_transparent(allow_transparent_);
  config->set_user_level(user_level_);
  return config;
}

// shadowsocks

bool ShadowsocksServerConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "method", method_, d) &&
         json::Field(v, "password", password_, d) && json::Field(v, "udp", udp_, d) &&
         json::Field(v, "level", level_, d) && json::Field(v, "email", email_, d) &&
         json::Field(v, "ota", ota_, d) && json::Field(v, "network", network_, d);
}

Result<MessagePtr> ShadowsocksServerConfig::Build() const {
  auto config = std::make_unique<shadowsocks::ServerConfig>();
  config->set_udp_enabled(udp_);
  for (auto n : BuildNetworks(network_)) config->add_network(n);
  // Tests first whether the key was given, then what it says: no key gives Auto, true gives
  // Enabled and false gives Disabled.
  auto ota = !ota_   ? shadowsocks::Account::Auto
             : *ota_ ? shadowsocks::Account::Enabled
                     : shadowsocks::Account::Disabled;
  auto account = BuildShadowsocksAccount(password_, method_, ota);
  if (!account) return std::unexpected(account.error());
  *config->mutable_user() = MakeUser(UserFields{level_, email_}, *account);
  return config;
}

bool ShadowsocksServerTarget::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "address", address, d) &&
         json::Field(v, "port", port, d) && json::Field(v, "method", method, d) &&
         json::Field(v, "password", password, d) && json::Field(v, "email", email, d) &&
         json::Field(v, "ota", ota, d) && json::Field(v, "level", level, d);
}

bool ShadowsocksClientConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "servers", servers_, d);
}

// Each server is checked in a fixed order: address, port, then password and cipher in
// BuildShadowsocksAccount. The first failure is the one reported, and the endpoint is added only
// after all of them pass. Password and cipher belong to the server entry itself, so each endpoint
// gets exactly one user.
Result<MessagePtr> ShadowsocksClientConfig::Build() const {
  if (servers_.empty()) return std::unexpected(newError("0 Shadowsocks server configured."));
  auto config = std::make_unique<shadowsocks::ClientConfig>();
  for (const auto& s : servers_) {
    if (!s.address) return std::unexpected(newError("Shadowsocks server address is not set."));
    if (s.port == 0) return std::unexpected(newError("Invalid Shadowsocks port."));
    // Passes Enabled or Disabled but never Auto, unlike the server side.
    auto account = BuildShadowsocksAccount(
        s.password, s.method,
        s.ota ? shadowsocks::Account::Enabled : shadowsocks::Account::Disabled);
    if (!account) return std::unexpected(account.error());
    protocol::ServerEndpoint* server = config->add_server();
    *server->mutable_address() = s.address->Build();
    server->set_port(s.port);
    *server->add_user() = MakeUser(UserFields{s.level, s.email}, *account);
  }
  return config;
}

// mtproto

bool MTProtoServerConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "users", users_, d);
}

Result<MessagePtr> MTProtoServerConfig::Build() const {
  if (users_.empty()) return std::unexpected(newError("zero MTProto users configured."));
  auto config = std::make_unique<mtproto::ServerConfig>();
  for (const json::Value* raw : users_) {
    UserFields fields;
    MTProtoAccount account;
    // Same double read as in BuildQuormUser: the account is tried only when the common fields
    // decoded.
    Error e = DecodeRaw(raw, fields);
    if (!e) e = DecodeRaw(raw, account);
    if (e) return std::unexpected(newError("invalid MTProto user").Base(e));
    // Unlike the Quorm account, this one can still fail after decoding, on the length or digits of
    // the secret. That case has its own text, "failed to parse MTProto user", while JSON that does
    // not fit gives "invalid MTProto user".
    auto built = account.Build();
    if (!built) {
      return std::unexpected(newError("failed to parse MTProto user").Base(built.error()));
    }
    *config->add_user() = MakeUser(fields, *built);
  }
  return config;
}

// freedom

bool FreedomConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "domainStrategy", domain_strategy_, d) &&
         json::Field(v, "timeout", timeout_, d) && json::Field(v, "redirect", redirect_, d) &&
         json::Field(v, "userLevel", user_level_, d);
}

Result<MessagePtr> FreedomConfig::Build() const {
  auto config = std::make_unique<freedom::Config>();
  // Lower-cased so that "UseIP" and "useip" are the same. Text outside the spellings below sets
  // nothing, and the message keeps the field's default.
  std::string s = ToLower(domain_strategy_);
  if (s == "useip" || s == "use_ip") {
    config->set_domain_strategy(freedom::Config::USE_IP);
  } else if (s == "useip4" || s == "useipv4" || s == "use_ip4" || s == "use_ipv4" ||
             s == "use_ip_v4") {
    config->set_domain_strategy(freedom::Config::USE_IP4);
  } else if (s == "useip6" || s == "useipv6" || s == "use_ip6" || s == "use_ipv6" ||
             s == "use_ip_v6") {
    config->set_domain_strategy(freedom::Config::USE_IP6);
  }
  config->set_timeout(timeout_);
  config->set_user_level(user_level_);
  // Without a redirect, destination_override is not created at all. This block is also the only
  // part of the build that can fail.
  if (!redirect_.empty()) {
    auto parts = SplitHostPort(redirect_);
    if (!parts) {
      return std::unexpected(
          newError("invalid redirect address: ", redirect_, ": ", parts.error().String())
              .Base(parts.error()));
    }
    auto port = net::PortFromString(parts->second);
    if (!port) {
      return std::unexpected(
          newError("invalid redirect port: ", redirect_, ": ", port.error().String())
              .Base(port.error()));
    }
    // Reached only when the address split and the port parsed, because
    // mutable_destination_override creates the field as soon as it is called.
    protocol::ServerEndpoint* server = config->mutable_destination_override()->mutable_server();
    server->set_port(port->Value());
    if (!parts->first.empty()) {
      *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(parts->first));
    }
  }
  return config;
}

// blackhole

bool BlackholeConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "response", response_, d);
}

Result<MessagePtr> BlackholeConfig::Build() const {
  auto config = std::make_unique<::norrix::core::proxy::blackhole::Config>();
  // The response is kept as raw JSON because its "type" decides which structure reads it.
  // BlackholeResponseLoader picks and decodes that structure, whose own Build then makes the
  // message, stored here together with its type. Without a response the field stays unset.
  if (response_ != nullptr) {
    auto loaded = BlackholeResponseLoader().Load(*response_);
    if (!loaded) {
      return std::unexpected(
          newError("Config: Failed to parse Blackhole response config.").Base(loaded.error()));
    }
    auto response = loaded->config->Build();
    // A build error is passed on as it is; only a loading error gets the Blackhole text in front.
    if (!response) return std::unexpected(response.error());
    *config->mutable_response() = ::norrix::serial::ToTypedMessage(**response);
  }
  return config;
}

// quorm

bool QuormDefaultConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "alterId", alter_id, d) &&
         json::Field(v, "level", level, d);
}

bool QuormDetourConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "to", to, d);
}

bool FeaturesConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "detour", detour, d);
}

bool QuormInboundConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "clients", clients_, d) &&
         json::Field(v, "default", default_, d) && json::Field(v, "detour", detour_, d) &&
         json::Field(v, "features", features_, d) &&
         json::Field(v, "disableInsecureEncryption", secure_only_, d);
}

Result<MessagePtr> QuormInboundConfig::Build() const {
  auto config = std::make_unique<quorm::inbound::Config>();
  config->set_secure_encryption_only(secure_only_);
  if (default_) {
    // Zero becomes 32 and other values are kept: 0 gives 32, 64 gives 64. The accessor ends in an
    // underscore because `default` is a C++ keyword.
    config->mutable_default_()->set_alter_id(default_->alter_id == 0 ? 32 : default_->alter_id);
    config->mutable_default_()->set_level(default_->level);
  }
  // The detour may stand at the top level or inside "features", and the top level wins: with "a"
  // there and "b" in features, the result is "a". The second test checks both optionals, since a
  // features object can come without a detour.
  if (detour_) {
    config->mutable_detour()->set_to(detour_->to);
  } else if (features_ && features_->detour) {
    config->mutable_detour()->set_to(features_->detour->to);
  }
  for (const json::Value* raw : clients_) {
    // One bad client fails the whole inbound; it is not skipped.
    auto user = BuildQuormUser(raw);
    if (!user) return std::unexpected(user.error());
    *config->add_user() = std::move(*user);
  }
  return config;
}

bool QuormOutboundConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "qnext", targets_, d);
}

// Every target becomes one receiver endpoint with at least one user, and an empty target list is
// an error.
Result<MessagePtr> QuormOutboundConfig::Build() const {
  if (targets_.empty()) return std::unexpected(newError("0 Quorm receiver configured"));
  auto config = std::make_unique<quorm::outbound::Config>();
  for (const auto& t : targets_) {
    // Tested before the address, so a target that lacks both reports the missing user.
    if (t.users.empty()) return std::unexpected(newError("0 user configured for Quorm outbound"));
    if (!t.address) {
      return std::unexpected(newError("address is not set in Quorm outbound config"));
    }
    protocol::ServerEndpoint* server = config->add_receiver();
    *server->mutable_address() = t.address->Build();
    server->set_port(t.port);
    for (const json::Value* raw : t.users) {
      auto user = BuildQuormUser(raw);
      if (!user) return std::unexpected(user.error());
      *server->add_user() = std::move(*user);
    }
  }
  return config;
}

}  // namespace norrix::tools::conf
