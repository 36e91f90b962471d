#pragma once
// TLS 1.3 inside QUIC, on GnuTLS (the QUIC library's crypto backend), configured from the
// system's TLS settings: the server presents the configured certificates (chosen by the name the
// client asks for), the client verifies the server's chain against the process's root pool and
// the server name exactly as a TLS client of this system does.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/transport/internet/tls/config.h"

namespace norrix::transport::internet::quic {

// What the TLS session's user pointer points at: the QUIC library's connection reference first
// (the library reads it through that pointer), then what verification needs.
struct HandshakeContext {
  ngtcp2_crypto_conn_ref ref{};
  tls::TlsConfigPtr config;
  // Client: why verification refused the server.
  Error verify_error;
};

// Certificate credentials of one listener: its configured certificates.
class ServerCredentials {
 public:
  ~ServerCredentials();
  gnutls_certificate_credentials_t get() const { return cred_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  friend Result<std::shared_ptr<ServerCredentials>> NewServerCredentials(
      const tls::TlsConfigPtr& config);
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::string> alpn_;
};

// Fails without a usable certificate; certificates issued on demand are not offered over QUIC.
Result<std::shared_ptr<ServerCredentials>> NewServerCredentials(const tls::TlsConfigPtr& config);

// A TLS session for one QUIC connection, set up for its side. `ctx` must outlive the session.
Result<gnutls_session_t> NewClientSession(HandshakeContext& ctx);
Result<gnutls_session_t> NewServerSession(HandshakeContext& ctx, const ServerCredentials& cred);

// The client's check of the server: its chain against the root pool and the configured server
// name (an IP literal is checked as an IP); none with allow_insecure. Without a name to check
// against, verification refuses ("no server name to verify the certificate against").
Error VerifyServer(gnutls_session_t session, const tls::TlsConfig& config);

}  // namespace norrix::transport::internet::quic
