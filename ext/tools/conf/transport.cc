/*
 * Turns the transport part of a JSON configuration into protobuf messages in two phases: Decode
 * copies keys into plain members, then Build checks the values and fills the message. One table of
 * kinds ties each settings key to a creator, a protocol name and an error text, and decoded slots
 * are matched to it by index. StreamConfig::Build combines protocol name, TLS, slots and socket
 * options, so MergeInto has to run before it for global settings to reach a stream. Packet and TCP
 * headers are held as bare pointers into the JSON tree, which must stay alive until Build is done.
 */
#include "ext/tools/conf/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>

#include "core/common/protocol/headers.pb.h"
#include "core/common/serial/typed_message.h"
#include "core/transport/internet/domainsocket/config.pb.h"
#include "core/transport/internet/http/config.pb.h"
#include "core/transport/internet/kcp/config.pb.h"
#include "core/transport/internet/quic/config.pb.h"
#include "core/transport/internet/tcp/config.pb.h"
#include "core/transport/internet/websocket/config.pb.h"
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
    // Without a header the message's header_settings stays unset. Loading and building fail with
    // the same text here, so only the cause tells which step went wrong.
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
  // Not owned. Its type is looked up only in Build, so an unknown header type is a build failure,
  // not a decoding failure with a position.
  const json::Value* header_ = nullptr;
};

// A packet header ("header" of mKCP and QUIC) loaded by its "type" and built; `what` names the
// transport in the two failures ("invalid <what> header config." when it cannot be loaded,
// without the dot when its Build fails).
Result<MessagePtr> BuildPacketHeader(const json::Value& header, std::string_view what) {
  auto loaded = PacketHeaderLoader().Load(header);
  if (!loaded) {
    return std::unexpected(newError("invalid ", what, " header config.").Base(loaded.error()));
  }
  auto built = loaded->config->Build();
  if (!built) {
    return std::unexpected(newError("invalid ", what, " header config").Base(built.error()));
  }
  return built;
}

// "kcpSettings". Absent keys leave their fields unset, so the transport's defaults apply.
class KCPConfig : public Buildable {
 public:
  // The chain stops at the first key that fails, so the members after it keep their initial
  // values.
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "mtu", mtu_, d) &&
           json::Field(v, "tti", tti_, d) && json::Field(v, "uplinkCapacity", uplink_, d) &&
           json::Field(v, "downlinkCapacity", downlink_, d) &&
           json::Field(v, "congestion", congestion_, d) &&
           json::Field(v, "readBufferSize", read_buffer_, d) &&
           json::Field(v, "writeBufferSize", write_buffer_, d) &&
           json::Field(v, "header", header_, d);
  }
  Result<MessagePtr> Build() const override {
    auto config = std::make_unique<internet::kcp::Config>();
    if (mtu_) {
      // Both ends are allowed: 576 and 1460 pass, 575 and 1461 are refused.
      if (*mtu_ < 576 || *mtu_ > 1460) {
        return std::unexpected(newError("invalid mKCP MTU size: ", std::to_string(*mtu_)));
      }
      config->mutable_mtu()->set_value(*mtu_);
    }
    if (tti_) {
      // The range includes its ends too: 10 and 100 pass, 9 and 101 are refused.
      if (*tti_ < 10 || *tti_ > 100) {
        return std::unexpected(newError("invalid mKCP TTI: ", std::to_string(*tti_)));
      }
      config->mutable_tti()->set_value(*tti_);
    }
    // The optionals keep a written 0 apart from an absent key: the 0 is passed on, the absent key
    // sets nothing.
    if (uplink_) config->mutable_uplink_capacity()->set_value(*uplink_);
    if (downlink_) config->mutable_downlink_capacity()->set_value(*downlink_);
    // Congestion has no unset state here: an absent key gives false.
    config->set_congestion(congestion_);
    if (read_buffer_) {
      auto bytes = BufferBytes(*read_buffer_, "read");
      if (!bytes) return std::unexpected(bytes.error());
      config->mutable_read_buffer()->set_size(*bytes);
    }
    if (write_buffer_) {
      auto bytes = BufferBytes(*write_buffer_, "write");
      if (!bytes) return std::unexpected(bytes.error());
      config->mutable_write_buffer()->set_size(*bytes);
    }
    if (header_ != nullptr) {
      auto header = BuildPacketHeader(*header_, "mKCP");
      if (!header) return std::unexpected(header.error());
      *config->mutable_header_config() = ::norrix::serial::ToTypedMessage(**header);
    }
    return config;
  }

 private:
  // MiB as bytes; 0 means 512 KiB. The byte count is 32 bits wide: 4096 MiB and more are
  // refused rather than wrapped around to a small buffer.
  static Result<uint32_t> BufferBytes(uint32_t mib, std::string_view which) {
    // Reached only for a written 0, because the caller skips absent keys.
    if (mib == 0) return 512 * 1024;
    // Integer division makes the limit 4294967295 / 1048576 = 4095. So 4095 MiB gives 4293918720
    // bytes, which still fits, while 4096 MiB would be exactly 2^32 and wrap to 0.
    if (mib > std::numeric_limits<uint32_t>::max() / (1024 * 1024)) {
      return std::unexpected(
          newError("invalid mKCP ", which, " buffer size: ", std::to_string(mib), " MiB"));
    }
    return mib * 1024 * 1024;
  }

  std::optional<uint32_t> mtu_, tti_, uplink_, downlink_, read_buffer_, write_buffer_;
  bool congestion_ = false;
  const json::Value* header_ = nullptr;
};

