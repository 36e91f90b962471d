#include "core/common/protocol/tls/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace norrix::protocol::tls::cert {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const Certificate& c) {
  const unsigned char* p = c.certificate.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(c.certificate.size())));
}

// Seconds from `from` to `to`.
long long Diff(const ASN1_TIME* from, const ASN1_TIME* to) {
  int day = 0, sec = 0;
  EXPECT_EQ(ASN1_TIME_diff(&day, &sec, from, to), 1);
  return static_cast<long long>(day) * 86400 + sec;
}

std::string SubjectText(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof(buf));
  return buf;
}

// One TLS handshake over memory: a server with the certificate and key, a client that trusts
// exactly the `trusted` certificates. Returns the client's verification result, or -1 when the
// handshake fails.
long Handshake(const Certificate& server_cert, std::initializer_list<const Certificate*> trusted) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  const unsigned char* kp = server_cert.private_key.data();
  EVP_PKEY* key =
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &kp, static_cast<long>(server_cert.private_key.size()));
  X509Ptr leaf = Parse(server_cert);
  EXPECT_EQ(SSL_CTX_use_certificate(sctx, leaf.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx, key), 1);
  for (const Certificate* t : trusted) {
    X509Ptr anchor = Parse(*t);
    EXPECT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), anchor.get()), 1);
  }
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO* s_bio = nullptr;
  BIO* c_bio = nullptr;
  BIO_new_bio_pair(&s_bio, 0, &c_bio, 0);
  SSL_set_bio(server, s_bio, s_bio);
  SSL_set_bio(client, c_bio, c_bio);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  bool client_done = false, server_done = false, failed = false;
  for (int i = 0; i < 50 && !(client_done && server_done) && !failed; ++i) {
    if (!client_done) {
      int r = SSL_do_handshake(client);
      client_done = r == 1;
      failed |= r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
    }
    if (!server_done) {
      int r = SSL_do_handshake(server);
      server_done = r == 1;
      failed |= r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
    }
  }
  long result = client_done && server_done ? SSL_get_verify_result(client) : -1;
  if (result == -1) ERR_print_errors_fp(stderr);
  ERR_clear_error();
  SSL_free(server);
  SSL_free(client);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  EVP_PKEY_free(key);
  return result;
}

Option TestAuthority() {
  return [](Template& t) {
    Authority(true)(t);
    KeyUsage(t.key_usage | kKeyUsageCertSign)(t);
  };
}

TEST(CertTest, DefaultsAndTlsAcceptance) {
  const time_t before = std::time(nullptr);
  auto cert = Generate(nullptr);
  ASSERT_TRUE(cert.has_value()) << cert.error().String();
  X509Ptr x = Parse(*cert);
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr), nullptr);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  // Two hours, centred on the time of generation.
  EXPECT_EQ(Diff(X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 7200);
  ASN1_TIME* now = ASN1_TIME_set(nullptr, before);
  const long long from_now = Diff(now, X509_get0_notBefore(x.get()));
  EXPECT_GE(from_now, -3600);
  EXPECT_LE(from_now, -3600 + 60);
  ASN1_TIME_free(now);

  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);  // self-signed

  EXPECT_EQ(Handshake(*cert, {&*cert}), X509_V_OK);
}

TEST(CertTest, OptionsApplyInOrderAndNamesAreData) {
  auto cert = Generate(
      nullptr, {CommonName("first"), DNSNames({"a.example", "b.example"}), CommonName("second"),
                // Looks like more names to a parser of configuration strings.
                DNSNames({"c.example,IP:127.0.0.1", "d.example"})});
  ASSERT_TRUE(cert.has_value()) << cert.error().String();
  X509Ptr x = Parse(*cert);
  EXPECT_EQ(SubjectText(X509_get_subject_name(x.get())), "/CN=second");
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const char* want[] = {"c.example,IP:127.0.0.1", "d.example"};
  for (int i = 0; i < 2; ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(gn->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                          ASN1_STRING_length(gn->d.dNSName)),
              want[i]);
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_host(x.get(), "d.example", 0, 0, nullptr), 1);
}

TEST(CertTest, SignedByParent) {
  auto ca = Generate(nullptr, {TestAuthority(), CommonName("Test CA")});
  ASSERT_TRUE(ca.has_value()) << ca.error().String();
  auto leaf = Generate(&*ca, {CommonName("leaf")});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().String();
  X509Ptr ca_x = Parse(*ca);
  X509Ptr leaf_x = Parse(*leaf);
  EXPECT_EQ(X509_check_ca(ca_x.get()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf_x.get()), X509_get_subject_name(ca_x.get())),
            0);
  EXPECT_EQ(X509_verify(leaf_x.get(), X509_get0_pubkey(ca_x.get())), 1);
  EXPECT_NE(X509_verify(leaf_x.get(), X509_get0_pubkey(leaf_x.get())), 1);
  EXPECT_EQ(Handshake(*leaf, {&*ca}), X509_V_OK);
}

