#include "core/common/protocol/tls/sniff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/registry.h"
#include "core/common/testing/hex.h"

namespace norrix::protocol::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// A ClientHello captured from `openssl s_client -servername WWW.Example.test` (OpenSSL 3.0, TLS
// 1.3 with key share, session ticket, signature algorithms, ...): one 322-byte record.
constexpr std::string_view kCapturedHex =
    "160301013d0100013903035b0f419b18e57ccb48a40d4b9fb056b5192d0275424d78196b3db18da3b6c39220"
    "6fdc97b9646d71ef59ae59b1c77c52f4b764f69bf6e7e377e10d49c40d65a01a003e130213031301c02cc030"
    "009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d"
    "003c0035002f00ff010000b20000001500130000105757572e4578616d706c652e74657374000b0004030001"
    "02000a00160014001d0017001e0019001801000101010201030104002300000016000000170000000d002a00"
    "28040305030603080708080809080a080b080408050806040105010601030303010302040205020602002b00"
    "09080304030303020301002d00020101003300260024001d002019701f721651d69f05bc4fa4e48740b8b99f"
    "405e26c556fde7338075bea80473";

constexpr auto FromHex = ::norrix::testing::Unhex;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes U16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Extension(uint16_t type, const Bytes& data) {
  return Cat({U16(type), U16(data.size()), data});
}

// A server name extension with one entry.
Bytes ServerName(std::string_view name, uint8_t name_type = 0) {
  Bytes entry = Cat({{name_type}, U16(name.size()), Str(name)});
  return Extension(0, Cat({U16(entry.size()), entry}));
}

// A ClientHello handshake message: the given session ID length byte (with that many bytes, at
// most 32), cipher suites of the given byte length, no compression, and the extensions.
Bytes Hello(const Bytes& extensions, size_t session_id_length = 32, size_t ciphers_length = 4) {
  Bytes body = Cat({{0x03, 0x03},
                    Bytes(32, 0xab),
                    {static_cast<uint8_t>(session_id_length)},
                    Bytes(std::min<size_t>(session_id_length, 32), 0x5e),
                    U16(ciphers_length),
                    Bytes(ciphers_length, 0x13),
                    {0x01, 0x00},
                    U16(extensions.size()),
                    extensions});
  return Cat({{0x01, 0x00}, U16(body.size()), body});
}

Bytes Record(const Bytes& payload) {
  return Cat({{0x16, 0x03, 0x01}, U16(payload.size()), payload});
}

// "no decision", the error text, or "ok:" and the domain.
std::string Outcome(const Result<SniffHeader>& r) {
  if (r) return "ok:" + r->domain;
  if (r.error() == common::NoDecisionError()) return "no decision";
  return r.error().String();
}

TEST(TLSSniffTest, CapturedClientHelloGivesServerNameAsSent) {
  Bytes hello = FromHex(kCapturedHex);
  ASSERT_EQ(hello.size(), 322u);
  Result<SniffHeader> r = SniffTLS(hello);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Domain(), "WWW.Example.test");
  EXPECT_EQ(r->Protocol(), "tls");

  // Bytes after the first record (the client's next flight) do not matter.
  Bytes more = Cat({hello, Bytes(100, 0x17)});
  EXPECT_EQ(Outcome(SniffTLS(more)), "ok:WWW.Example.test");
}

TEST(TLSSniffTest, CapturedClientHelloSplitAcrossReadsWaitsForTheWholeRecord) {
  Bytes hello = FromHex(kCapturedHex);
  for (size_t n = 0; n < hello.size(); ++n) {
    Bytes prefix(hello.begin(), hello.begin() + n);  // exact size: a read past it trips ASan
    std::string outcome = Outcome(SniffTLS(prefix));
    ASSERT_EQ(outcome, "no decision") << "prefix of " << n << " bytes";
  }
}

