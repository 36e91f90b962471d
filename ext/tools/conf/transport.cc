#include "ext/tools/conf/transport.h"

#include "core/common/serial/typed_message.h"
#include "core/transport/internet/domainsocket/config.pb.h"
#include "core/transport/internet/tcp/config.pb.h"
#include "ext/sysio/file.h"

namespace norrix::tools::conf {
namespace {

namespace internet = ::norrix::core::transport::internet;

// "tcpSettings".
class TCPConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "header", header_, d);
  }
  Result<MessagePtr> Build() const override {
    auto config = std::make_unique<internet::tcp::Config>();
    if (header_ != nullptr) {
      auto loaded = TCPHeaderLoader().Load(*header_);
      if (!loaded)
        return std::unexpected(newError("invalid TCP header config").Base(loaded.error()));
      auto header = loaded->config->Build();
      if (!header)
        return std::unexpected(newError("invalid TCP header config").Base(header.error()));
      *config->mutable_header_settings() = ::norrix::serial::ToTypedMessage(**header);
    }
    return config;
  }

 private:
  const json::Value* header_ = nullptr;
};

// "dsSettings".
class DomainSocketConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "path", path_, d) &&
           json::Field(v, "abstract", abstract_, d);
  }
  Result<MessagePtr> Build() const override {
    auto config = std::make_unique<internet::domainsocket::Config>();
    config->set_path(path_);
    config->set_abstract(abstract_);
    return config;
  }

 private:
  std::string path_;
  bool abstract_ = false;
};

bool DecodeTransports(const json::Value& v, TransportSettings& out, json::Decoder& d) {
  const auto& kinds = TransportSettingsKinds();
  out.assign(kinds.size(), nullptr);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const json::Value* settings = v.Find(kinds[i].key);
    if (settings == nullptr) continue;
    auto config = kinds[i].create();
    if (!config->Decode(*settings, d)) return false;
    out[i] = std::move(config);
  }
  return true;
}

}  // namespace

const std::vector<TransportSettingsKind>& TransportSettingsKinds() {
  // Adding a transport is one line here (and its name in BuildTransportProtocol).
  static const std::vector<TransportSettingsKind> kinds = {
      {"tcpSettings", "tcp", New<TCPConfig>, "Failed to build TCP config."},
      {"dsSettings", "domainsocket", New<DomainSocketConfig>, ""},
  };
  return kinds;
}

Result<std::string> BuildTransportProtocol(std::string_view name) {
  std::string n = ToLower(name);
  if (n == "tcp") return "tcp";
  if (n == "kcp" || n == "mkcp") return "mkcp";
  if (n == "ws" || n == "websocket") return "websocket";
  if (n == "h2" || n == "http") return "http";
  if (n == "ds" || n == "domainsocket") return "domainsocket";
  if (n == "quic") return "quic";
  return std::unexpected(newError("Config: unknown transport protocol: ", std::string(name)));
}

Result<std::string> ReadFileOrString(const std::string& file,
                                     const std::optional<std::vector<std::string>>& lines) {
  if (!file.empty()) return sysio::ReadFile(file);
  if (lines && !lines->empty()) {
    std::string out;
    for (size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) out += '\n';
      out += (*lines)[i];
    }
    return out;
  }
  return std::unexpected(newError("both file and bytes are empty."));
}

bool TLSCertConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "certificateFile", certificate_file, d) &&
         json::Field(v, "certificate", certificate, d) && json::Field(v, "keyFile", key_file, d) &&
         json::Field(v, "key", key, d) && json::Field(v, "usage", usage, d);
}

Result<internet::tls::Certificate> TLSCertConfig::Build() const {
  internet::tls::Certificate cert;
  auto c = ReadFileOrString(certificate_file, certificate);
  if (!c) return std::unexpected(newError("failed to parse certificate").Base(c.error()));
  cert.set_certificate(std::move(*c));
  if (!key_file.empty() || key) {
    auto k = ReadFileOrString(key_file, key);
    if (!k) return std::unexpected(newError("failed to parse key").Base(k.error()));
    cert.set_key(std::move(*k));
  }
  std::string u = ToLower(usage);
  if (u == "verify") {
    cert.set_usage(internet::tls::Certificate::AUTHORITY_VERIFY);
  } else if (u == "issue") {
    cert.set_usage(internet::tls::Certificate::AUTHORITY_ISSUE);
  }
  return cert;
}

