/*
 * Drives the SOCKS handshakes and the UDP header code with scripted input and compares the exact
 * bytes written, the error text and the bytes left unread. Most tests walk a table: a case
 * supplies the peer's bytes, a ScriptedReader plays them, a CollectingWriter records the answers,
 * and RunSync runs the coroutine to its end. ServerCases and MakeConfig feed the server tests,
 * Request builds the client's input, and both sides share the expected reply strings. Writers that
 * fail on purpose show which error wins when a reply cannot be sent. The last test covers accounts
 * and their lookup.
 */
#include "core/proxy/socks/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/testing/hex.h"

namespace norrix::proxy::socks {
namespace {

using buf::testing::CollectingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;

// Error texts start with the component that raised them, and causes follow after " > ". A codec
// failure inside a handshake therefore carries both prefixes, this one first.
constexpr std::string_view kSocks = "norrix/core/proxy/socks: ";
constexpr std::string_view kCodec = "norrix/core/common/protocol: ";

// Expected output is compared as spaced hex, so a mismatch prints readable bytes and not raw
// binary.
constexpr auto Hex = ::norrix::testing::SpacedHex;
// Bytes from hex pairs separated by single spaces.
constexpr auto H = ::norrix::testing::UnhexString;

// Builds a zero-terminated SOCKS 4 field. The zero is appended as a char, because one at the end
// of a string literal would be lost in the conversion to std::string.
std::string Z(std::string_view s) { return std::string(s) + '\0'; }

// An error text of this component.
std::string S(std::string_view msg) { return std::string(kSocks) + std::string(msg); }

// Everything the reader still holds.
std::string Rest(ScriptedReader& r) {
  std::string out;
  uint8_t chunk[512];
  while (true) {
    buf::IoResult got = RunSync(r.Read(chunk));
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept. The loop relies on the reader reporting an error at its end.
    out.append(reinterpret_cast<char*>(chunk), got.n);
    if (got.err) return out;
  }
}

// One server handshake. The defaults describe a server without a password and without UDP, so a
// case spells out only what differs. The order of the fields matters, as the table fills them by
// position.
struct ServerCase {
  std::string name;
  std::string input;
  std::string written;  // hex
  std::string error;    // full text; empty for success
  std::string dest;     // the request's destination on success
  std::string left;     // bytes the handshake must leave unread
  bool password = false;
  bool udp = false;
  std::string address;  // announced UDP relay address; empty for unset
};

// Turns a case into a configuration. Password cases share the single account alice / s3cret, so
// wrong-password and unknown-user cases differ in the input alone.
std::shared_ptr<const ServerConfig> MakeConfig(const ServerCase& c) {
  auto cfg = std::make_shared<ServerConfig>();
  if (c.password) {
    cfg->set_auth_type(AuthType::PASSWORD);
    (*cfg->mutable_accounts())["alice"] = "s3cret";
  }
  cfg->set_udp_enabled(c.udp);
  if (!c.address.empty())
    *cfg->mutable_address() = net::NewIPOrDomain(net::ParseAddress(c.address));
  return cfg;
}

const std::string kConnectOK = "05 00 00 01 00 00 00 00 06 B5";
// Reply code 07 with an all-zero address and port, the same for BIND, disabled UDP and unknown
// commands.
const std::string kRefused = "05 07 00 01 00 00 00 00 00 00";
// 5A is 90 and 5B is 91, followed by six zero bytes for port and address.
const std::string kGranted4 = "00 5A 00 00 00 00 00 00";
const std::string kRejected4 = "00 5B 00 00 00 00 00 00";

// Many inputs carry extra bytes such as "tail" or "payload" behind the request; they show that the
// handshake stops exactly at the request's end. Truncated inputs show which error each stage
// reports. The two long USERID cases pin the limit of ReadUntilNull: 2047 bytes plus the zero fill
// the buffer and pass, while 2048 bytes without a zero fail and leave "zz" unread.
std::vector<ServerCase> ServerCases() {
  const std::string socks4 = H("04 01 00 50 C0 00 02 01");
  // Offers methods 00 and 02, then sends the credentials without waiting for the server's choice.
  // The server must pick 02 although 00 comes first, and must not lose the bytes that are already
  // there.
  const std::string auth_ok = H("05 02 00 02") + H("01 05") + "alice" + H("06") + "s3cret";
  // Address type 03, length 0B for the 11 letters of the name, and port 01 BB, which is 443.
  const std::string connect_domain = H("05 01 00 03 0B") + "example.com" + H("01 BB");
  return {
      // An HTTP request on the SOCKS port: nothing is answered.
      {"http", "GET / HTTP/1.1\r\n", "", S("unknown Socks version: 71"), "", "T / HTTP/1.1\r\n"},
      {"empty", "", "", S("insufficient header > EOF"), "", ""},
      // SOCKS 4.
      {"4-connect", socks4 + Z("user") + "tail", kGranted4, "", "tcp:192.0.2.1:80", "tail"},
      {"4a-domain", H("04 01 01 BB 00 01 02 03") + Z("u") + Z("example.com"), kGranted4, "",
       "tcp:example.com:443", ""},
      {"4a-ip-literal", H("04 01 01 BB 00 00 00 01") + Z("") + Z("10.0.0.1"), kGranted4, "",
       "tcp:10.0.0.1:443", ""},
      {"4a-empty-domain", H("04 01 01 BB 00 00 00 01") + Z("u") + Z(""), kRejected4,
       S("failed to read domain for socks 4a > ") + std::string(kCodec) + "invalid domain name: ",
       "", ""},
      {"4a-bad-domain", H("04 01 01 BB 00 00 00 01") + Z("u") + Z("a b\r\nc"), kRejected4,
       S("failed to read domain for socks 4a > ") + std::string(kCodec) +
           "invalid domain name: a b\\x0D\\x0Ac",
       "", ""},
      {"4-bind", H("04 02 00 50 01 02 03 04") + Z("u"), kRejected4, S("unsupported command: 2"), "",
       ""},
      {"4-userid-2047", socks4 + Z(std::string(2047, 'u')), kGranted4, "", "tcp:192.0.2.1:80", ""},
      {"4-userid-overrun", socks4 + std::string(2048, 'u') + "zz", "", S("buffer overrun"), "",
       "zz"},
      {"4-userid-unterminated", socks4 + "abc", "", "EOF", "", ""},
      {"4-short", H("04 01 00 50"), "", S("insufficient header > unexpected EOF"), "", ""},
      // SOCKS 4 on a password server is refused before the rest is read.
      {"4-with-password", socks4 + Z("u"), kRejected4,
       S("socks 4 is not allowed when auth is required."), "", H("00 50 C0 00 02 01") + Z("u"),
       true},
      // SOCKS 5 method negotiation.
      {"5-offers-only-password", H("05 01 02"), "05 FF", S("no matching auth method"), "", ""},
      {"5-no-methods", H("05 00") + "x", "05 FF", S("no matching auth method"), "", "x"},
      {"5-short-methods", H("05 03 00"), "", S("failed to read auth methods > unexpected EOF"), "",
       ""},
      {"5-password-ok", auth_ok + connect_domain + "payload", "05 02 01 00 " + kConnectOK, "",
       "tcp:example.com:443", "payload", true},
      {"5-wrong-password", H("05 01 02 01 05") + "alice" + H("06") + "s3creT", "05 02 01 FF",
       S("invalid username or password"), "", "", true},
      {"5-password-prefix", H("05 01 02 01 05") + "alice" + H("05") + "s3cre", "05 02 01 FF",
       S("invalid username or password"), "", "", true},
      {"5-unknown-user", H("05 01 02 01 03") + "bob" + H("06") + "s3cret", "05 02 01 FF",
       S("invalid username or password"), "", "", true},
      {"5-no-auth-to-password-server", H("05 01 00"), "05 FF", S("no matching auth method"), "", "",
       true},
      {"5-short-credentials", H("05 01 02 01 05") + "al", "05 02",
       S("failed to read username and password for authentication > unexpected EOF"), "", "", true},
      // SOCKS 5 requests.
      {"5-connect-ipv4", H("05 01 00 05 01 00 01 C0 00 02 01 00 50"), "05 00 " + kConnectOK, "",
       "tcp:192.0.2.1:80", ""},
      {"5-connect-ipv6",
       H("05 01 00 05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 "
         "00 35"),
       "05 00 " + kConnectOK, "", "tcp:[2001:db8::1]:53", ""},
      {"5-cmd-f0", H("05 01 00 05 F0 00 01 C0 00 02 01 00 50"), "05 00 " + kConnectOK, "",
       "tcp:192.0.2.1:80", ""},
      {"5-cmd-f1", H("05 01 00 05 F1 00 01 C0 00 02 01 00 50"), "05 00 " + kConnectOK, "",
       "tcp:192.0.2.1:80", ""},
      {"5-bind", H("05 01 00 05 02 00 01 C0 00 02 01 00 50"), "05 00 " + kRefused,
       S("TCP bind is not supported."), "", H("01 C0 00 02 01 00 50")},
      {"5-udp-disabled", H("05 01 00 05 03 00 01 00 00 00 00 00 00"), "05 00 " + kRefused,
       S("UDP is not enabled."), "", H("01 00 00 00 00 00 00")},
      {"5-unknown-command", H("05 01 00 05 09 00 01 00 00 00 00 00 00"), "05 00 " + kRefused,
       S("unknown command 9"), "", H("01 00 00 00 00 00 00")},
      {"5-udp", H("05 01 00 05 03 00 01 00 00 00 00 00 00"), "05 00 05 00 00 01 7F 00 00 01 04 38",
       "", "udp:0.0.0.0:0", "", false, true},
      {"5-udp-domain-relay", H("05 01 00 05 03 00 01 00 00 00 00 00 00"),
       "05 00 05 00 00 03 0A " + Hex("relay.test") + " 04 38", "", "udp:0.0.0.0:0", "", false, true,
       "relay.test"},
      {"5-udp-ipv6-relay", H("05 01 00 05 03 00 01 00 00 00 00 00 00"),
       "05 00 05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38", "",
       "udp:0.0.0.0:0", "", false, true, "::1"},
      {"5-unknown-address-type", H("05 01 00 05 01 00 02 C0 00 02 01 00 50"), "05 00",
       S("failed to read address > ") + std::string(kCodec) + "unknown address type: 2", "",
       H("C0 00 02 01 00 50")},
      {"5-empty-domain", H("05 01 00 05 01 00 03 00 00 50"), "05 00",
       S("failed to read address > ") + std::string(kCodec) + "invalid domain name: ", "",
       H("00 50")},
      {"5-short-address", H("05 01 00 05 01 00 03 0B") + "exam", "05 00",
       S("failed to read address > unexpected EOF"), "", ""},
      {"5-short-request", H("05 01 00 05 01"), "05 00",
       S("failed to read request > unexpected EOF"), "", ""},
  };
}

TEST(SocksServerTest, Handshakes) {
  for (const ServerCase& c : ServerCases()) {
    SCOPED_TRACE(c.name);
    // Port 1080 is 04 38 in hex, the port that ends the expected UDP replies. CONNECT replies do
    // not contain it.
    ServerSession session(MakeConfig(c), net::Port(1080));
    // The whole input is available from the start, as if the client had sent everything at once.
    // Reading too much would therefore show up in the leftover check below.
    ScriptedReader reader({{c.input, {}}});
    CollectingWriter writer;
    auto got = RunSync(session.Handshake(reader, writer));
    // Compared before the outcome is looked at, so failing cases also prove which replies had gone
    // out by then, or that there were none.
    EXPECT_EQ(Hex(writer.data), c.written);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().String();
      // The text starts with the network, so this also checks the command: "tcp:" for CONNECT and
      // its variants, "udp:" for UDP ASSOCIATE.
      EXPECT_EQ(got->Destination().String(), c.dest);
      // The first input byte is the client's version, so one check serves SOCKS 4 and 5.
      EXPECT_EQ(got->version, c.input[0]);
      EXPECT_EQ(got->user, nullptr);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), c.error);
      // Bad requests come from the peer and are expected in normal operation, so they must not be
      // raised above info level.
      EXPECT_EQ(got.error().Severity(), log::Severity::kInfo);
    }
    // What remains belongs to whoever reads next. For an accepted CONNECT that is the client's
    // payload; for a refused SOCKS 5 command it is the unread destination.
    EXPECT_EQ(Hex(Rest(reader)), Hex(c.left));
  }
}

