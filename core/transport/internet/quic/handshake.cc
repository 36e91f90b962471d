/*
 * Builds the GnuTLS session for either side of a QUIC connection and leaves certificate work to
 * OpenSSL. Configured key pairs are written out as PEM and loaded into GnuTLS credentials, which a
 * server session then uses. A client session points at its HandshakeContext; during the handshake
 * GnuTLS calls one shared callback, which finds the configuration through that pointer, has the
 * server's chain checked by OpenSSL and leaves any refusal in the same context. Contexts and
 * credentials have to outlive the sessions that use them.
 */
#include "core/transport/internet/quic/handshake.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/common/common.h"
#include "core/common/net/address.h"
#include "core/transport/internet/quic/quic.h"

namespace norrix::transport::internet::quic {

namespace {

// TLS 1.3 only, the AEADs QUIC defines, and no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error GnutlsError(std::string_view what, int rv) {
  return newError(what, ": ", gnutls_strerror(rv));
}

// GnuTLS calls this during the handshake, and a nonzero return aborts it. A session without a
// context or configuration is refused too, with no reason recorded.
int VerifyCallback(gnutls_session_t session) {
  auto* ctx = static_cast<HandshakeContext*>(gnutls_session_get_ptr(session));
  if (ctx == nullptr || !ctx->config) return -1;
  ctx->verify_error = VerifyServer(session, *ctx->config);
  return ctx->verify_error ? -1 : 0;
}

// Every client shares one credential object: it holds no certificate of its own, only the
// verification callback.
gnutls_certificate_credentials_t ClientCredentials() {
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    common::Must(gnutls_certificate_allocate_credentials(&c) == 0
                     ? Error()
                     : newError("failed to allocate TLS credentials"));
    // The callback belongs to the shared credentials, not to a session, so everything specific to
    // a connection has to come from the session's user pointer.
    gnutls_certificate_set_verify_function(c, VerifyCallback);
    return c;
  }();
  return cred;
}

// An empty list leaves ALPN unset and counts as success.
Error SetAlpn(gnutls_session_t s, const std::vector<std::string>& protos, unsigned flags) {
  if (protos.empty()) return {};
  std::vector<gnutls_datum_t> list;
  for (const std::string& p : protos) {
    // Each entry points into the caller's string without copying it. The const is cast away only
    // because gnutls_datum_t has a mutable pointer.
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  }
  int rv = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()), flags);
  return rv == 0 ? Error() : GnutlsError("failed to set ALPN protocols", rv);
}

// Gives either the unencrypted private key or the certificates, leaf first and then its chain, the
// order in which GnuTLS expects them. A null chain yields the leaf alone.
std::string ToPem(const tls::KeyPair& pair, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) {
    PEM_write_bio_PrivateKey(bio, pair.key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_X509(bio, pair.leaf);
    for (int i = 0; pair.chain != nullptr && i < sk_X509_num(pair.chain); ++i) {
      PEM_write_bio_X509(bio, sk_X509_value(pair.chain, i));
    }
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Sending the server name and verifying the certificate both decide by this test, so the two treat
// a given name alike.
bool IsIPLiteral(const std::string& name) {
  net::Address a = net::ParseAddress(name);
  return a && net::IsIP(a.Family());
}

// Loaded on first use and shared by later verifications. A verification context only borrows the
// store, so nobody frees it.
X509_STORE* DefaultRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

}  // namespace

ServerCredentials::~ServerCredentials() {
  // The pointer is still null when the allocation in NewServerCredentials failed.
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<ServerCredentials>> NewServerCredentials(const tls::TlsConfigPtr& config) {
  std::vector<tls::KeyPairPtr> pairs = config->Certificates();
  if (pairs.empty()) {
    if (config->HasIssuers()) {
      return std::unexpected(
          newError("certificates issued on demand are not supported over QUIC").AtWarning());
    }
    return std::unexpected(newError("no certificate to serve QUIC with").AtWarning());
  }
  auto out = std::shared_ptr<ServerCredentials>(new ServerCredentials());
  // From here on the shared pointer owns the credentials, so the early returns below release them
  // through the destructor.
  if (gnutls_certificate_allocate_credentials(&out->cred_) != 0) {
    return std::unexpected(newError("failed to allocate TLS credentials"));
  }
  for (const tls::KeyPairPtr& pair : pairs) {
    std::string cert = ToPem(*pair, false);
    std::string key = ToPem(*pair, true);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.data()),
                     static_cast<unsigned>(cert.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(key.data()),
                     static_cast<unsigned>(key.size())};
    int rv =
        gnutls_certificate_set_x509_key_mem2(out->cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Only negative values are errors; GnuTLS may return a nonnegative index on success, so a test
    // against zero would be wrong.
    if (rv < 0) return std::unexpected(GnutlsError("failed to load a certificate", rv));
  }
  // GnuTLS takes ALPN per session, not per credentials, so the list is kept for NewServerSession.
  out->alpn_ = config->next_protos;
  return out;
}

// On success the caller owns the session and must deinitialize it.
Result<gnutls_session_t> NewClientSession(HandshakeContext& ctx) {
  const tls::TlsConfig& config = *ctx.config;
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag.
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(GnutlsError("failed to make a TLS session", rv));
  // Every failure after gnutls_init has to return through this, or the session leaks.
  auto fail = [s](Error err) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return std::unexpected(err);
  };
  if (!config.insecure_skip_verify && config.server_name.empty()) {
    // Verifying a chain without a name to check it against would accept any certificate that
    // chains to a trusted root.
    return fail(newError("no server name to verify the certificate against: ",
                         "set server_name or allow_insecure")
                    .AtWarning());
  }
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) {
    return fail(GnutlsError("failed to set TLS priorities", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return fail(newError("failed to set up the QUIC handshake"));
  }
  // Both the QUIC library and VerifyCallback reach their state through this pointer, so it must be
  // set before the handshake starts.
  gnutls_session_set_ptr(s, &ctx);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ClientCredentials())) != 0) {
    return fail(GnutlsError("failed to set TLS credentials", rv));
  }
  // An IP literal is never sent as a server name.
  const std::string& name = config.server_name;
  if (!name.empty() && !IsIPLiteral(name) &&
      (rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size())) != 0) {
    return fail(GnutlsError("invalid server name", rv));
  }
  if (Error err = SetAlpn(s, config.next_protos, 0)) return fail(err);
  return s;
}

