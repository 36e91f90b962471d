/*
 * Makes a TLS key and certificate from command-line flags and hands them out as JSON on standard
 * output, as two PEM files, or both. Execute parses the flags, loads a signing CA when one is
 * given, collects the certificate options, generates, and converts the result to PEM once for both
 * outputs. The CA is checked before anything is generated. Both files go through one helper, which
 * can tighten the mode of an existing file before the content goes in.
 */
#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>

#include "core/common/common.h"
#include "core/main/flags.h"
#include "ext/sysio/file.h"
#include "ext/tools/control/commands.h"

namespace norrix::tools::control {
namespace {

namespace cert = protocol::tls::cert;

// The PEM text without surrounding white space, split at newlines.
std::vector<std::string> PemLines(std::string_view pem) {
  while (!pem.empty() && std::isspace(static_cast<unsigned char>(pem.front())))
    pem.remove_prefix(1);
  while (!pem.empty() && std::isspace(static_cast<unsigned char>(pem.back()))) pem.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    // Without a further newline nl is npos, and nl - start is still large enough for substr to
    // take the rest. Empty text gives one empty line, not an empty list.
    size_t nl = pem.find('\n', start);
    lines.emplace_back(pem.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Error OsError(const std::string& op, const std::string& path, int err) {
  return Error::Foreign(op + " " + path + ": " + std::strerror(err));
}

// Creates or truncates `path` and writes `content` in one go. `mode` is the mode of a new file
// and, with `force_mode`, also of an existing one before anything is written into it.
Error WriteFile(const std::string& content, const std::string& path, mode_t mode, bool force_mode) {
  // For a new file the umask may take bits away from the mode; for an existing one the mode is
  // ignored here and O_TRUNC empties it at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  Error e;
  // Done on the open descriptor while the file is still empty. If it fails, the content is not
  // written.
  if (force_mode && ::fchmod(fd, mode) != 0) e = OsError("chmod", path, errno);
  if (!e) e = sysio::WriteAll(fd, content);
  // close can report a delayed write failure, so its result counts, but an earlier error is kept.
  if (::close(fd) != 0 && !e) e = OsError("close", path, errno);
  return e;
}

// The CA that signs instead of the new key: its certificate and key as PEM files.
Result<cert::Certificate> LoadAuthority(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = sysio::ReadFile(cert_path);
  if (!cert_pem) {
    return std::unexpected(
        newError("failed to read CA certificate ", cert_path).Base(cert_pem.error()));
  }
  auto key_pem = sysio::ReadFile(key_path);
  if (!key_pem) {
    return std::unexpected(newError("failed to read CA key ", key_path).Base(key_pem.error()));
  }
  auto parent = cert::ParseCertificate(*cert_pem, *key_pem);
  if (!parent) return std::unexpected(newError("invalid CA").Base(parent.error()));
  // A certificate that may not sign others would give one that nothing verifies.
  const unsigned char* p = parent->certificate.data();
  // d2i_X509 takes the length as a long and moves p forward, so p is a separate cursor and a
  // length that does not fit is refused before the cast.
  X509* x = parent->certificate.size() > LONG_MAX
                ? nullptr
                : d2i_X509(nullptr, &p, static_cast<long>(parent->certificate.size()));
  // Bytes that do not parse count as not a CA. X509_free accepts null.
  const bool is_ca = x != nullptr && X509_check_ca(x) != 0;
  X509_free(x);
  if (!is_ca) {
    return std::unexpected(newError("not a CA certificate: ", cert_path));
  }
  return parent;
}

}  // namespace

Description CertificateCommand::Describe() const {
  return {"Generate TLS certificates.",
          {"norrixctl cert [--ca] [--domain=proxy.example.com] [--expire=240h]",
           "Generate new TLS certificate", "--ca The new certificate is a CA certificate",
           "--domain Common name for the certificate",
           "--exipre Time until certificate expires. 240h = 10 days."}};
}

std::string CertificateJSON(const cert::PemPair& pem) {
  auto list = [](const std::vector<std::string>& lines) {
    std::string out = "[\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += "    " + JSONString(lines[i]) + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    return out + "  ]";
  };
  return "{\n  \"certificate\": " + list(PemLines(pem.certificate)) +
         ",\n  \"key\": " + list(PemLines(pem.private_key)) + "\n}\n";
}

Error WriteCertificateFiles(const cert::PemPair& pem, const std::string& base) {
  // The two files are independent: written side by side, the first error wins.
  auto cert_write = std::async(std::launch::async, [&] {
    return WriteFile(pem.certificate, base + "_cert.pem", 0644, false);
  });
  Error key_error = WriteFile(pem.private_key, base + "_key.pem", 0600, true);
  // get waits for the thread, which uses pem and base by reference, so it must come before the
  // return. When both writes fail, the certificate's error is returned.
  Error cert_error = cert_write.get();
  return cert_error ? cert_error : key_error;
}

Error CertificateCommand::Execute(const std::vector<std::string>& args) {
  main::FlagSet flags("cert");
  flags.List("domain", "Domain name for the certificate",
             [](const std::string& v) { return v.empty() ? errors::New("empty value") : Error(); });
  flags.String("name", "Norrix Inc", "The common name of this certificate");
  flags.String("org", "Norrix Inc", "Organization of the certificate");
  flags.Bool("ca", "Whether this certificate is a CA");
  flags.Bool("json", "Print certificate in JSON format", true);
  flags.String("file", "", "Save certificate in file.");
  flags.Duration("expire", "2160h", "Time until the certificate expires. Default value 3 months.");
  flags.String("ca-cert", "", "Sign with this CA certificate (PEM file) instead of self-signing");
  flags.String("ca-key", "", "The private key (PEM file) of the CA certificate of ca-cert");
  std::string err;
  if (!flags.Parse(args, err)) {
    (void)sysio::WriteAll(STDERR_FILENO, err);
    // Help becomes ErrHelp, on which Main prints the usage lines and returns 0. Otherwise only the
    // first line of the parser's text is the error, since the whole text has gone to standard
    // error above.
    return flags.HelpRequested() ? ErrHelp() : errors::New(err.substr(0, err.find('\n')));
  }

  // Stays empty for self-signing. It has to live until Generate, which gets a pointer to it.
  std::optional<cert::Certificate> parent;
  const std::string& ca_cert = flags.GetString("ca-cert");
  const std::string& ca_key = flags.GetString("ca-key");
  if (ca_cert.empty() != ca_key.empty()) {
    return newError("ca-cert and ca-key go together");
  }
  if (!ca_cert.empty()) {
    auto loaded = LoadAuthority(ca_cert, ca_key);
    if (!loaded) return loaded.error();
    parent = std::move(*loaded);
  }

  std::vector<cert::Option> options;
  if (flags.GetBool("ca")) {
    options.push_back(cert::Authority(true));
    // A CA needs the right to sign certificates: X509_check_ca looks at the key usage, so without
    // it LoadAuthority would refuse the result as a parent.
    options.push_back(cert::KeyUsage(cert::kKeyUsageDigitalSignature |
                                     cert::kKeyUsageKeyEncipherment | cert::kKeyUsageCertSign));
  }
  // The end of validity must fit the clock's range (about the year 2262).
  const auto now = std::chrono::system_clock::now();
  const auto expire =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(flags.GetDuration("expire"));
  // Compared with the time left on the clock, because now + expire itself could overflow. The
  // default of 2160h is 90 days.
  if (expire > std::chrono::system_clock::time_point::max() - now) {
    return newError("expire too far in the future: ", flags.GetString("expire"));
  }
  options.push_back(cert::NotAfter(now + expire));
  options.push_back(cert::CommonName(flags.GetString("name")));
  if (!flags.GetList("domain").empty()) options.push_back(cert::DNSNames(flags.GetList("domain")));
  options.push_back(cert::Organization(flags.GetString("org")));

  auto generated = cert::Generate(parent ? &*parent : nullptr, options);
  if (!generated) return newError("failed to generate TLS certificate").Base(generated.error());
  const cert::PemPair pem = cert::ToPEM(*generated);

  // JSON is on by default, so giving just a file name yields both outputs. It is printed first,
  // and a failed print ends the command before a file is written.
  if (flags.GetBool("json")) {
    if (Error e = sysio::WriteAll(STDOUT_FILENO, CertificateJSON(pem))) return e;
  }
  if (const std::string& file = flags.GetString("file"); !file.empty()) {
    return WriteCertificateFiles(pem, file);
  }
  return {};
}

void RegisterCert() { common::Must(RegisterCommand(std::make_unique<CertificateCommand>())); }

}  // namespace norrix::tools::control
