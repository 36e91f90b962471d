/*
 * Issues RSA-signed X.509 certificates, self-signed or under a parent, and converts certificates
 * and keys between DER and PEM. Generate fills a Template with defaults, lets the options change
 * it, then builds the certificate from it and signs with the new key or the parent's. A
 * Certificate holds plain DER bytes, so a parent is decoded again on each use. Helpers report
 * failure by null or false and leave the details in OpenSSL's per-thread error queue, which Fail
 * drains into the returned error; the queue must therefore not be cleared between the two.
 */
#include "core/common/protocol/tls/cert/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace norrix::protocol::tls::cert {
namespace {

constexpr errors::Component newError{"core/common/protocol/tls/cert"};

// The free function is part of the type, so a Ptr can be default-constructed empty, as parent_key
// and parent_cert are, and needs no stored function pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Ptr<X509, X509_free>;
using BioPtr = Ptr<BIO, BIO_free_all>;

// The library's queued errors as one foreign error; the queue is left empty.
Error LibraryError() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so causes are
  // joined in the order they were raised.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text = "unknown library error";
  return Error::Foreign(text);
}

std::unexpected<Error> Fail(const char* message) {
  return std::unexpected(newError(message).Base(LibraryError()));
}

// The key length travels through a variadic argument that OpenSSL reads as size_t; a plain int
// literal would have the wrong type there.
PkeyPtr NewRsaKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }

// For RSA, "type-specific" selects the PKCS #1 structure, the form that Certificate::private_key
// holds and DecodeRsaKey demands.
bool EncodeRsaKey(EVP_PKEY* key, std::vector<uint8_t>& out) {
  Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  // With data null, the encoder allocates the buffer and the caller must free it. It holds a
  // private key, hence the clearing free below.
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1) return false;
  out.assign(data, data + len);
  OPENSSL_clear_free(data, len);
  return true;
}

// A PKCS #1 RSAPrivateKey in DER, nothing else and nothing after it. The library's decoder also
// takes other key structures (PKCS #8), so the key must encode back to exactly the bytes given.
PkeyPtr DecodeRsaKey(const std::vector<uint8_t>& der) {
  // The decoder context keeps the address of this variable and writes the key there during
  // decoding; ownership passes to `key` only after success.
  EVP_PKEY* pkey = nullptr;
  Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* data = der.data();
  size_t len = der.size();
  // Decoding may stop before the end of the input and still succeed; the comparison with the
  // re-encoded key below is what rejects trailing bytes.
  if (der.empty() || OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1) return nullptr;
  PkeyPtr key(pkey);
  std::vector<uint8_t> again;
  if (!EncodeRsaKey(key.get(), again)) return nullptr;
  const bool same = again == der;
  // The second copy of the private key is wiped before its memory is released, whether or not the
  // bytes matched.
  OPENSSL_cleanse(again.data(), again.size());
  if (!same) {
    // Raised by hand because the decoder itself succeeded; without an entry in the queue, Fail
    // would report only an unknown library error.
    ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT, "not a PKCS #1 RSA private key");
    return nullptr;
  }
  return key;
}

X509Ptr DecodeCertificate(const std::vector<uint8_t>& der) {
  if (der.size() > LONG_MAX) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so p short of the end means extra bytes follow the
  // certificate.
  if (cert && p != der.data() + der.size()) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT,
                   "trailing data after the certificate");
    return nullptr;
  }
  return cert;
}

bool SetTime(ASN1_TIME* t, std::chrono::system_clock::time_point tp) {
  // Through day and second offsets from the epoch, so a 32-bit time_t does not limit the date.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For secs =
  // -1, days 0 and rest -1 become days -1 and rest 86399, the last second of 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  if (days < INT_MIN || days > INT_MAX) return false;
  return ASN1_TIME_adj(t, 0, static_cast<int>(days), static_cast<long>(rest)) != nullptr;
}

bool AddName(X509_NAME* name, int nid, const std::string& value) {
  if (value.size() > INT_MAX) return false;
  // Location -1 with set 0 appends the entry as a new name component of its own, which keeps the
  // order of the calls.
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool SetSubject(X509* x, const Template& t) {
  // This pointer belongs to the certificate: entries are added in place and the name must not be
  // freed here.
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& org : t.organization) {
    if (!AddName(name, NID_organizationName, org)) return false;
  }
  return t.common_name.empty() || AddName(name, NID_commonName, t.common_name);
}

// The SHA-1 of the public key's bit string: the usual subject key identifier.
Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> KeyIdentifier(const X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> id(ASN1_OCTET_STRING_new());
  // Needs the public key to be set already, so Generate calls X509_set_pubkey before
  // AddKeyIdentifiers.
  if (!id || X509_pubkey_digest(x, EVP_sha1(), md, &len) != 1 ||
      ASN1_OCTET_STRING_set(id.get(), md, static_cast<int>(len)) != 1) {
    return nullptr;
  }
  return id;
}