// Shows which error the caller gets when a reply cannot be written: the write error if the
// handshake was succeeding, the protocol error if it was already being refused.
TEST(SocksServerTest, WriteFailures) {
  // A default configuration asks for no password, so both SOCKS versions get as far as their first
  // reply.
  auto cfg = std::make_shared<ServerConfig>();
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      // The granted reply's failure is the result.
      {H("04 01 00 50 C0 00 02 01 00"), "sink failed"},
      {H("05 01 00 05 01 00 01 C0 00 02 01 00 50"),
       std::string(kSocks) + "failed to write auth response > sink failed"},
      // Best-effort replies on the way to a refusal: the protocol error is reported.
      {H("05 01 02"), std::string(kSocks) + "no matching auth method"},
      {H("04 02 00 50 C0 00 02 01 00"), std::string(kSocks) + "unsupported command: 2"},
  };
  for (const Case& c : cases) {
    ServerSession session(cfg, net::Port(1080));
    ScriptedReader reader({{c.input, {}}});
    CollectingWriter writer;
    // The very first write fails. For SOCKS 5 that is the method choice, so the request behind it
    // is not reached.
    writer.fail_after = 0;
    auto got = RunSync(session.Handshake(reader, writer));
    ASSERT_FALSE(got) << Hex(c.input);
    EXPECT_EQ(got.error().String(), c.error);
  }
  // After the method choice went out, the request reply's write failure comes back unchanged.
  ServerSession session(cfg, net::Port(1080));
  ScriptedReader reader({{H("05 01 00 05 01 00 01 C0 00 02 01 00 50"), {}}});
  CollectingWriter writer;
  // The method choice is two bytes long and still gets through; the request reply after it is the
  // write that fails.
  writer.fail_after = 2;
  auto got = RunSync(session.Handshake(reader, writer));
  ASSERT_FALSE(got);
  // Compares with the writer's own error and not just its text, so a wrapper added around it would
  // fail the test.
  EXPECT_EQ(got.error(), writer.err);
}