// Certificates that share a subject are told apart by their key identifiers: with both trusted,
// each still verifies (without identifiers the first one found by name was taken as the issuer).
TEST(CertTest, TrustedCertificatesWithOneSubjectVerifyEach) {
  auto a = Generate(nullptr, {DNSNames({"norrix.test"})});
  auto b = Generate(nullptr, {DNSNames({"norrix.test"})});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(Handshake(*a, {&*a, &*b}), X509_V_OK);
  EXPECT_EQ(Handshake(*b, {&*a, &*b}), X509_V_OK);

  auto ca = Generate(nullptr, {TestAuthority(), CommonName("Test CA")});
  auto other_ca = Generate(nullptr, {TestAuthority(), CommonName("Test CA")});
  ASSERT_TRUE(ca.has_value() && other_ca.has_value());
  auto leaf = Generate(&*ca, {CommonName("leaf")});
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(Handshake(*leaf, {&*other_ca, &*ca}), X509_V_OK);
  X509Ptr leaf_x = Parse(*leaf);
  X509Ptr ca_x = Parse(*ca);
  const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(ca_x.get());
  const ASN1_OCTET_STRING* leaf_aki = X509_get0_authority_key_id(leaf_x.get());
  ASSERT_NE(ca_ski, nullptr);
  ASSERT_NE(leaf_aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ca_ski, leaf_aki), 0);
}

TEST(CertTest, GenerateFailures) {
  auto good = Generate(nullptr);
  auto other = Generate(nullptr);
  ASSERT_TRUE(good.has_value() && other.has_value());
  struct Case {
    const char* name;
    Certificate parent;
    const char* want;
  };
  Certificate bad_key = *good;
  bad_key.private_key = {0x30, 0x03, 0x02, 0x01, 0x00};
  Certificate trailing_key = *good;
  trailing_key.private_key.push_back(0);
  // The same key as PKCS #8: a different structure, refused.
  Certificate pkcs8_key = *good;
  {
    const unsigned char* kp = good->private_key.data();
    EVP_PKEY* key =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &kp, static_cast<long>(good->private_key.size()));
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    ASSERT_GT(len, 0);
    pkcs8_key.private_key.assign(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
  }
  Certificate bad_cert = *good;
  bad_cert.certificate.resize(bad_cert.certificate.size() / 2);
  const Case cases[] = {
      {"not a key", bad_key, "failed to parse parent private key"},
      {"key with trailing bytes", trailing_key, "failed to parse parent private key"},
      {"PKCS #8 key", pkcs8_key, "failed to parse parent private key"},
      {"empty key", Certificate{good->certificate, {}}, "failed to parse parent private key"},
      {"truncated certificate", bad_cert, "failed to parse parent certificate"},
      {"key of another certificate", Certificate{good->certificate, other->private_key},
       "parent private key does not match parent certificate"},
  };
  for (const auto& c : cases) {
    bool option_ran = false;
    auto got = Generate(&c.parent, {[&](Template&) { option_ran = true; }});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().String().starts_with(
        std::string("norrix/core/common/protocol/tls/cert: ") + c.want + " > "))
        << got.error().String();
    EXPECT_FALSE(got.error().Inner().IsNone());
    EXPECT_EQ(got.error().Severity(), log::Severity::kInfo);
    // A bad key is found before the options run; a bad or mismatched certificate after.
    EXPECT_EQ(option_ran, !std::string(c.want).starts_with("failed to parse parent private key"))
        << c.name;
  }
  EXPECT_EQ(ERR_peek_error(), 0u);  // no stale library errors left behind
}

TEST(CertTest, TwoInARowDiffer) {
  auto a = Generate(nullptr);
  auto b = Generate(nullptr);
  ASSERT_TRUE(a && b);
  X509Ptr xa = Parse(*a);
  X509Ptr xb = Parse(*b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 1);
}

TEST(CertTest, PemRoundTrip) {
  auto cert = Generate(nullptr);
  ASSERT_TRUE(cert.has_value());
  PemPair pem = ToPEM(*cert);
  EXPECT_TRUE(pem.certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.certificate.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.private_key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.private_key.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  auto back =
      ParseCertificate("leading text\n" + pem.certificate + pem.private_key, pem.private_key);
  ASSERT_TRUE(back.has_value()) << back.error().String();
  EXPECT_EQ(back->certificate, cert->certificate);
  EXPECT_EQ(back->private_key, cert->private_key);

  // Labels are not checked: the first block is taken whatever it is called.
  auto swapped = ParseCertificate(pem.private_key, pem.certificate);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(swapped->certificate, cert->private_key);

  const struct {
    std::string cert, key;
    const char* want;
  } failures[] = {
      {"", pem.private_key, "norrix/core/common/protocol/tls/cert: failed to decode certificate"},
      {pem.certificate, "", "norrix/core/common/protocol/tls/cert: failed to decode key"},
      {pem.certificate, "no block here",
       "norrix/core/common/protocol/tls/cert: failed to decode key"},
  };
  for (const auto& f : failures) {
    auto got = ParseCertificate(f.cert, f.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().String(), f.want);
  }
}

}  // namespace
}  // namespace norrix::protocol::tls::cert