// Subject and authority key identifiers. Verifiers pick an issuer among trusted certificates by
// subject name; when several share one (two generated certificates for the same name), the
// identifiers tell them apart. `issuer` is the signing certificate (x itself when self-signed).
bool AddKeyIdentifiers(X509* x, const X509* issuer) {
  auto ski = KeyIdentifier(x);
  auto issuer_id = KeyIdentifier(issuer);
  Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(AUTHORITY_KEYID_new());
  if (!ski || !issuer_id || !aki) return false;
  // From here aki owns the identifier and frees it with itself. Releasing only after the null
  // checks keeps it from leaking on the early return.
  aki->keyid = issuer_id.release();
  return X509_add1_ext_i2d(x, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_REPLACE) == 1 &&
         X509_add1_ext_i2d(x, NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_REPLACE) == 1;
}

// Extensions are built as structures, never from configuration strings, so names (which may come
// from a client's server-name indication) are taken as data.
bool AddExtensions(X509* x, const Template& t) {
  if (t.key_usage != 0) {
    Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bits(ASN1_BIT_STRING_new());
    if (!bits) return false;
    // Bit i of the mask becomes bit i of the ASN.1 string, whose nine key usages are numbered 0 to
    // 8; a mask of 5 sets bits 0 and 2. Higher mask bits are ignored.
    for (int i = 0; i < 9; ++i) {
      if ((t.key_usage & (1u << i)) && ASN1_BIT_STRING_set_bit(bits.get(), i, 1) != 1) {
        return false;
      }
    }
    // The 1 marks the extension critical, as for the basic constraints below; the extended usage
    // and the alternative names are added as non-critical.
    if (X509_add1_ext_i2d(x, NID_key_usage, bits.get(), 1, X509V3_ADD_REPLACE) != 1) return false;
  }
  if (!t.ext_key_usage.empty()) {
    Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return false;
    for (ExtKeyUsage u : t.ext_key_usage) {
      // Every value other than kServerAuth is written as client authentication, so a new
      // enumerator needs its own case here.
      const int nid = u == ExtKeyUsage::kServerAuth ? NID_server_auth : NID_client_auth;
      if (sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) <= 0) return false;
    }
    if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_REPLACE) != 1)
      return false;
  }
  if (t.basic_constraints_valid) {
    Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return false;
    // 0xff is the DER encoding of TRUE. The extension is also written for a certificate that is
    // not an authority, which states that explicitly.
    bc->ca = t.is_ca ? 0xff : 0;
    if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_REPLACE) != 1) {
      return false;
    }
  }
  if (!t.dns_names.empty()) {
    Ptr<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
    if (!names) return false;
    for (const auto& dns : t.dns_names) {
      if (dns.size() > INT_MAX) return false;
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      // The length is passed explicitly, so the name is copied as it stands, not cut at a zero
      // byte.
      if (ia5 == nullptr || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
        ASN1_IA5STRING_free(ia5);
        return false;
      }
      GENERAL_NAME* gn = GENERAL_NAME_new();
      if (gn == nullptr) {
        ASN1_IA5STRING_free(ia5);
        return false;
      }
      // Ownership moves in two steps: gn takes ia5 here, and names takes gn once the push
      // succeeds. Each error path frees just what has no owner yet, so freeing ia5 after this call
      // would free it twice.
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
      if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
        GENERAL_NAME_free(gn);
        return false;
      }
    }
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_REPLACE) != 1) {
      return false;
    }
  }
  return true;
}

// Returns a bare string and so has no way to report an error: failing to write to memory ends the
// process.
std::string PemBlock(const char* label, const std::vector<uint8_t>& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || der.size() > LONG_MAX ||
      PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) <= 0) {
    std::fputs("cert: cannot write PEM\n", stderr);
    std::abort();
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, which is freed on return, so they are copied out here.
  return std::string(data, static_cast<size_t>(len));
}

// The contents of the first PEM block of text, or false when it holds none.
bool FirstPemBlock(std::string_view text, std::vector<uint8_t>& out) {
  // BIO_new_mem_buf takes an int length and reads a negative one as a request to use strlen; text
  // need not end in a zero byte. The BIO reads the caller's memory without copying it.
  if (text.size() > INT_MAX) return false;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  if (ok) out.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key, so it is wiped before being freed. On failure the length is
  // not meaningful and 0 is passed instead.
  OPENSSL_clear_free(data, ok ? static_cast<size_t>(len) : 0);
  // Reaching the end of the text without a block also queues an error. The result is just true or
  // false, so ParseCertificate builds its errors without Fail.
  ERR_clear_error();
  return ok;
}

}  // namespace

// The list replaces the earlier names, not extends them. It is copied out of the closure, so one
// Option can serve several Generate calls.
Option DNSNames(std::vector<std::string> names) {
  return [names = std::move(names)](Template& t) { t.dns_names = names; };
}

Option CommonName(std::string name) {
  return [name = std::move(name)](Template& t) { t.common_name = name; };
}

Option Authority(bool is_ca) {
  return [is_ca](Template& t) { t.is_ca = is_ca; };
}