// Unlike the client side, this reads no configuration from the context: certificates and protocols
// come from the listener's credentials.
Result<gnutls_session_t> NewServerSession(HandshakeContext& ctx, const ServerCredentials& cred) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(GnutlsError("failed to make a TLS session", rv));
  auto fail = [s](Error err) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return std::unexpected(err);
  };
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) {
    return fail(GnutlsError("failed to set TLS priorities", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    return fail(newError("failed to set up the QUIC handshake"));
  }
  gnutls_session_set_ptr(s, &ctx);
  // GnuTLS keeps the pointer and makes no copy, so the credentials must stay alive until the
  // session is deinitialized.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) != 0) {
    return fail(GnutlsError("failed to set TLS credentials", rv));
  }
  // The server's order decides: if it lists h2 before http/1.1 and the client offers them the
  // other way round, h2 is chosen.
  if (Error err = SetAlpn(s, cred.alpn(), GNUTLS_ALPN_SERVER_PRECEDENCE)) return fail(err);
  return s;
}

Error VerifyServer(gnutls_session_t session, const tls::TlsConfig& config) {
  if (config.insecure_skip_verify) return {};
  const std::string& name = config.server_name;
  if (name.empty()) {
    return newError("no server name to verify the certificate against: ",
                    "set server_name or allow_insecure");
  }
  unsigned count = 0;
  // The list belongs to the session and must not be freed here.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return newError("the server sent no certificate");
  std::vector<X509*> parsed;
  for (unsigned i = 0; i < count; ++i) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = certs[i].data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[i].size));
    if (x == nullptr) break;
    parsed.push_back(x);
  }
  Error result;
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // One bad certificate refuses the whole chain: if the second of three does not parse, only one
  // is in the list and 1 != 3.
  if (parsed.size() != count) {
    result = newError("the server's certificate does not parse");
  } else {
    // The first certificate is the server's own; the others only help to build a path and are not
    // trusted by themselves.
    for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain, parsed[i]);
    X509_STORE* roots = config.root_pool != nullptr ? config.root_pool : DefaultRoots();
    X509_STORE_CTX_init(vctx, roots, parsed[0], chain);
    X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
    if (IsIPLiteral(name)) {
      std::string ip = name;
      // The OpenSSL call below takes an IPv6 address without brackets.
      if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
      X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    // The name or IP set above is checked within this call. It can also return a negative value,
    // so anything but 1 is a refusal.
    if (X509_verify_cert(vctx) != 1) {
      result = newError("certificate verify failed: ",
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx)));
    }
  }
  X509_STORE_CTX_free(vctx);
  // This frees the stack only. The certificates in it are owned by the parsed list and freed once,
  // below.
  sk_X509_free(chain);
  for (X509* x : parsed) X509_free(x);
  // OpenSSL's error queue is per thread; leftovers from here could be taken for the failure of a
  // later, unrelated call.
  ERR_clear_error();
  return result;
}

}  // namespace norrix::transport::internet::quic