// "wsSettings".
class WebSocketConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    if (!json::ExpectObject(v, d) || !json::Field(v, "path", path_, d)) return false;
    // The fallback runs only when the first lookup left path_ empty, so a non-empty path found
    // there wins.
    if (path_.empty()) {
      // The older spelling, taken only as written.
      if (const json::Value* old = v.FindExact("Path"); old && !json::Decode(*old, path_, d)) {
        return false;
      }
    }
    const json::Value* headers = v.Find("headers");
    // Missing and null headers both count as success and leave headers_ as it was.
    if (headers == nullptr || headers->IsNull()) return true;
    if (!json::ExpectObject(*headers, d)) return false;
    // The loop below only appends, so entries from an earlier Decode have to go first.
    headers_.clear();
    // Each member becomes one entry, so a name that occurs twice in members gives two headers. A
    // value that cannot be decoded as a string fails the whole object.
    for (const auto& m : headers->members) {
      std::string value;
      if (!json::Decode(m.value, value, d)) return false;
      headers_.emplace_back(m.key, std::move(value));
    }
    return true;
  }
  Result<MessagePtr> Build() const override {
    auto config = std::make_unique<internet::websocket::Config>();
    config->set_path(path_);
    for (const auto& [key, value] : headers_) {
      auto* h = config->add_header();
      h->set_key(key);
      h->set_value(value);
    }
    return config;
  }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;  // in the document's order
};

// "httpSettings" (HTTP/2).
class HTTPConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "host", host_, d) &&
           json::Field(v, "path", path_, d);
  }
  Result<MessagePtr> Build() const override {
    auto config = std::make_unique<internet::http::Config>();
    // A missing host and an empty list give the same message, one without host entries.
    if (host_) {
      for (const auto& h : host_->items) config->add_host(h);
    }
    config->set_path(path_);
    return config;
  }

 private:
  std::optional<StringList> host_;
  std::string path_;
};

// "quicSettings".
class QUICConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "key", key_, d) &&
           json::Field(v, "security", security_, d) && json::Field(v, "header", header_, d);
  }
  Result<MessagePtr> Build() const override {
    namespace protocol = ::norrix::core::common::protocol;
    auto config = std::make_unique<internet::quic::Config>();
    config->set_key(key_);
    // The header is built before the cipher name is looked up, so when both are wrong the header's
    // error is the one reported.
    if (header_ != nullptr) {
      auto header = BuildPacketHeader(*header_, "QUIC");
      if (!header) return std::unexpected(header.error());
      *config->mutable_header() = ::norrix::serial::ToTypedMessage(**header);
    }
    // A misspelt cipher must not quietly leave the packets unencrypted.
    auto type = security_.empty() ? protocol::NONE : SecurityTypeFromName(security_);
    // An absent or empty security has already become NONE and passes. Only a non-empty name that
    // SecurityTypeFromName does not know ends here.
    if (!type) return std::unexpected(newError("unknown QUIC security: ", security_));
    config->mutable_security()->set_type(*type);
    return config;
  }

 private:
  std::string key_;
  std::string security_;
  const json::Value* header_ = nullptr;
};

