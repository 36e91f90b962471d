/*
 * Turns protobuf TLS settings into a TlsConfig and drives OpenSSL from it. GetTLSConfig gathers
 * roots, options, certificates and issuers; ServerContext builds one SSL_CTX per config on first
 * use, whose callbacks pick the certificate and the ALPN protocol for each handshake. When a name
 * needs a new certificate, the hello callback pauses the handshake, and it finishes once a key
 * pair has been placed in the connection's HandshakeState. Trusted roots and client sessions live
 * in process-wide caches guarded by mutexes. Callbacks hold a raw pointer to the TlsConfig, so it
 * must outlive the handshakes made from its context.
 */
#include "core/transport/internet/tls/config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/common/net/address.h"
#include "core/common/serial/typed_message.h"

namespace norrix::transport::internet::tls {

namespace {

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so that
// leftovers are not blamed on a later call. With an empty queue the message stands alone, without
// a cause.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return errors::New(what).Base(Error::Foreign(text));
}

// Lets unique_ptr release a BIO on every return path.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's bytes in place and copies nothing, so they must outlive it.
BioPtr MemBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Changes ASCII letters only and ignores the locale; 'A' is 65 and becomes 97, 'a'. Other bytes
// pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Collects the common name, if not empty, and then the DNS entries of the subject alternative
// names. A name found in both appears twice, which is harmless because the list only feeds a map.
std::vector<std::string> LeafNames(X509* leaf) {
  std::vector<std::string> names;
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Starting at -1 searches from the first entry; a negative result means the subject has no
  // common name.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn));
    if (ASN1_STRING_length(cn) > 0) names.emplace_back(data, ASN1_STRING_length(cn));
  }
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      // Entries such as IP addresses and e-mail addresses are stored in other fields of the union,
      // so dNSName may be read only for GEN_DNS.
      if (g->type != GEN_DNS) continue;
      const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
      names.emplace_back(data, ASN1_STRING_length(g->d.dNSName));
    }
    // X509_get_ext_d2i returned a decoded copy that belongs to this function, whereas the subject
    // above belongs to the certificate and is not freed.
    GENERAL_NAMES_free(sans);
  }
  return names;
}

// The one process-wide pool of trusted roots: the system roots, loaded once, plus every
// certificate configured in any TLS settings, each byte string added once.
struct CertPoolCache {
  std::mutex mu;
  std::once_flag once;
  // Stays null when no system roots could be loaded; Get then returns null and configured
  // certificates are not added.
  X509_STORE* pool = nullptr;
  std::vector<std::string> extra_certs;

  void Load() {
    X509_STORE* store = X509_STORE_new();
    // One source is enough: many systems have only the bundle file or only the hashed directory.
    const bool file_ok = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
    const bool dir_ok = X509_STORE_load_path(store, X509_get_default_cert_dir()) == 1;
    if (!file_ok && !dir_ok) {
      errors::WriteToLog(
          newError("failed to get system cert pool.").Base(OpenSSLError("no system roots")));
      X509_STORE_free(store);
      return;
    }
    // One of the two loads may have failed and left an error queued, which a later OpenSSLError
    // would otherwise report.
    ERR_clear_error();
    pool = store;
  }

  X509_STORE* Get(const google::protobuf::RepeatedPtrField<Certificate>& certs) {
    std::call_once(once, [this] { Load(); });
    if (pool == nullptr || certs.empty()) return pool;
    // Guards both the additions and extra_certs. The load itself needs no lock, since call_once
    // makes other callers wait for it.
    std::lock_guard lock(mu);
    for (const Certificate& c : certs) {
      const std::string& bytes = c.certificate();
      if (std::find(extra_certs.begin(), extra_certs.end(), bytes) != extra_certs.end()) continue;
      BioPtr bio = MemBio(bytes);
      // One configured string may hold several certificates; each is read until the PEM text runs
      // out.
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(pool, x);  // takes its own reference
        X509_free(x);
      }
      ERR_clear_error();  // the end of the PEM text reads as an error
      // Recorded even if nothing in the string could be parsed, so the same bytes are not tried
      // again for each new config.
      extra_certs.push_back(bytes);
    }
    return pool;
  }
};

CertPoolCache& PoolCache() {
  // Never destroyed, so the raw pool pointers held by TlsConfig objects remain valid through
  // process exit.
  static CertPoolCache* cache = new CertPoolCache();
  return *cache;
}