// One client handshake, with the server's side fixed in advance. An empty relay on success means
// that no relay header is expected, as for CONNECT.
struct ClientCase {
  std::string name;
  std::string server;   // what the server answers
  std::string written;  // hex of everything the client sent
  std::string error;    // full text; empty for success
  std::string relay;    // the relay's destination for UDP
  bool with_user = false;
  protocol::RequestCommand command = protocol::RequestCommand::kTCP;
  std::string target = "example.com";
};

// Builds the request from a case, always for port 80. With a user, the account goes through
// AsAccount, so the client meets the account type it casts to.
protocol::RequestHeader Request(const ClientCase& c) {
  protocol::RequestHeader h;
  h.version = 5;
  h.command = c.command;
  h.address = net::ParseAddress(c.target);
  h.port = net::Port(80);
  if (c.with_user) {
    AccountMessage m;
    m.set_username("alice");
    m.set_password("s3cret");
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = AsAccount(m);
    h.user = user;
  }
  return h;
}

TEST(SocksClientTest, Handshakes) {
  // The CONNECT request for the default target: type 03, length 0B, the name, and 00 50 for port
  // 80.
  const std::string req = "05 01 00 03 0B " + Hex("example.com") + " 00 50";
  // Sub-version 01, then each string behind its length: 05 for "alice" and 06 for "s3cret".
  const std::string creds = "01 05 " + Hex("alice") + " 06 " + Hex("s3cret");
  // In the failing cases the expected output stops at the last message the client may send. After
  // a refused method that is the greeting, which proves that the credentials stayed behind. In the
  // long-domain case the greeting goes out, but the request cannot be encoded. The same 256-byte
  // name passes for UDP, since UDP ASSOCIATE does not send the target.
  const std::vector<ClientCase> cases = {
      {"no-auth", H("05 00") + H(kConnectOK), "05 01 00 " + req, "", ""},
      {"password", H("05 02 01 00") + H(kConnectOK), "05 01 02 " + creds + " " + req, "", "", true},
      // The credentials go out only once the server has chosen username/password.
      {"server-refuses-method", H("05 FF"), "05 01 02",
       std::string(kSocks) + "auth method not supported.", "", true},
      {"server-picks-other-method", H("05 00"), "05 01 02",
       std::string(kSocks) + "auth method not supported.", "", true},
      {"server-version", H("04 00"), "05 01 00",
       std::string(kSocks) + "unexpected server version: 4", ""},
      {"server-rejects-account", H("05 02 01 01"), "05 01 02 " + creds,
       std::string(kSocks) + "server rejects account: 1", "", true},
      {"server-rejects-request", H("05 00 05 05 00"), "05 01 00 " + req,
       std::string(kSocks) + "server rejects request: 5", ""},
      {"server-closes", H("05"), "05 01 00", "unexpected EOF", ""},
      {"short-bound-address", H("05 00 05 00 00 01 7F 00"), "05 01 00 " + req, "unexpected EOF",
       ""},
      // UDP ASSOCIATE announces zeros, not the target: servers take that field as the address
      // the datagrams will come from.
      {"udp", H("05 00 05 00 00 01 7F 00 00 01 14 E9"), "05 01 00 05 03 00 01 00 00 00 00 00 00",
       "", "udp:127.0.0.1:5353", false, protocol::RequestCommand::kUDP, "192.0.2.7"},
      {"udp-long-domain-target", H("05 00 05 00 00 01 7F 00 00 01 14 E9"),
       "05 01 00 05 03 00 01 00 00 00 00 00 00", "", "udp:127.0.0.1:5353", false,
       protocol::RequestCommand::kUDP, std::string(256, 'd')},
      {"long-domain", H("05 00"), "05 01 00",
       std::string(kCodec) + "Super long domain is not supported: " + std::string(256, 'd'), "",
       false, protocol::RequestCommand::kTCP, std::string(256, 'd')},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::RequestHeader request = Request(c);
    ScriptedReader reader({{c.server, {}}});
    CollectingWriter writer;
    auto got = RunSync(ClientHandshake(request, reader, writer));
    // Checked for failures as well, since what the client has revealed before giving up is part of
    // the behaviour under test.
    EXPECT_EQ(Hex(writer.data), c.written);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().String();
      if (c.relay.empty()) {
        // The handshake succeeded but holds an empty optional: a CONNECT has no relay to report.
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->Destination().String(), c.relay);
        EXPECT_EQ((*got)->version, 5);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), c.error);
    }
  }
}

