#pragma once
// The small commands of norrixctl: uuid, cert, verify and the hidden greeting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/protocol/tls/cert/cert.h"
#include "ext/tools/control/command.h"

namespace norrix::tools::control {

// `uuid`: a new random user ID, with the version 4 and variant bits of a random UUID set.
class UUIDCommand : public Command {
 public:
  std::string Name() const override { return "uuid"; }
  Description Describe() const override { return {"Generate new UUIDs", {"norrixctl uuid"}}; }
  Error Execute(const std::vector<std::string>& args) override;
};

// `cert`: a new RSA key and certificate, self-signed or signed by a CA given as two PEM files, as
// JSON lines for a configuration or as two PEM files.
class CertificateCommand : public Command {
 public:
  std::string Name() const override { return "cert"; }
  Description Describe() const override;
  Error Execute(const std::vector<std::string>& args) override;
};

// The JSON output of `cert`: {"certificate": [PEM lines], "key": [PEM lines]}, indented by two
// spaces, one list element per line, ending with a newline.
std::string CertificateJSON(const protocol::tls::cert::PemPair& pem);

// Writes `base`_cert.pem and `base`_key.pem. The key file is created with mode 0600, and an
// existing one is set to 0600 before the key is written into it.
Error WriteCertificateFiles(const protocol::tls::cert::PemPair& pem, const std::string& base);

// `verify`: a detached OpenPGP signature over a file, checked against one built-in public key.
class VerifyCommand : public Command {
 public:
  explicit VerifyCommand(std::string key_block) : key_block_(std::move(key_block)) {}
  std::string Name() const override { return "verify"; }
  Description Describe() const override {
    return {"Verify if a binary is officially signed.",
            {"norrixctl verify [--sig=<sig-file>] file",
             "Verify the file officially signed by Norrix."}};
  }
  Error Execute(const std::vector<std::string>& args) override;

 private:
  std::string key_block_;
};

// Signature files are small: a larger one is refused before it is parsed.
inline constexpr size_t kMaxSignatureSize = 1u << 20;
// The signed file is read as it is checked, up to this size (endless sources end there).
inline constexpr uint64_t kMaxSignedSize = uint64_t{4} << 30;

// Checks the detached signature `signature` over everything readable from `data_fd` against the
// public keys of `key_block` (ASCII-armoured or binary). Every signature in it must be good and
// made by one of those keys. Returns the signer's first user ID ("" when it has none).
Result<std::string> VerifyDetached(std::string_view key_block, int data_fd,
                                   std::string_view signature);

// The hidden greeting.
class LoveCommand : public Command {
 public:
  std::string Name() const override { return "lovemerrow"; }
  Description Describe() const override { return {"", {""}}; }
  Error Execute(const std::vector<std::string>& args) override;
  bool Hidden() const override { return true; }
};

// The greeting's lines, from its built-in compressed form.
std::vector<std::string> GreetingLines();

// The release-signing public key built into this norrixctl.
std::string_view ReleaseKey();

void RegisterUUID();
void RegisterCert();
void RegisterVerify(std::string key_block);
void RegisterLove();

}  // namespace norrix::tools::control