Option NotAfter(std::chrono::system_clock::time_point tp) {
  return [tp](Template& t) { t.not_after = tp; };
}

Option KeyUsage(uint32_t bits) {
  return [bits](Template& t) { t.key_usage = bits; };
}

Option Organization(std::string org) {
  // An empty name would be an invalid attribute: it leaves the subject without an organization,
  // as an empty common name leaves it without one.
  return [org = std::move(org)](Template& t) {
    t.organization.clear();
    if (!org.empty()) t.organization.push_back(org);
  };
}

Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options) {
  // Drops errors left on this thread by earlier OpenSSL calls, which Fail would otherwise report
  // as causes of a failure here.
  ERR_clear_error();
  PkeyPtr key = NewRsaKey();
  if (!key) return Fail("failed to generate self private key");

  // A raw pointer to either key: both owners are declared in this function and outlive the
  // signing.
  EVP_PKEY* signer = key.get();
  PkeyPtr parent_key;
  if (parent != nullptr) {
    parent_key = DecodeRsaKey(parent->private_key);
    if (!parent_key) return Fail("failed to parse parent private key");
    signer = parent_key.get();
  }

  // Uniform in [0, 2^128): 16 random bytes read as an unsigned big-endian number.
  uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) {
    return Fail("failed to generate serial number");
  }
  Ptr<BIGNUM, BN_free> serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial) return Fail("failed to generate serial number");

  const auto now = std::chrono::system_clock::now();
  Template t;
  t.not_before = now - std::chrono::hours(1);
  t.not_after = now + std::chrono::hours(1);
  t.key_usage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.ext_key_usage = {ExtKeyUsage::kServerAuth};
  t.basic_constraints_valid = true;
  t.is_ca = false;
  // Options run after the defaults and in the order given, so of two that set the same field the
  // last one wins.
  for (const auto& option : options) option(t);

  X509Ptr parent_cert;
  if (parent != nullptr) {
    parent_cert = DecodeCertificate(parent->certificate);
    if (!parent_cert) return Fail("failed to parse parent certificate");
    // A signature by a key other than the one in the parent certificate could not be verified
    // against that certificate, so the mismatch is caught before signing.
    if (X509_check_private_key(parent_cert.get(), parent_key.get()) != 1) {
      return Fail("parent private key does not match parent certificate");
    }
  }

  X509Ptr x(X509_new());
  // The order matters. The subject comes before the issuer because a self-signed certificate
  // copies its own subject; the public key comes before the key identifiers, which hash it; the
  // signature comes last because it covers all the other fields. The first failing step stops the
  // chain.
  bool ok = x && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr &&
            SetTime(X509_getm_notBefore(x.get()), t.not_before) &&
            SetTime(X509_getm_notAfter(x.get()), t.not_after) && SetSubject(x.get(), t) &&
            X509_set_issuer_name(x.get(), parent_cert ? X509_get_subject_name(parent_cert.get())
                                                      : X509_get_subject_name(x.get())) == 1 &&
            X509_set_pubkey(x.get(), key.get()) == 1 && AddExtensions(x.get(), t) &&
            AddKeyIdentifiers(x.get(), parent_cert ? parent_cert.get() : x.get()) &&
            X509_sign(x.get(), signer, EVP_sha256()) > 0;
  Certificate out;
  if (ok) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the output, which is freed below; a negative length
    // signals failure.
    const int len = i2d_X509(x.get(), &der);
    ok = len > 0;
    if (ok) out.certificate.assign(der, der + len);
    OPENSSL_free(der);
  }
  if (!ok) return Fail("failed to create certificate");
  if (!EncodeRsaKey(key.get(), out.private_key)) return Fail("failed to create certificate");
  ERR_clear_error();  // decoders may queue errors of attempts that gave way to a later success
  return out;
}

// For callers that cannot go on without a certificate: a failure is printed to stderr and aborts
// the process.
Certificate MustGenerate(const Certificate* parent, const std::vector<Option>& options) {
  auto cert = Generate(parent, options);
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().String().c_str());
    std::abort();
  }
  return std::move(*cert);
}

// Only the PEM wrapping is undone here; the DER inside is parsed when the result is passed to
// Generate as a parent. In each text the first block counts and later ones, such as the rest of a
// chain, are ignored.
Result<Certificate> ParseCertificate(std::string_view certificate_pem, std::string_view key_pem) {
  Certificate out;
  if (!FirstPemBlock(certificate_pem, out.certificate)) {
    return std::unexpected(newError("failed to decode certificate"));
  }
  if (!FirstPemBlock(key_pem, out.private_key)) {
    return std::unexpected(newError("failed to decode key"));
  }
  return out;
}

PemPair ToPEM(const Certificate& cert) {
  // The "RSA PRIVATE KEY" label announces PKCS #1, the form EncodeRsaKey writes; PKCS #8 keys
  // carry a different label.
  return {PemBlock("CERTIFICATE", cert.certificate), PemBlock("RSA PRIVATE KEY", cert.private_key)};
}

}  // namespace norrix::protocol::tls::cert