// "dsSettings".
class DomainSocketConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override {
    return json::ExpectObject(v, d) && json::Field(v, "path", path_, d) &&
           json::Field(v, "abstract", abstract_, d);
  }
  // This Build has no failing path: both values go into the message as decoded.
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

// These deleters let unique_ptr own OpenSSL objects, so each early return in CheckCertificate
// frees what was created up to that point.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Where a certificate or key came from, for error texts.
std::string Source(const std::string& file, std::string_view lines) {
  // The file name takes precedence just as in ReadFileOrString, so the error names the input that
  // was really read.
  return file.empty() ? std::string(lines) : file;
}

// The server only logs a certificate it cannot use and goes on without it, so the compiler
// refuses one that is not PEM, a key that is not PEM, and a key that is not the certificate's.
Error CheckCertificate(const internet::tls::Certificate& cert, const TLSCertConfig& from) {
  // The memory BIO reads the bytes of cert in place without copying them, so cert must stay
  // unchanged while the BIO is in use.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(cert.certificate().data(), static_cast<int>(cert.certificate().size())));
  // Reads just the first certificate in the text. In a chain that has to be the leaf, since the
  // key is compared with this one; later certificates are not looked at.
  std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // OpenSSL keeps errors in a queue per thread. Emptying it stops a failed parse from showing up
  // as the error of a later, unrelated call.
  ERR_clear_error();
  if (leaf == nullptr) {
    return newError("failed to parse certificate")
        .Base(newError("no PEM certificate in ",
                       Source(from.certificate_file, "the certificate lines")));
  }
  // Without key bytes there is no pair to compare, so a certificate alone passes.
  if (cert.key().empty()) return {};
  std::unique_ptr<BIO, BioDeleter> key_bio(
      BIO_new_mem_buf(cert.key().data(), static_cast<int>(cert.key().size())));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (key == nullptr) {
    return newError("failed to parse key")
        .Base(newError("no PEM private key in ", Source(from.key_file, "the key lines")));
  }
  // The result is 1 only for a matching pair. On a mismatch OpenSSL queues an error, which is
  // cleared because the returned text already says what is wrong.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return newError("the key in ", Source(from.key_file, "the key lines"),
                    " does not belong to the certificate in ",
                    Source(from.certificate_file, "the certificate lines"));
  }
  return {};
}

// Rebuilds out with one slot per table entry, so slot i belongs to kinds[i] and a null slot means
// the key is absent. With only wsSettings present, slot 2 is filled and the other five stay null.
// On a decoding failure it returns at once and out is left partly filled.
bool DecodeTransports(const json::Value& v, TransportSettings& out, json::Decoder& d) {
  const auto& kinds = TransportSettingsKinds();
  out.assign(kinds.size(), nullptr);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const json::Value* settings = v.Find(kinds[i].key);
    if (settings == nullptr) continue;
    // Decoding happens while the object is still mutable. Once in its slot it is const, which
    // allows several streams to share it.
    auto config = kinds[i].create();
    if (!config->Decode(*settings, d)) return false;
    out[i] = std::move(config);
  }
  return true;
}

}  // namespace

// The table is created on first use and then shared by decoding, merging and building, which all
// rely on its order staying the same during a run. HTTP and domain socket have an empty error
// text, which costs nothing because their Build cannot fail.
const std::vector<TransportSettingsKind>& TransportSettingsKinds() {
  // Adding a transport is one line here (and its name in BuildTransportProtocol).
  static const std::vector<TransportSettingsKind> kinds = {
      {"tcpSettings", "tcp", New<TCPConfig>, "Failed to build TCP config."},
      {"kcpSettings", "mkcp", New<KCPConfig>, "Failed to build mKCP config."},
      {"wsSettings", "websocket", New<WebSocketConfig>, "Failed to build WebSocket config."},
      {"httpSettings", "http", New<HTTPConfig>, ""},
      {"dsSettings", "domainsocket", New<DomainSocketConfig>, ""},
      // Global QUIC settings are read but given to no handler.
      {"quicSettings", "quic", New<QUICConfig>, "failed to build QUIC config", false},
  };
  return kinds;
}