// The table above compares the joined output, which would look the same if the client sent its
// messages in one go. Here the number of writes shows that they leave separately.
TEST(SocksClientTest, MethodSelectionIsSentAlone) {
  // The last value turns the user on. The server's answers are the method choice 05 02, the
  // accepted login 01 00 and the request reply.
  ClientCase c{"", H("05 02 01 00") + H(kConnectOK), "", "", "", true};
  protocol::RequestHeader request = Request(c);
  ScriptedReader reader({{c.server, {}}});
  CollectingWriter writer;
  ASSERT_TRUE(RunSync(ClientHandshake(request, reader, writer)));
  EXPECT_EQ(writer.writes, 3);  // method selection, credentials, request
}

TEST(SocksClientTest, ErrorsBeforeAnythingIsSent) {
  // An empty case gives a request without a user. The blocks below reuse this request and swap the
  // user in it.
  protocol::RequestHeader request = Request(ClientCase{});
  // Server-side severity for the version and method errors.
  {
    ScriptedReader reader({{H("06 00"), {}}});
    CollectingWriter writer;
    auto got = RunSync(ClientHandshake(request, reader, writer));
    ASSERT_FALSE(got);
    // The client reports this at warning level, unlike the server's info level: here it is the
    // configured upstream that does not speak the expected protocol.
    EXPECT_EQ(got.error().Severity(), log::Severity::kWarning);
  }
  struct Case {
    std::string username, password;
  };
  // Each pair puts one field a single byte over the limit of 255 and keeps the other short, so
  // both halves of the length check are exercised.
  const Case cases[] = {{std::string(256, 'u'), "p"}, {"u", std::string(256, 'p')}};
  for (const Case& c : cases) {
    AccountMessage m;
    m.set_username(c.username);
    m.set_password(c.password);
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = AsAccount(m);
    request.user = user;
    ScriptedReader reader;
    CollectingWriter writer;
    auto got = RunSync(ClientHandshake(request, reader, writer));
    ASSERT_FALSE(got);
    // An empty output proves that the length check runs before the greeting and not when the
    // credentials are built.
    EXPECT_EQ(writer.data, "");
  }
  // A user whose account belongs to another protocol.
  struct OtherAccount : protocol::Account {
    // Present because the base class requires it; the client only needs the type to differ from
    // its own Account.
    bool Equals(const protocol::Account&) const override { return false; }
  };
  auto user = std::make_shared<protocol::MemoryUser>();
  user->account = std::make_shared<OtherAccount>();
  request.user = user;
  ScriptedReader reader;
  CollectingWriter writer;
  // The cast to a SOCKS account yields null, which has to end in an error before the greeting is
  // written.
  EXPECT_FALSE(RunSync(ClientHandshake(request, reader, writer)));
  EXPECT_EQ(writer.data, "");
}