// Picks the first of the server's protocols that the client offers; without one the handshake
// goes on without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* config = static_cast<TlsConfig*>(arg);
  // The outer loop runs over the server's list, so its order decides: with {"h2", "http/1.1"} here
  // and a client that offers http/1.1 first, h2 is chosen.
  for (const std::string& p : config->next_protos) {
    for (unsigned int at = 0; at < inlen;) {
      const unsigned int len = in[at];
      // The client's list is a run of length-prefixed names. A length that points past the end
      // stops the scan before anything outside the buffer is read.
      if (at + 1 + len > inlen) break;
      if (len == p.size() && std::equal(p.begin(), p.end(), in + at + 1)) {
        *out = in + at + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The first host name of the client's server-name extension, or "".
std::string ClientHelloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  // The extension starts with a two-byte list length, so fewer than two bytes cannot be a list.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 2) return "";
  size_t list_len = static_cast<size_t>(p[0]) << 8 | p[1];
  if (list_len + 2 > len) return "";
  // Each entry is a type byte, a two-byte length and the name. For a 4-byte name the list length
  // is 7 and the extension 9 bytes: at 2 the header ends at 5 and the name at 9, exactly the
  // bound.
  for (size_t at = 2; at + 3 <= 2 + list_len;) {
    const unsigned char type = p[at];
    const size_t n = static_cast<size_t>(p[at + 1]) << 8 | p[at + 2];
    if (at + 3 + n > 2 + list_len) return "";
    if (type == TLSEXT_NAMETYPE_host_name) {
      return std::string(reinterpret_cast<const char*>(p + at + 3), n);
    }
    at += 3 + n;
  }
  return "";
}

// Chooses the server's certificate from the client's hello. A certificate that must first be
// issued pauses the handshake (the connection resumes it once the certificate exists), so the
// slow key generation never runs inside the handshake on an event loop.
int ClientHello(SSL* ssl, int* alert, void* arg) {
  auto* config = static_cast<TlsConfig*>(arg);
  auto* st = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, HandshakeStateIndex()));
  *alert = SSL_AD_INTERNAL_ERROR;
  if (st == nullptr) return SSL_CLIENT_HELLO_ERROR;
  // Set when an earlier step of this handshake failed, so a resumed handshake ends here instead of
  // choosing again.
  if (st->error) return SSL_CLIENT_HELLO_ERROR;
  KeyPairPtr chosen;
  // Second run of the callback, after a pause: the issued pair is used directly and the choice is
  // not repeated.
  if (st->issued) {
    chosen = std::move(st->issued);
    st->issue_pending = false;
  } else {
    st->server_name = ClientHelloServerName(ssl);
    CertChoice choice = config->ChooseCertificate(st->server_name);
    if (std::holds_alternative<IssueNeeded>(choice)) {
      st->issue_pending = true;
      // OpenSSL suspends the handshake and calls this function again from the start when the
      // handshake is next driven.
      return SSL_CLIENT_HELLO_RETRY;
    }
    if (auto* err = std::get_if<Error>(&choice)) {
      st->error = *err;
      return SSL_CLIENT_HELLO_ERROR;
    }
    chosen = std::get<KeyPairPtr>(choice);
  }
  // The final 1 lets the new pair replace a certificate already set on this SSL. OpenSSL also
  // checks here that key and certificate belong together.
  if (SSL_use_cert_and_key(ssl, chosen->leaf, chosen->key, chosen->chain, 1) != 1) {
    st->error = OpenSSLError("failed to use the certificate");
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// One slot number for the whole process, reserved on first use. No free callback is registered, so
// an SSL does not own the HandshakeState stored in it.
int HandshakeStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Owns all three OpenSSL objects. Any of them may still be null when KeyPairFromPEM gave up
// halfway, and the OpenSSL free functions accept that.
KeyPair::~KeyPair() {
  X509_free(leaf);
  if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

// The first certificate in the text is the leaf and those after it form the chain, so the order in
// the PEM matters. On an early return the destructor of pair releases what was already parsed.
Result<KeyPairPtr> KeyPairFromPEM(std::string_view certificate_pem, std::string_view key_pem) {
  auto pair = std::make_shared<KeyPair>();
  BioPtr cert_bio = MemBio(certificate_pem);
  pair->leaf = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (pair->leaf == nullptr) return std::unexpected(OpenSSLError("failed to parse certificate"));
  while (X509* x = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (pair->chain == nullptr) pair->chain = sk_X509_new_null();
    // The stack takes over the reference, so x is not freed here.
    sk_X509_push(pair->chain, x);
  }
  // Running out of certificates queues an error, which would otherwise be reported as the cause of
  // a key failure below.
  ERR_clear_error();
  BioPtr key_bio = MemBio(key_pem);
  pair->key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (pair->key == nullptr) return std::unexpected(OpenSSLError("failed to parse private key"));
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    return std::unexpected(OpenSSLError("private key does not match public key"));
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(pair->leaf), &tm) != 1) {
    return std::unexpected(OpenSSLError("failed to read the certificate's expiry"));
  }
  // Certificate times are UTC, hence timegm and not mktime, which would apply the local time zone.
  pair->not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  pair->names = LeafNames(pair->leaf);
  return pair;
}

bool IsCertificateExpired(const KeyPair& pair, std::chrono::system_clock::time_point now) {
  // Allows a minute past the expiry for clock differences: a pair that ends at 12:00:00 still
  // counts as valid at 12:01:00 and as expired at 12:01:01.
  return pair.not_after < now - std::chrono::seconds(60);
}

const std::vector<CipherSuite>& DefaultCipherSuites() {
  static const std::vector<CipherSuite> kSuites = {
      {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"}, {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"}, {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"}, {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {0xC027, "ECDHE-RSA-AES128-SHA256"},     {0xC013, "ECDHE-RSA-AES128-SHA"},
      {0xC023, "ECDHE-ECDSA-AES128-SHA256"},   {0xC009, "ECDHE-ECDSA-AES128-SHA"},
      {0xC014, "ECDHE-RSA-AES256-SHA"},        {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
  };
  return kSuites;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(server_ctx_); }

void TlsConfig::SetCertificates(std::vector<KeyPairPtr> certs) {
  std::unique_lock lock(cert_mu_);
  certificates_ = std::move(certs);
  RebuildIndexLocked();
}

std::vector<KeyPairPtr> TlsConfig::Certificates() const {
  std::shared_lock lock(cert_mu_);
  return certificates_;
}

void TlsConfig::RebuildIndexLocked() {
  name_index_.clear();
  for (const KeyPairPtr& c : certificates_) {
    // If two certificates share a name the later one wins, so a certificate just appended by
    // IssueCertificate takes the place of an older one.
    for (const std::string& n : c->names) name_index_[n] = c;
  }
}

// With issuers configured, a named request is answered by an exact, unexpired match or by
// IssueNeeded. Otherwise the order is: the only certificate, an exact match, a wildcard match,
// then the first certificate.
CertChoice TlsConfig::ChooseCertificate(std::string_view name) {
  std::shared_lock lock(cert_mu_);
  if (!issuers_.empty() && (certificates_.empty() || !name.empty())) {
    auto it = name_index_.find(std::string(name));
    if (it == name_index_.end()) return IssueNeeded{};
    if (!IsCertificateExpired(*it->second)) return it->second;
    // A shared lock cannot be upgraded, so it is released before the exclusive one is taken. Other
    // threads may get in between, which is why the erase tests every entry anew.
    lock.unlock();
    std::unique_lock wlock(cert_mu_);
    std::erase_if(certificates_, [](const KeyPairPtr& c) { return IsCertificateExpired(*c); });
    return IssueNeeded{};
  }
  if (certificates_.empty()) return newError("no certificates configured");
  if (certificates_.size() == 1) return certificates_.front();
  const std::string lower = Lower(name);
  if (auto it = name_index_.find(lower); it != name_index_.end()) return it->second;
  if (!lower.empty()) {
    // Only the leftmost label is replaced: "a.b.norrix.test" looks up "*.b.norrix.test", and a
    // name without a dot looks up "*".
    const size_t dot = lower.find('.');
    const std::string wildcard =
        dot == std::string::npos ? std::string("*") : "*" + lower.substr(dot);
    if (auto it = name_index_.find(wildcard); it != name_index_.end()) return it->second;
  }
  // Nothing matched, yet the handshake still goes on; it is up to the client to accept or reject
  // this certificate.
  return certificates_.front();
}

Result<KeyPairPtr> TlsConfig::IssueCertificate(const std::string& name) {
  namespace cert = protocol::tls::cert;
  KeyPairPtr issued;
  // Issuers are tried in order until one works, and each failure is logged. Key generation runs
  // without cert_mu_, so handshakes are not held up; this relies on issuers_ not changing once the
  // config is in use.
  for (const Certificate& authority : issuers_) {
    auto parent = cert::ParseCertificate(authority.certificate(), authority.key());
    Error err;
    if (!parent) {
      err = newError("failed to parse raw certificate").Base(parent.error());
    } else {
      auto made = cert::Generate(&*parent, {cert::CommonName(name), cert::DNSNames({name})});
      if (!made) {
        err = newError("failed to generate new certificate for ", name).Base(made.error());
      } else {
        cert::PemPair pem = cert::ToPEM(*made);
        auto pair = KeyPairFromPEM(pem.certificate, pem.private_key);
        if (pair) {
          issued = *pair;
          break;
        }
        err = pair.error();
      }
    }
    errors::WriteToLog(newError("failed to issue new certificate for ", name).Base(err));
  }
  if (!issued) return std::unexpected(newError("failed to create a new certificate for ", name));
  std::unique_lock lock(cert_mu_);
  certificates_.push_back(issued);
  RebuildIndexLocked();
  return issued;
}

std::string TlsConfig::AlpnWire() const {
  std::string out;
  for (const std::string& p : next_protos) {
    if (p.empty() || p.size() > 255) continue;  // not expressible on the wire
    // The length is a single byte, hence the limit of 255. {"h2", "http/1.1"} becomes 2, "h2", 8,
    // "http/1.1": 12 bytes in all.
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// Keeps the configured order and drops codes the table does not know. {0xC02F, 0xC02B} gives
// "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256".
std::string TlsConfig::CipherList() const {
  std::string out;
  for (uint16_t code : cipher_suites) {
    for (const CipherSuite& s : DefaultCipherSuites()) {
      if (s.code != code) continue;
      if (!out.empty()) out += ':';
      out += s.name;
    }
  }
  return out;
}

Result<SSL_CTX*> TlsConfig::ServerContext() {
  // Runs once per config, so ciphers and ticket settings are fixed at the first call, and a
  // failure is kept and returned to later callers. Certificates can still change, since they are
  // looked up at each hello.
  std::call_once(server_once_, [this] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
      server_err_ = OpenSSLError("failed to create TLS context");
      return;
    }
    // A peer that drops the TCP connection without a TLS close message then reads as a normal end,
    // not as an error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const std::string ciphers = CipherList();
    // An empty list leaves OpenSSL's defaults in force. This call covers TLS 1.2 and below; TLS
    // 1.3 suites are configured separately.
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
      server_err_ = OpenSSLError("failed to set cipher suites");
      SSL_CTX_free(ctx);
      return;
    }
    if (session_tickets_disabled) {
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      // In TLS 1.3 the option above only switches to stateful tickets, so the count must be zero
      // as well; turning the cache off ends resumption by session ID.
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else {
      static const unsigned char kContext[] = "norrix";
      SSL_CTX_set_session_id_context(ctx, kContext, sizeof(kContext) - 1);
    }
    SSL_CTX_set_client_hello_cb(ctx, ClientHello, this);
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, this);
    server_ctx_ = ctx;
  });
  if (server_ctx_ == nullptr) return std::unexpected(server_err_);
  return server_ctx_;
}

Option WithDestination(const net::Destination& dest) {
  // The destination is copied into the option. An IP destination leaves server_name empty, and a
  // name that is already set is kept.
  return [dest](TlsConfig& c) {
    if (dest.address && net::IsDomain(dest.address.Family()) && c.server_name.empty()) {
      c.server_name = dest.address.Domain();
    }
  };
}

Option WithNextProto(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](TlsConfig& c) {
    if (c.next_protos.empty()) c.next_protos = protocols;
  };
}

std::vector<KeyPairPtr> BuildCertificates(const Config& config) {
  std::vector<KeyPairPtr> out;
  for (const Certificate& c : config.certificate()) {
    if (c.usage() != Certificate::ENCIPHERMENT) continue;
    auto pair = KeyPairFromPEM(c.certificate(), c.key());
    if (!pair) {
      // One bad pair is logged and skipped, so the remaining certificates still load.
      errors::WriteToLog(newError("ignoring invalid X509 key pair").Base(pair.error()).AtWarning());
      continue;
    }
    out.push_back(*pair);
  }
  return out;
}

TlsConfigPtr GetTLSConfig(const Config& config, const std::vector<Option>& options) {
  auto c = std::make_shared<TlsConfig>();
  c->root_pool = PoolCache().Get(config.certificate());
  c->session_tickets_disabled = config.disable_session_resumption();
  // Options run before the settings' own values are applied, so a configured server name or
  // protocol list replaces what WithDestination or WithNextProto put in.
  for (const Option& o : options) o(*c);
  if (!config.allow_insecure_ciphers() && c->cipher_suites.empty()) {
    // With allow_insecure_ciphers the list stays empty, and CipherList then leaves the choice to
    // OpenSSL.
    for (const CipherSuite& s : DefaultCipherSuites()) c->cipher_suites.push_back(s.code);
  }
  c->insecure_skip_verify = config.allow_insecure();
  c->SetCertificates(BuildCertificates(config));
  std::vector<Certificate> issuers;
  for (const Certificate& cert : config.certificate()) {
    if (cert.usage() == Certificate::AUTHORITY_ISSUE) issuers.push_back(cert);
  }
  c->SetIssuers(std::move(issuers));
  if (!config.server_name().empty()) c->server_name = config.server_name();
  if (config.next_protocol_size() > 0) {
    c->next_protos.assign(config.next_protocol().begin(), config.next_protocol().end());
  }
  if (c->next_protos.empty()) c->next_protos = {"http/1.1"};
  return c;
}

// Null means that no security was asked for, while an error means that some was but it is not TLS.
// Callers must keep the two apart, or they would go on unprotected.
Result<const Config*> SecurityOf(const StreamSettings& settings, errors::Component component) {
  const Config* tls_config = ConfigFromStreamSettings(settings);
  if (settings && settings->security_settings && tls_config == nullptr) {
    return std::unexpected(
        component("unsupported security settings: ", settings->security_type).AtError());
  }
  return tls_config;
}

const Config* ConfigFromStreamSettings(const MemoryStreamConfig* settings) {
  if (settings == nullptr || !settings->security_settings) return nullptr;
  // The result points into settings and is valid only as long as they are.
  return dynamic_cast<const Config*>(settings->security_settings.get());
}

// Produces a settings entry with the usage BuildCertificates looks for, so the certificate is
// served as it is and not used to issue others.
Certificate ParseCertificate(const protocol::tls::cert::Certificate& c) {
  protocol::tls::cert::PemPair pem = protocol::tls::cert::ToPEM(c);
  Certificate out;
  out.set_certificate(pem.certificate);
  out.set_key(pem.private_key);
  out.set_usage(Certificate::ENCIPHERMENT);
  return out;
}

SessionCache::~SessionCache() {
  for (auto& [key, s] : lru_) SSL_SESSION_free(s);
}

// Returns a copy that the caller must free, or null on a miss. The entry moves to the back, as
// lru_ runs from least to most recently used.
SSL_SESSION* SessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first != key) continue;
    auto entry = std::move(*it);
    lru_.erase(it);
    // A copy for the connection, for the same reason the cache stores copies.
    SSL_SESSION* s = SSL_SESSION_dup(entry.second);
    lru_.push_back(std::move(entry));
    return s;
  }
  return nullptr;
}