// Ignores case and folds aliases together: "WS" gives "websocket" and "h2" gives "http". The
// results have to be spelt like protocol_name in the table of kinds, because the stream's name and
// its settings entries use the same names.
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
  // A file name wins even when lines are given too, and a failed read is returned as it is,
  // without falling back to the lines.
  if (!file.empty()) return sysio::ReadFile(file);
  // An empty list counts as missing, but a list holding one empty string is content and gives an
  // empty result without an error.
  if (lines && !lines->empty()) {
    std::string out;
    for (size_t i = 0; i < lines->size(); ++i) {
      // The separator goes only between lines, so "a" and "b" give "a\nb" with no newline at the
      // end.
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
  // The key may be left out, but once a key file or key list is present it has to yield content:
  // an empty list without a file fails as "failed to parse key".
  if (!key_file.empty() || key) {
    auto k = ReadFileOrString(key_file, key);
    if (!k) return std::unexpected(newError("failed to parse key").Base(k.error()));
    cert.set_key(std::move(*k));
  }
  // Case is ignored, and without a usage the message keeps its default value.
  std::string u = ToLower(usage);
  if (u == "verify") {
    cert.set_usage(internet::tls::Certificate::AUTHORITY_VERIFY);
  } else if (u == "issue") {
    cert.set_usage(internet::tls::Certificate::AUTHORITY_ISSUE);
  }
  // Comes last because it needs both contents in cert; this object only supplies the file names
  // for the error texts.
  if (Error e = CheckCertificate(cert, *this)) return std::unexpected(e);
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
  // The first certificate that fails ends the build. Its error is passed on unwrapped, since
  // StreamConfig::Build adds the TLS context.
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
  // Three states: true gives Enable, false gives Disable, and an absent key leaves tfo untouched.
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

// The transport objects sit beside "network" and "security", so DecodeTransports searches the same
// object. It decodes each settings object present, not just the one that network selects, so an
// error in an unselected one still fails the stream.
bool StreamConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "network", network, d) &&
         json::Field(v, "security", security, d) &&
         json::Field(v, "tlsSettings", tls_settings, d) && DecodeTransports(v, transports, d) &&
         json::Field(v, "sockopt", sockopt, d);
}

Result<internet::StreamConfig> StreamConfig::Build() const {
  internet::StreamConfig config;
  // Stands when network is absent. A written name, even an empty one, goes through the lookup
  // below and can fail.
  config.set_protocol_name("tcp");
  if (network) {
    auto name = BuildTransportProtocol(*network);
    if (!name) return std::unexpected(name.error());
    config.set_protocol_name(*name);
  }
  // TLS settings take effect only when security is "tls" in any case; otherwise they are decoded
  // but not built. With "tls" and no settings object, a default TLSConfig is built, which has no
  // certificates.
  if (ToLower(security) == "tls") {
    auto tls = tls_settings ? tls_settings->Build() : TLSConfig{}.Build();
    if (!tls) return std::unexpected(newError("Failed to build TLS config.").Base(tls.error()));
    *config.add_security_settings() = ::norrix::serial::ToTypedMessage(*tls);
    // Names the type of the message just added, so the selected security type and the entry in
    // security_settings agree.
    config.set_security_type(::norrix::serial::GetMessageType(*tls));
  }
  const auto& kinds = TransportSettingsKinds();
  // The second bound matters for a StreamConfig that was never decoded or merged into, whose
  // vector is empty. Filled slots are added whatever the chosen network is.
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
  // A stream that was not decoded has no slots yet. Resizing gives it null ones, so the indexing
  // below stays in range; slots already filled are kept.
  stream.transports.resize(kinds.size());
  for (size_t i = 0; i < kinds.size() && i < transports.size(); ++i) {
    // Settings are taken over as whole objects, not key by key: if a stream has its own wsSettings
    // with only headers, the path of the global wsSettings is not used. The pointer is copied, so
    // both then share one object.
    if (kinds[i].from_global && stream.transports[i] == nullptr)
      stream.transports[i] = transports[i];
  }
}

}  // namespace norrix::tools::conf
