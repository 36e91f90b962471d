#pragma once
// TLS settings turned into a configuration of the TLS library (OpenSSL): ALPN, the server name,
// the fixed cipher-suite list, verification, server certificates chosen by the name a client asks
// for and issued on demand from a configured authority, the process-wide root pool and the
// process-wide client session cache.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/protocol/tls/cert/cert.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/tls/config.pb.h"

namespace norrix::transport::internet::tls {

inline constexpr errors::Component newError{"core/transport/internet/tls"};

using Config = ::norrix::core::transport::internet::tls::Config;
using Certificate = ::norrix::core::transport::internet::tls::Certificate;

// A certificate chain with its private key, ready for handshakes.
struct KeyPair {
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();

  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf; may be null
  EVP_PKEY* key = nullptr;
  // The leaf's not-after time.
  std::chrono::system_clock::time_point not_after;
  // The leaf's subject common name (when present) and DNS names: what it is indexed under.
  std::vector<std::string> names;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// A key pair from PEM text: the first certificate is the leaf, the rest its chain. Fails when
// either does not parse or the key does not belong to the leaf.
Result<KeyPairPtr> KeyPairFromPEM(std::string_view certificate_pem, std::string_view key_pem);

// True when the leaf expired more than 60 seconds before `now` (a certificate is still served
// during the first minute after its expiry).
bool IsCertificateExpired(const KeyPair& pair, std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now());

// One entry of the cipher-suite list imposed unless insecure ciphers are allowed.
struct CipherSuite {
  uint16_t code;     // IANA code point
  const char* name;  // the TLS library's name
};
// The twelve suites (TLS 1.2 and below; TLS 1.3 suites are the library's), in order.
const std::vector<CipherSuite>& DefaultCipherSuites();

// The state of one handshake that the library's callbacks share with the connection.
struct HandshakeState {
  // Server: the name the client asked for (empty: none).
  std::string server_name;
  // Server: the callback needs a certificate issued for server_name before the handshake can go
  // on; the connection issues it off the event loops and resumes the handshake.
  bool issue_pending = false;
  KeyPairPtr issued;
  // Server: why the callback failed the handshake.
  Error error;
  // Client: the session cache key; empty when sessions are not to be cached.
  std::string session_key;
};
// The library's per-connection slot that holds a HandshakeState*.
int HandshakeStateIndex();

// What the certificate callback decided for one handshake.
struct IssueNeeded {};
using CertChoice = std::variant<KeyPairPtr, IssueNeeded, Error>;

// The TLS library configuration built from the settings. Clients apply it to each connection;
// servers share one library context per configuration. The fields are set while it is built
// (options, then the settings) and only read afterwards; the server certificates change only
// through the certificate callback.
class TlsConfig {
 public:
  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();

  std::string server_name;
  std::vector<std::string> next_protos;
  std::vector<uint16_t> cipher_suites;  // empty: the library's defaults
  bool insecure_skip_verify = false;
  bool session_tickets_disabled = false;
  // The process-wide root pool; null: the library's default roots.
  X509_STORE* root_pool = nullptr;

  void SetCertificates(std::vector<KeyPairPtr> certs);
  void SetIssuers(std::vector<Certificate> issuers) { issuers_ = std::move(issuers); }
  std::vector<KeyPairPtr> Certificates() const;
  bool HasIssuers() const { return !issuers_.empty(); }

  // Server side: the certificate for a handshake that asks for `name` (empty: none asked). With
  // issuing authorities (and either no certificates or a name), a known, unexpired certificate for
  // the exact name, else IssueNeeded (after dropping expired certificates). Otherwise the library
  // rules: the only certificate, the one indexed under the name (letter case ignored) or its
  // wildcard, else the first.
  CertChoice ChooseCertificate(std::string_view name);
  // Issues a certificate for `name` from the authorities in order, adds it to the certificate
  // list and the name index and returns it; fails with "failed to create a new certificate for "
  // and the name when no authority could. Blocks for the RSA key generation: call it off the I/O
  // threads.
  Result<KeyPairPtr> IssueCertificate(const std::string& name);

  // Server side: the library context of this configuration, made on first use.
  Result<SSL_CTX*> ServerContext();

  // ALPN wire form of next_protos.
  std::string AlpnWire() const;
  // The cipher list text of cipher_suites for the library ("" when empty).
  std::string CipherList() const;

 private:
  void RebuildIndexLocked();

  mutable std::shared_mutex cert_mu_;
  std::vector<KeyPairPtr> certificates_;
  std::unordered_map<std::string, KeyPairPtr> name_index_;
  std::vector<Certificate> issuers_;

  std::once_flag server_once_;
  SSL_CTX* server_ctx_ = nullptr;
  Error server_err_;
};
using TlsConfigPtr = std::shared_ptr<TlsConfig>;

// Adjusts a library configuration before the settings are applied to it.
using Option = std::function<void(TlsConfig&)>;
// A domain destination becomes the server name when none is set yet; an IP leaves it alone.
Option WithDestination(const net::Destination& dest);
// The ALPN list, when none is set yet.
Option WithNextProto(std::vector<std::string> protocols);

// The library configuration of the settings, with the options applied first.
TlsConfigPtr GetTLSConfig(const Config& config, const std::vector<Option>& options = {});

// Key pairs of the ENCIPHERMENT certificates, in order; one that cannot be made is logged
// ("ignoring invalid X509 key pair") and left out.
std::vector<KeyPairPtr> BuildCertificates(const Config& config);

// The TLS settings held as security settings, or null when they are of another type or absent.
const Config* ConfigFromStreamSettings(const MemoryStreamConfig* settings);
inline const Config* ConfigFromStreamSettings(const StreamSettings& settings) {
  return ConfigFromStreamSettings(settings.get());
}

// The TLS settings of a stream transport, or null without a security layer. A security layer
// other than TLS fails with "unsupported security settings: <type>" from `component`: a transport
// never carries a plain stream when security was asked for.
Result<const Config*> SecurityOf(const StreamSettings& settings, errors::Component component);

// A certificate message (usage ENCIPHERMENT) holding the PEM forms of a generated certificate.
Certificate ParseCertificate(const protocol::tls::cert::Certificate& c);

// The client session cache: least recently used, 128 sessions, shared by every TLS client.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity) : capacity_(capacity) {}
  ~SessionCache();
  // A copy of the session stored under the key (the caller frees it), or null. Copies in and out
  // keep what one connection does to its session (the library marks it not resumable when the
  // connection ends without a closing alert) away from the cached session.
  SSL_SESSION* Get(const std::string& key);
  // Stores the session (taking the caller's reference) under the key; the least recently used
  // session leaves when the cache is full.
  void Put(const std::string& key, SSL_SESSION* session);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::vector<std::pair<std::string, SSL_SESSION*>> lru_;  // most recent last
};
SessionCache& ClientSessionCache();

// The cache key of a client's sessions. A session is resumed only by a configuration that checks
// the peer as the one that made it: the key holds whether the peer was verified and against which
// name, so a session made without verification is never resumed by a client that verifies.
std::string SessionKey(const TlsConfig& config, const net::Destination& remote);

namespace internal {
// The number of configured certificate byte strings added to the root pool so far.
size_t RootPoolExtraCount();
}  // namespace internal

}  // namespace norrix::transport::internet::tls