// Takes over the caller's reference to session. With a capacity of 2, putting "a" and "b", getting
// "a" and then putting "c" drops "b".
void SessionCache::Put(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      lru_.erase(it);
      break;
    }
  }
  // Checked after the old entry for this key is gone, so replacing a key in a full cache evicts no
  // other.
  if (lru_.size() >= capacity_) {
    SSL_SESSION_free(lru_.front().second);
    lru_.erase(lru_.begin());
  }
  lru_.emplace_back(key, session);
}

size_t SessionCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

SessionCache& ClientSessionCache() {
  static SessionCache* cache = new SessionCache(128);
  return *cache;
}

std::string SessionKey(const TlsConfig& config, const net::Destination& remote) {
  // Part of the key so that a session set up without certificate checks is not resumed by a config
  // that requires them.
  std::string key = config.insecure_skip_verify ? "unverified" : "verified";
  // A zero byte between the parts keeps them from running together into the same key.
  key += '\0';
  key += config.server_name;
  key += '\0';
  key += remote.NetAddr();
  return key;
}

namespace internal {
size_t RootPoolExtraCount() {
  CertPoolCache& c = PoolCache();
  std::lock_guard lock(c.mu);
  // Counts configured strings, not certificates: a string that holds two certificates adds one.
  return c.extra_certs.size();
}
}  // namespace internal

}  // namespace norrix::transport::internet::tls