bool TLSConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "allowInsecure", allow_insecure, d) &&
         json::Field(v, "allowInsecureCiphers", allow_insecure_ciphers, d) &&
         json::Field(v, "certificates", certificates, d) &&
         json::Field(v, "serverName", server_name, d) && json::Field(v, "alpn", alpn, d);
}

Result<internet::tls::Config> TLSConfig::Build() const {
  internet::tls::Config config;
  config.set_allow_insecure(allow_insecure);
  config.set_allow_insecure_ciphers(allow_insecure_ciphers);
  for (const auto& c : certificates) {
    auto cert = c.Build();
    if (!cert) return std::unexpected(cert.error());
    *config.add_certificate() = std::move(*cert);
  }
  if (!server_name.empty()) config.set_server_name(server_name);
  if (alpn) {
    for (const auto& p : alpn->items) config.add_next_protocol(p);
  }
  return config;
}

bool SocketConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "mark", mark, d) &&
         json::Field(v, "tcpFastOpen", tcp_fast_open, d) && json::Field(v, "tproxy", tproxy, d);
}

internet::SocketConfig SocketConfig::Build() const {
  internet::SocketConfig config;
  config.set_mark(mark);
  if (tcp_fast_open) {
    config.set_tfo(*tcp_fast_open ? internet::SocketConfig::Enable
                                  : internet::SocketConfig::Disable);
  }
  std::string t = ToLower(tproxy);
  if (t == "tproxy") {
    config.set_tproxy(internet::SocketConfig::TProxy);
  } else if (t == "redirect") {
    config.set_tproxy(internet::SocketConfig::Redirect);
  }
  return config;
}

bool StreamConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "network", network, d) &&
         json::Field(v, "security", security, d) &&
         json::Field(v, "tlsSettings", tls_settings, d) && DecodeTransports(v, transports, d) &&
         json::Field(v, "sockopt", sockopt, d);
}

Result<internet::StreamConfig> StreamConfig::Build() const {
  internet::StreamConfig config;
  config.set_protocol_name("tcp");
  if (network) {
    auto name = BuildTransportProtocol(*network);
    if (!name) return std::unexpected(name.error());
    config.set_protocol_name(*name);
  }
  if (ToLower(security) == "tls") {
    auto tls = tls_settings ? tls_settings->Build() : TLSConfig{}.Build();
    if (!tls) return std::unexpected(newError("Failed to build TLS config.").Base(tls.error()));
    *config.add_security_settings() = ::norrix::serial::ToTypedMessage(*tls);
    config.set_security_type(::norrix::serial::GetMessageType(*tls));
  }
  const auto& kinds = TransportSettingsKinds();
  for (size_t i = 0; i < kinds.size() && i < transports.size(); ++i) {
    if (transports[i] == nullptr) continue;
    auto settings = transports[i]->Build();
    if (!settings) {
      if (kinds[i].build_error.empty()) return std::unexpected(settings.error());
      return std::unexpected(newError(std::string(kinds[i].build_error)).Base(settings.error()));
    }
    internet::TransportConfig* t = config.add_transport_settings();
    t->set_protocol_name(std::string(kinds[i].protocol_name));
    *t->mutable_settings() = ::norrix::serial::ToTypedMessage(**settings);
  }
  if (sockopt) *config.mutable_socket_settings() = sockopt->Build();
  return config;
}

bool TransportConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && DecodeTransports(v, transports, d);
}

void TransportConfig::MergeInto(StreamConfig& stream) const {
  const auto& kinds = TransportSettingsKinds();
  stream.transports.resize(kinds.size());
  for (size_t i = 0; i < kinds.size() && i < transports.size(); ++i) {
    if (kinds[i].from_global && stream.transports[i] == nullptr)
      stream.transports[i] = transports[i];
  }
}

}  // namespace norrix::tools::conf