TEST(TLSSniffTest, TruncatedClientHelloNeverReadsPastItsEnd) {
  Bytes hello = FromHex(kCapturedHex);
  Bytes payload(hello.begin() + 5, hello.end());
  for (size_t n = 0; n < payload.size(); ++n) {
    Bytes cut(payload.begin(), payload.begin() + n);
    SniffHeader header;
    Error err = ReadClientHello(cut, header);
    ASSERT_TRUE(err) << "truncated to " << n << " bytes was accepted";
    EXPECT_TRUE(header.domain.empty());
    // The same truncation behind a record header that tells its true length.
    EXPECT_NE(Outcome(SniffTLS(Record(cut))).rfind("ok:", 0), 0u);
  }
}

TEST(TLSSniffTest, MutatedClientHellosAreHandledSafely) {
  // Random byte changes hit every length field sooner or later; under ASan any read outside the
  // exact-size buffer fails the test.
  Bytes hello = FromHex(kCapturedHex);
  std::mt19937 rng(20240607);
  for (int round = 0; round < 5000; ++round) {
    Bytes mutated = hello;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
    }
    size_t keep = mutated.size() - rng() % 8;
    mutated.resize(keep);
    Result<SniffHeader> r = SniffTLS(mutated);
    if (r) {
      EXPECT_LE(r->domain.size(), mutated.size());
    }
  }
}

TEST(TLSSniffTest, Table) {
  Bytes sni = ServerName("Host.Example.test");
  Bytes other_ext = Extension(0x0017, {});
  Bytes valid = Record(Hello(Cat({other_ext, sni})));
  Bytes wrong_major = valid;
  wrong_major[1] = 2;
  Bytes alert = valid;
  alert[0] = 23;
  Bytes long_record = valid;
  long_record[4] += 1;  // promises one byte more than present

  Bytes long_ciphers = Hello(sni, 0, 200);
  long_ciphers.resize(60);
  Bytes hello_ext_length_short = Hello(sni);
  // Extensions length one larger than the bytes after it.
  hello_ext_length_short[4 + 2 + 32 + 1 + 32 + 2 + 4 + 2 + 1] += 1;

  Bytes sni_list_mismatch = Extension(0, Cat({U16(100), {0x00}, U16(4), Str("a.bc")}));
  Bytes sni_name_too_long = Extension(0, Cat({U16(7), {0x00}, U16(9), Str("a.bc")}));
  Bytes sni_short_entry = Extension(0, Cat({U16(2), {0x00, 0x00}}));
  Bytes ext_beyond = Cat({U16(0x0017), U16(50), Bytes(3, 0)});

  struct Case {
    const char* name;
    Bytes probe;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", valid, "ok:Host.Example.test"},
      {"four bytes", Bytes(valid.begin(), valid.begin() + 4), "no decision"},
      {"not a handshake record", alert, "not TLS header"},
      {"major version 2", wrong_major, "not TLS header"},
      {"record longer than probe", long_record, "no decision"},
      {"short payload", Record(Bytes(41, 0)), "no decision"},
      {"session id length 33", Record(Hello(sni, 33)), "no decision"},
      {"odd cipher suites length", Record(Hello(sni, 32, 3)), "not client hello"},
      {"cipher suites beyond payload", Record(long_ciphers), "not client hello"},
      {"no server name", Record(Hello(other_ext)), "not TLS header"},
      {"no extensions", Record(Hello({})), "not TLS header"},
      {"trailing dot", Record(Hello(ServerName("example.test."))), "not client hello"},
      {"control character", Record(Hello(ServerName("exa\x01mple.test"))), "not client hello"},
      {"delete character", Record(Hello(ServerName("example.test\x7f"))), "not client hello"},
      {"empty name", Record(Hello(ServerName(""))), "ok:"},
      {"only other name types", Record(Hello(ServerName("x.test", 1))), "not TLS header"},
      {"extensions length mismatch", Record(hello_ext_length_short), "not client hello"},
      {"server name list length mismatch", Record(Hello(sni_list_mismatch)), "not client hello"},
      {"server name longer than list", Record(Hello(sni_name_too_long)), "not client hello"},
      {"server name entry header cut", Record(Hello(sni_short_entry)), "not client hello"},
      {"extension beyond data", Record(Hello(ext_beyond)), "not client hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(SniffTLS(c.probe)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace norrix::protocol::tls
