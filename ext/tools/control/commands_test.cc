/*
 * Tests the functions behind the cert, verify and greeting commands directly, without their
 * argument parsing. The certificate tests cover the JSON text and the written files with their
 * modes, the other two unusable public keys and the unpacked greeting. The file test works in its
 * own temporary directory.
 */
#include "ext/tools/control/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace norrix::tools::control {
namespace {

namespace cert = protocol::tls::cert;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CertCommandTest, JSONHoldsThePemLines) {
  const cert::PemPair pem = cert::ToPEM(cert::MustGenerate(nullptr));
  const std::string json = CertificateJSON(pem);
  ASSERT_TRUE(json.starts_with("{\n  \"certificate\": [\n    \"-----BEGIN CERTIFICATE-----\",\n"))
      << json;
  EXPECT_NE(json.find("    \"-----END CERTIFICATE-----\"\n  ],\n  \"key\": [\n    \"-----BEGIN RSA "
                      "PRIVATE KEY-----\",\n"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with("    \"-----END RSA PRIVATE KEY-----\"\n  ]\n}\n")) << json;
  // The lines joined again give the PEM text back.
  std::string rebuilt;
  std::istringstream in(json);
  for (std::string line; std::getline(in, line);) {
    // List elements have four spaces before the quote, the two object keys have two. In an element
    // holding abc the text starts at 5 and the closing quote is at 8, so 8 - 5 = 3 characters are
    // taken. PEM text has no quotes or escapes, so the first quote found ends it.
    if (line.starts_with("    \"")) rebuilt += line.substr(5, line.find('"', 5) - 5) + "\n";
  }
  EXPECT_EQ(rebuilt, pem.certificate + pem.private_key);
}

TEST(CertCommandTest, KeyFileIsNeverWorldReadable) {
  char dir[] = "/tmp/norrix-cert-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/tls";
  const cert::PemPair pem{"CERT\n", "SECRET\n"};
  // With an empty umask the modes checked below are exactly those the code asks for, whatever the
  // environment had set.
  const mode_t old_mask = ::umask(0);
  // A key file left readable by everyone from before is made private before the key goes in.
  int fd = ::open((base + "_key.pem").c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  // These 16 bytes are more than the 7 of the new content, so leftovers would show if the file
  // were not truncated.
  ASSERT_EQ(::write(fd, "old old old old\n", 16), 16);
  ::close(fd);
  // The first round meets the old key file and no certificate; the second meets no key file and
  // the certificate of the first.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(WriteCertificateFiles(pem, base)) << round;
    struct stat st{};
    ASSERT_EQ(::stat((base + "_key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((base + "_cert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Slurp(base + "_key.pem"), "SECRET\n");
    EXPECT_EQ(Slurp(base + "_cert.pem"), "CERT\n");
    ::unlink((base + "_key.pem").c_str());  // the second round creates it anew
  }
  ::umask(old_mask);
  // Both writes fail in the missing directory, and the expected text names the certificate because
  // its error is preferred over the key's.
  EXPECT_EQ(WriteCertificateFiles(pem, std::string(dir) + "/missing/tls").String(),
            "open " + std::string(dir) + "/missing/tls_cert.pem: No such file or directory");
  ::unlink((base + "_cert.pem").c_str());
  ::rmdir(dir);
}

TEST(VerifyCommandTest, GarbageIsRefused) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  for (std::string_view key : {std::string_view(""), std::string_view("garbage\n")}) {
    // The signature is garbage too, so the expected text also shows that a bad keyring is reported
    // ahead of a bad signature.
    auto r = VerifyDetached(key, fd, "sig");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().String().starts_with("norrix/ext/tools/control: failed to create keyring > "))
        << r.error().String();
  }
  ::close(fd);
}

TEST(LoveCommandTest, GreetingUnpacks) {
  const auto lines = GreetingLines();
  // Together with the byte limit below, this catches a greeting that unpacks to almost nothing or
  // to far too much.
  ASSERT_GT(lines.size(), 10u);
  std::string all;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
    all += l + "\n";
  }
  EXPECT_NE(all.find("norrix"), std::string::npos);
  EXPECT_LT(all.size(), 4096u);
}

}  // namespace
}  // namespace norrix::tools::control
