#pragma once
// Fresh RSA key pairs with X.509 certificates for them, self-signed or signed by a parent.
//
// Generate makes a 2048-bit RSA key, which takes tens to hundreds of milliseconds of CPU: call it
// from a worker thread, never from an event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::protocol::tls::cert {

struct Certificate {
  std::vector<uint8_t> certificate;  // X.509, DER
  std::vector<uint8_t> private_key;  // RSA private key, PKCS #1 DER
};

struct PemPair {
  std::string certificate;  // one "CERTIFICATE" block
  std::string private_key;  // one "RSA PRIVATE KEY" block
};

// Key-usage bits, in the order of the X.509 key-usage bit string.
inline constexpr uint32_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr uint32_t kKeyUsageContentCommitment = 1u << 1;
inline constexpr uint32_t kKeyUsageKeyEncipherment = 1u << 2;
inline constexpr uint32_t kKeyUsageDataEncipherment = 1u << 3;
inline constexpr uint32_t kKeyUsageKeyAgreement = 1u << 4;
inline constexpr uint32_t kKeyUsageCertSign = 1u << 5;
inline constexpr uint32_t kKeyUsageCRLSign = 1u << 6;
inline constexpr uint32_t kKeyUsageEncipherOnly = 1u << 7;
inline constexpr uint32_t kKeyUsageDecipherOnly = 1u << 8;

enum class ExtKeyUsage { kServerAuth, kClientAuth };

// The fields of a certificate that options may adjust before it is signed.
struct Template {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  uint32_t key_usage = 0;  // kKeyUsage* bits; 0 leaves the extension out
  std::vector<ExtKeyUsage> ext_key_usage;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  std::string common_name;                // subject; empty: none
  std::vector<std::string> organization;  // subject
  std::vector<std::string> dns_names;     // subject alternative names
};

using Option = std::function<void(Template&)>;

// Sets the subject alternative DNS names to exactly these names.
Option DNSNames(std::vector<std::string> names);
// Sets the subject's common name.
Option CommonName(std::string name);
// Makes the certificate a certificate authority (or not).
Option Authority(bool is_ca);
// Sets the end of validity.
Option NotAfter(std::chrono::system_clock::time_point t);
// Replaces the key-usage bits (kKeyUsage*).
Option KeyUsage(uint32_t bits);
// Sets the subject's organization to this one name (none when empty).
Option Organization(std::string org);

// A new 2048-bit RSA key and a certificate for it: random 128-bit serial, valid from an hour ago
// to an hour ahead, key usage digital signature and key encipherment, extended key usage server
// authentication, not a CA, empty subject; then the options in order. Signed with SHA-256 by the
// parent's key (the parent's subject becomes the issuer) or, without a parent, by the new key. A
// parent whose key is not the one of its certificate fails: nothing could verify the result.
Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options = {});
// Generate, stopping the process on failure.
Certificate MustGenerate(const Certificate* parent, const std::vector<Option>& options = {});

// The contents of the first PEM block of each input, labels and contents unchecked.
Result<Certificate> ParseCertificate(std::string_view certificate_pem, std::string_view key_pem);

PemPair ToPEM(const Certificate& cert);

}  // namespace norrix::protocol::tls::cert