// Checks the header parser on raw packets, including the border of its length check: 4 bytes are
// refused at once, while 5 bytes pass that check and then fail in the codec because the IPv4
// address is cut short.
TEST(SocksUDPTest, DecodeHeader) {
  struct Case {
    std::string packet;
    std::string error;  // full text; empty for success
    std::string dest;
    std::string payload;
  };
  const Case cases[] = {
      {H("00 00 00 01"), std::string(kSocks) + "insufficient length of packet.", "", ""},
      {H("00 00 00 01 0A"), std::string(kSocks) + "failed to read UDP header > unexpected EOF", "",
       ""},
      {H("00 00 01 01 0A 00 00 01 00 35") + "x",
       std::string(kSocks) + "discarding fragmented payload.", "", ""},
      {H("00 00 00 02 0A 00 00 01 00 35"),
       std::string(kSocks) + "failed to read UDP header > " + std::string(kCodec) +
           "unknown address type: 2",
       "", ""},
      // RSV is ignored; a header without data leaves an empty payload.
      {H("FF FF 00 01 0A 00 00 01 00 35"), "", "udp:10.0.0.1:53", ""},
      {H("00 00 00 03 03") + "a.b" + H("01 BB") + "data", "", "udp:a.b:443", "data"},
  };
  for (const Case& c : cases) {
    buf::Buffer b = buf::New();
    b.WriteString(c.packet);
    auto got = DecodeUDPPacket(b);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(got->Destination().String(), c.dest);
      // Decoding works in place, so the same buffer that held the packet must now hold the payload
      // alone.
      EXPECT_EQ(b.String(), c.payload);
    } else {
      ASSERT_FALSE(got) << Hex(c.packet);
      EXPECT_EQ(got.error().String(), c.error);
    }
  }
}

