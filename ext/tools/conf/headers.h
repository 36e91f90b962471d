#pragma once
// Header disguises: the packet headers of the datagram transports and the TCP headers, chosen by
// their "type" through PacketHeaderLoader and TCPHeaderLoader.

#include <map>
#include <optional>
#include <string>

#include "core/transport/internet/headers/http/config.pb.h"
#include "core/transport/internet/headers/noop/config.pb.h"
#include "core/transport/internet/headers/srtp/config.pb.h"
#include "core/transport/internet/headers/tls/config.pb.h"
#include "core/transport/internet/headers/utp/config.pb.h"
#include "core/transport/internet/headers/wechat/config.pb.h"
#include "core/transport/internet/headers/wireguard/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// A settings object without keys of its own: it builds an empty `Message`.
template <typename Message>
class EmptySettings : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override { return json::ExpectObject(v, d); }
  Result<MessagePtr> Build() const override { return std::make_unique<Message>(); }
};

namespace headers = ::norrix::core::transport::internet::headers;

using NoOpAuthenticator = EmptySettings<headers::noop::Config>;
using SRTPAuthenticator = EmptySettings<headers::srtp::Config>;
using UTPAuthenticator = EmptySettings<headers::utp::Config>;
using WechatVideoAuthenticator = EmptySettings<headers::wechat::VideoConfig>;
using DTLSAuthenticator = EmptySettings<headers::tls::PacketConfig>;
using WireguardAuthenticator = EmptySettings<headers::wireguard::WireguardConfig>;
using NoOpConnectionAuthenticator = EmptySettings<headers::noop::ConnectionConfig>;

// Header name -> values; a null value is kept (as nullopt) so that Build can reject it.
struct HTTPHeaders {
  std::map<std::string, std::optional<StringList>> headers;  // sorted by name, byte order
  bool Decode(const json::Value& v, json::Decoder& d);
};

struct HTTPAuthenticatorRequest {
  std::string version;
  std::string method;
  std::optional<StringList> path;
  HTTPHeaders headers;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<headers::http::RequestConfig> Build() const;
};

struct HTTPAuthenticatorResponse {
  std::string version;
  std::string status;
  std::string reason;
  HTTPHeaders headers;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<headers::http::ResponseConfig> Build() const;
};

// The HTTP/1.1 disguise: request and response are always compiled, from defaults when absent.
class HTTPAuthenticator : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  HTTPAuthenticatorRequest request_;
  HTTPAuthenticatorResponse response_;
};

}  // namespace norrix::tools::conf