// Checks the header bytes, the size limit and an address that cannot be encoded.
TEST(SocksUDPTest, EncodeHeader) {
  protocol::RequestHeader h;
  h.command = protocol::RequestCommand::kUDP;
  h.address = net::ParseAddress("127.0.0.1");
  h.port = net::Port(53);
  std::string payload = "hi";
  auto got = EncodeUDPPacket(h, {reinterpret_cast<const uint8_t*>(payload.data()), 2});
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(got->String()), "00 00 00 01 7F 00 00 01 00 35 68 69");

  // The largest payload that fits behind a 10-byte header, and one byte more.
  std::string big(buf::kSize - 10, 'x');
  auto fits = EncodeUDPPacket(h, {reinterpret_cast<const uint8_t*>(big.data()), big.size()});
  ASSERT_TRUE(fits);
  // The 10 header bytes and the payload fill the buffer to its last byte, so the limit is neither
  // too strict nor too loose.
  EXPECT_EQ(fits->Len(), buf::kSize);
  big.push_back('x');
  EXPECT_FALSE(EncodeUDPPacket(h, {reinterpret_cast<const uint8_t*>(big.data()), big.size()}));

  // A default address is neither an IP nor a domain. The encoder must pass on the codec's error
  // and not send a header without a destination.
  h.address = net::Address();
  EXPECT_FALSE(EncodeUDPPacket(h, {}));
}

// Sends a payload through the writer and feeds the result to the reader, so the two are checked
// against each other as well as against fixed bytes.
TEST(SocksUDPTest, ReaderAndWriterWrapEachDatagram) {
  protocol::RequestHeader h;
  h.command = protocol::RequestCommand::kUDP;
  h.address = net::DomainAddress("dns.test");
  h.port = net::Port(53);
  auto sink = std::make_shared<CollectingWriter>();
  UDPWriter writer(h, sink);
  std::string q = "query";
  buf::IoResult w = RunSync(writer.Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}));
  EXPECT_FALSE(w.err);
  // The caller sees the 5 bytes of "query", not the 20 bytes that went out with the header.
  EXPECT_EQ(w.n, q.size());
  // Header and payload must share one write, because each write becomes a datagram of its own.
  EXPECT_EQ(sink->writes, 1);
  EXPECT_EQ(Hex(sink->data), "00 00 00 03 08 " + Hex("dns.test") + " 00 35 " + Hex("query"));

  // Each scripted step stands for one datagram.
  auto source = std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{
      {sink->data, {}}, {H("00 00 01 01 0A 00 00 01 00 35") + "frag", {}}});
  UDPReader reader(source);
  auto first = RunSync(reader.ReadMultiBuffer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "query");
  // The second datagram has fragment number 01. It fails this read and is not skipped, so the
  // caller decides whether to go on.
  auto second = RunSync(reader.ReadMultiBuffer());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().String(), std::string(kSocks) + "discarding fragmented payload.");
  // The failed read above did not stop the reader; it asks the source again and passes the end of
  // the stream on unchanged.
  EXPECT_EQ(RunSync(reader.ReadMultiBuffer()).error(), buf::EndOfStream());
}

// Covers what the handshakes rely on: comparing accounts, looking up credentials, and turning a
// configured user into an Account that the client's cast accepts.
TEST(SocksAccountTest, EqualsAndHasAccount) {
  AccountMessage a, b;
  a.set_username("alice");
  a.set_password("one");
  b.set_username("alice");
  b.set_password("two");
  // The passwords differ and the accounts still count as equal: the user name alone identifies an
  // account.
  EXPECT_TRUE(AsAccount(a)->Equals(*AsAccount(b)));
  b.set_username("Alice");
  // Names are compared with case, so "alice" and "Alice" are two accounts.
  EXPECT_FALSE(AsAccount(a)->Equals(*AsAccount(b)));

  ServerConfig cfg;
  // With no accounts configured nothing may match, not even an empty name with an empty password.
  EXPECT_FALSE(HasAccount(cfg, "", ""));
  (*cfg.mutable_accounts())["alice"] = "one";
  EXPECT_TRUE(HasAccount(cfg, "alice", "one"));
  // The password has to match in full; a trailing space or an empty value is not enough.
  EXPECT_FALSE(HasAccount(cfg, "alice", "one "));
  EXPECT_FALSE(HasAccount(cfg, "alice", ""));
  EXPECT_FALSE(HasAccount(cfg, "bob", "one"));

  // The registered conversion makes a configured user's account a SOCKS account.
  protocol::User user;
  // The message's full name is the key by which the conversion is found, so it is taken from the
  // descriptor and not written out by hand.
  user.mutable_account()->set_type(AccountMessage::descriptor()->full_name());
  a.SerializeToString(user.mutable_account()->mutable_value());
  auto mu = protocol::ToMemoryUser(user);
  ASSERT_TRUE(mu) << mu.error().String();
  auto* acc = dynamic_cast<const Account*>((*mu)->account.get());
  // A null here would mean that ClientHandshake refuses every configured user, since it makes the
  // same cast.
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->password(), "one");
}

}  // namespace
}  // namespace norrix::proxy::socks
