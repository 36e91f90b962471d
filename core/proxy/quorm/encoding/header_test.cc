// The request opening and the response header, client and server side.

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "core/common/buf/testing.h"
#include "core/common/crypto/aes.h"
#include "core/common/mux/marker.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/auth.h"
#include "core/proxy/quorm/encoding/body.h"
#include "core/proxy/quorm/encoding/client.h"
#include "core/proxy/quorm/encoding/server.h"
#include "core/proxy/quorm/testing/hex.h"

namespace norrix::proxy::quorm::encoding {
namespace {

using buf::testing::CollectingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;
using protocol::RequestCommand;
using protocol::SecurityType;
using testing::Bytes;
using testing::Hex;
using testing::Unhex;

// The second at which the fixture's clock starts; test timestamps are given relative to it.
constexpr protocol::Timestamp kT0 = 1700000000;
constexpr char kUUID[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Counting bytes make a session predictable: with first = 0 the key is 0-15, the IV 16-31 and the
// check byte 32. Another first gives another key and IV, which the replay history needs to tell
// sessions apart.
std::array<uint8_t, 33> SessionBytes(uint8_t first = 0) {
  std::array<uint8_t, 33> b;
  std::iota(b.begin(), b.end(), first);
  return b;
}

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Holds one validator and one session history on a clock the tests set by hand, plus a registered
// user. Server sessions made in the same test share both, so a key and IV used once stay known to
// later sessions, and tests that decode several openings must vary them.
class QuormHeaderTest : public ::testing::Test {
 protected:
  QuormHeaderTest() {
    // Reads now_ at call time, so a test can move time for the validator and the history together
    // by assigning to it.
    auto clock = [this] { return now_.load(); };
    validator_ = TimedUserValidator::New(io_.get_executor(), protocol::DefaultIDHash, clock);
    history_ = SessionHistory::New(io_.get_executor(), clock);
    user_ = MakeUser(kUUID, 0);
    validator_->Add(*user_);
  }

  static std::shared_ptr<const protocol::MemoryUser> MakeUser(const char* id, uint32_t alter_id) {
    Account a;
    a.set_id(id);
    a.set_alter_id(alter_id);
    return std::make_shared<protocol::MemoryUser>(
        protocol::MemoryUser{*AsAccount(a), "u@example.com", 1});
  }

  // A cast to a reference throws std::bad_cast if the user carries another kind of account.
  static const MemoryAccount& Acc(const protocol::MemoryUser& u) {
    return dynamic_cast<const MemoryAccount&>(*u.account);
  }

  protocol::RequestHeader Request(RequestCommand command, std::string_view target, uint16_t port,
                                  SecurityType security = SecurityType::AES128_GCM,
                                  uint8_t option = 0x0D) const {
    protocol::RequestHeader h;
    h.version = 1;
    h.command = command;
    h.option = option;
    h.security = security;
    h.address = net::ParseAddress(target);
    h.port = net::Port(port);
    h.user = user_;
    return h;
  }

  // What the client writes for the header; the writes it made are counted in `writes`.
  std::string Encode(ClientSession& c, const protocol::RequestHeader& h, protocol::Timestamp ts,
                     uint8_t padding, int* writes = nullptr) {
    // Collects the output in memory and counts the write calls, so that a test can check how the
    // opening was split as well as its bytes.
    CollectingWriter w;
    Error err = RunSync(c.EncodeRequestHeaderAt(h, w, ts, padding));
    EXPECT_FALSE(err) << err.String();
    if (writes) *writes = w.writes;
    return w.data;
  }

  // Decodes an opening followed by `rest`; `left` gets what the reader still held afterwards.
  Result<protocol::RequestHeader> Decode(ServerSession& s, const std::string& opening,
                                         std::string* left = nullptr,
                                         const std::string& rest = "BODY") {
    // The bytes after the opening stand for a request body; if the session read too far, part of
    // them would be absent from `left`.
    auto reader = std::make_shared<ScriptedReader>();
    reader->Add(opening + rest);
    auto result = RunSync(s.DecodeRequestHeader(reader));
    if (left) {
      left->clear();
      uint8_t b[64];
      for (;;) {
        // Drains the reader until it reports an error. The bytes are appended before the error is
        // tested, so data delivered together with the error is kept.
        buf::IoResult r = RunSync(reader->Read(b));
        left->append(reinterpret_cast<char*>(b), r.n);
        if (r.err) break;
      }
    }
    return result;
  }

  // Each opening gets its own session, while validator and history are the fixture's.
  ServerSession NewServer() { return ServerSession(validator_, history_); }

  // A request opening built field by field, independent of the client's encoder.
  struct Opening {
    // The defaults form an opening the server accepts; a test changes just the fields it is about.
    uint8_t version = 1;
    uint8_t key_seed = 0x40;  // request body key bytes count up from here, the IV from +16
    uint8_t check = 0x99;
    uint8_t option = 0x01;
    uint8_t sec_nibble = 3;
    uint8_t command = 1;
    std::vector<uint8_t> target = {0x01, 0xbb, 0x01, 10, 0, 0, 1};  // port 443, 10.0.0.1
    uint8_t padding = 0;
    bool corrupt_checksum = false;
    protocol::Timestamp ts = kT0;
  };

  // Lays out the plaintext, appends its checksum, enciphers the whole in one pass and puts the
  // authentication in front. The checksum must come before the encryption because it covers
  // plaintext. Tests can thus send field values that the client's encoder would not produce.
  std::string Build(const Opening& o) const {
    const auto& acc = Acc(*user_);
    std::vector<uint8_t> p;
    p.push_back(o.version);
    for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint8_t>(o.key_seed + 16 + i));  // IV
    for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint8_t>(o.key_seed + i));       // key
    p.push_back(o.check);
    p.push_back(o.option);
    // Padding length and security share a byte: padding 2 with security 3 gives 0x23.
    p.push_back(static_cast<uint8_t>(o.padding << 4 | o.sec_nibble));
    p.push_back(0);
    p.push_back(o.command);
    p.insert(p.end(), o.target.begin(), o.target.end());
    for (int i = 0; i < o.padding; ++i) p.push_back(static_cast<uint8_t>(0xe0 + i));
    // Flipping the lowest bit of the sum makes it wrong while the length and all other fields stay
    // valid.
    uint32_t sum = Authenticate(p) ^ (o.corrupt_checksum ? 1u : 0u);
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(sum >> (24 - 8 * i)));
    // Enciphers in place. The IV comes from the same second as the authentication below, so both
    // must use o.ts.
    crypto::NewAesEncryptionStream(acc.ID().CmdKey(), HashTimestamp(o.ts))->XORKeyStream(p, p);

    uint8_t ts_bytes[8];
    PutUint64(ts_bytes, static_cast<uint64_t>(o.ts));
    // The hash is keyed with the ID's bytes and fed only the 8-byte second.
    auto h = protocol::DefaultIDHash(acc.ID().Bytes());
    h->Write(ts_bytes);
    return Str(h->Sum()) + Str(p);
  }

  static std::string ErrorText(const Result<protocol::RequestHeader>& r) {
    return r ? std::string("ok") : r.error().String();
  }

  // Declared first and so destroyed last: the validator and the history were created with its
  // executor.
  asio::io_context io_;
  std::atomic<protocol::Timestamp> now_{kT0};
  std::shared_ptr<TimedUserValidator> validator_;
  std::shared_ptr<SessionHistory> history_;
  std::shared_ptr<const protocol::MemoryUser> user_;
};

// Every peer must produce exactly these bytes for this session, second and target.
TEST_F(QuormHeaderTest, ClientOpeningGoldenBytes) {
  // With fixed session bytes, second and padding length no random value is left in the output, so
  // it can be compared byte for byte. The header is 38 fixed bytes, 7 for port, type and IPv4
  // address, no padding and 4 for the checksum: 49 in all.
  ClientSession c(protocol::DefaultIDHash, SessionBytes());
  int writes = 0;
  std::string out = Encode(c, Request(RequestCommand::kTCP, "127.0.0.1", 80), kT0, 0, &writes);
  EXPECT_EQ(Hex(Bytes(out)),
            "eef0060de6dc8fc0526aa4d5709578db"  // HMAC-MD5(UUID, second)
            "4aaf8f7c9f30b0e479bf7157ccf824b24a9be566947ef34bf8afc5e2091441c4cd6aeb1602a67dc4e1"
            "2f4a69c9a3cd6ccd");
  EXPECT_EQ(writes, 2);  // the authentication, then the whole header
}

// Sends openings from the real client to the real server over the address types, both ends of the
// padding range and four security types, then compares what each side holds.
TEST_F(QuormHeaderTest, RoundTripsThroughTheServer) {
  const struct {
    const char* name;
    RequestCommand command;
    const char* target;
    uint16_t port;
    SecurityType security;
    uint8_t padding;
  } cases[] = {
      {"ipv4", RequestCommand::kTCP, "192.0.2.7", 443, SecurityType::AES128_GCM, 0},
      {"domain udp", RequestCommand::kUDP, "example.com", 53, SecurityType::CHACHA20_POLY1305, 7},
      {"ipv6 most padding", RequestCommand::kTCP, "2001:db8::1", 8443, SecurityType::NONE, 15},
      {"legacy", RequestCommand::kTCP, "a-b_c.test", 1, SecurityType::LEGACY, 3},
  };
  uint8_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps of 40 exceed the 32 bytes of key and IV, so no two cases share a session in the common
    // history.
    ClientSession client(protocol::DefaultIDHash, SessionBytes(seed += 40));
    auto req = Request(c.command, c.target, c.port, c.security);
    // The client's second is 29 ahead of the server's clock, so the server has to find the second
    // that was used instead of assuming its own.
    std::string opening = Encode(client, req, kT0 + 29, c.padding);
    ServerSession server = NewServer();
    std::string left;
    auto got = Decode(server, opening, &left);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->version, 1);
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->option, req.option);
    EXPECT_EQ(got->security, c.security);
    EXPECT_EQ(got->address, req.address);
    EXPECT_EQ(got->port, req.port);
    EXPECT_EQ(got->user->email, "u@example.com");
    // The server learned these from the header; without equal keys and IVs the bodies could not be
    // decoded.
    EXPECT_EQ(server.RequestBodyKey(), client.RequestBodyKey());
    EXPECT_EQ(server.RequestBodyIV(), client.RequestBodyIV());
    EXPECT_EQ(left, "BODY");  // the opening alone was consumed
  }
}

// An alternate ID authenticates; the header is still under the primary ID's command key.
TEST_F(QuormHeaderTest, AlternateIDAuthenticates) {
  // A different UUID keeps this user apart from the one the constructor registered, and 4 gives it
  // alternate IDs.
  user_ = MakeUser("1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 4);
  validator_->Add(*user_);
  // The second is the same in all rounds, but each client draws a random key and IV, so the
  // history does not take a later round for a replay.
  for (int i = 0; i < 8; ++i) {
    ClientSession client(protocol::DefaultIDHash);
    std::string opening = Encode(client, Request(RequestCommand::kTCP, "1.2.3.4", 80), kT0, 2);
    // The authentication is never the primary ID's.
    auto primary = protocol::DefaultIDHash(Acc(*user_).ID().Bytes());
    uint8_t ts_bytes[8];
    PutUint64(ts_bytes, kT0);
    primary->Write(ts_bytes);
    EXPECT_NE(opening.substr(0, 16), Str(primary->Sum()));
    ServerSession server = NewServer();
    auto got = Decode(server, opening);
    ASSERT_TRUE(got) << got.error().String();
    // Compares accounts, which shows that the alternate ID led back to the user who owns it and
    // not to the fixture's first user.
    EXPECT_TRUE(got->user->account->Equals(*user_->account));
  }
}

// The request names a host and port, but neither is sent: the header is the 38 fixed bytes and the
// 4-byte checksum. The server fills in the marker address and port 0 by itself.
TEST_F(QuormHeaderTest, MuxCommandCarriesNoAddress) {
  ClientSession client(protocol::DefaultIDHash, SessionBytes());
  auto req = Request(RequestCommand::kMux, "ignored.test", 9527);
  std::string opening = Encode(client, req, kT0, 0);
  EXPECT_EQ(opening.size(), 16u + 42u);
  ServerSession server = NewServer();
  auto got = Decode(server, opening);
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->address, mux::MuxMarkerDestination().address);
  EXPECT_EQ(got->port, net::Port(0));
}

// The window is inclusive on both sides: 120 seconds off is accepted, 121 is not. Outside it the
// authentication matches no known value, hence "invalid user" and no separate time error.
TEST_F(QuormHeaderTest, TimestampWindow) {
  const struct {
    protocol::Timestamp ts;
    bool ok;
  } cases[] = {{kT0 - 120, true}, {kT0 + 120, true}, {kT0 - 121, false}, {kT0 + 121, false}};
  uint8_t seed = 0;
  for (const auto& c : cases) {
    Opening o;
    o.ts = c.ts;
    // Key and IV take 32 bytes, so steps of 32 give each case its own pair.
    o.key_seed = seed += 32;
    ServerSession server = NewServer();
    auto got = Decode(server, Build(o));
    EXPECT_EQ(ErrorText(got), c.ok ? "ok" : "norrix/core/proxy/quorm/encoding: invalid user")
        << c.ts - kT0;
  }
}

// Each case spoils a valid opening in one way and checks which error the server reports. An
// address that cannot be read is not reported at once: the server goes on to padding and checksum,
// so an address cut short shows up as a failed read of whichever comes next.
TEST_F(QuormHeaderTest, ServerRefusesBadOpenings) {
  const std::string p = "norrix/core/proxy/quorm/encoding: ";
  Opening good;
  std::string good_bytes = Build(good);
  const struct {
    const char* name;
    // Runs before the opening is built, so the checksum covers the changed field and the case gets
    // past the checksum test unless it spoils that too.
    std::function<void(Opening&)> change;
    std::function<std::string(std::string)> cut;  // applied to the built bytes
    std::string want;                             // start of the error text
  } cases[] = {
      {"cut in authentication", nullptr, [](std::string s) { return s.substr(0, 10); },
       p + "failed to read request header > "},
      {"unknown authentication", nullptr,
       [](std::string s) {
         // One flipped bit gives a hash that belongs to no registered ID and second.
         s[0] ^= 1;
         return s;
       },
       p + "invalid user"},
      {"cut in fixed part", nullptr, [](std::string s) { return s.substr(0, 16 + 20); },
       p + "failed to read request header > "},
      {"cut in address, padding follows", [](Opening& o) { o.padding = 2; },
       [](std::string s) { return s.substr(0, 16 + 38 + 4); }, p + "failed to read padding > "},
      {"cut in address", nullptr, [](std::string s) { return s.substr(0, 16 + 38 + 4); },
       p + "failed to read checksum > "},
      {"cut in checksum", nullptr, [](std::string s) { return s.substr(0, s.size() - 1); },
       p + "failed to read checksum > "},
      {"corrupted checksum", [](Opening& o) { o.corrupt_checksum = true; }, nullptr,
       p + "invalid auth"},
      // The codec stops after the type byte; nothing else was sent, so the checksum holds.
      {"unknown address type", [](Opening& o) { o.target = {0, 80, 9}; }, nullptr,
       p + "invalid remote address"},
      // ... and when more was sent, the bytes it left break the checksum.
      {"unknown address type, address sent", [](Opening& o) { o.target = {0, 80, 9, 1, 2, 3, 4}; },
       nullptr, p + "invalid auth"},
      {"command 0", [](Opening& o) { o.command = 0, o.target.clear(); }, nullptr,
       p + "invalid remote address"},
      {"command 4", [](Opening& o) { o.command = 4, o.target.clear(); }, nullptr,
       p + "invalid remote address"},
      {"security 2", [](Opening& o) { o.sec_nibble = 2; }, nullptr,
       p + "unknown security type: AUTO"},
      {"security 9", [](Opening& o) { o.sec_nibble = 9; }, nullptr,
       p + "unknown security type: UNKNOWN"},
  };
  uint8_t seed = 0;
  for (const auto& c : cases) {
    Opening o;
    o.key_seed = ++seed;  // fresh key and IV, so the replay guard stays out of the way
    if (c.change) c.change(o);
    std::string bytes = Build(o);
    if (c.cut) bytes = c.cut(bytes);
    ServerSession server = NewServer();
    // Nothing follows the opening; otherwise body bytes would fill the gap left by a cut and the
    // read would not fail.
    auto got = Decode(server, bytes, nullptr, "");
    // Only the start is compared, since the text of the underlying read error may follow the " >
    // ".
    EXPECT_EQ(ErrorText(got).substr(0, c.want.size()), c.want) << c.name << ": " << ErrorText(got);
  }
}

// Values outside the usual that the server nevertheless lets through; callers that care about the
// version must check it themselves.
TEST_F(QuormHeaderTest, AcceptedOddities) {
  Opening o;
  o.sec_nibble = 0;  // reads as LEGACY
  o.version = 7;     // handed on as sent
  ServerSession server = NewServer();
  auto got = Decode(server, Build(o));
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->security, SecurityType::LEGACY);
  EXPECT_EQ(got->version, 7);
  EXPECT_EQ(got->address, net::ParseAddress("10.0.0.1"));
  EXPECT_EQ(got->port, net::Port(443));
}

// The history remembers the pair of body key and IV. The first opening is accepted, and the
// identical bytes are refused although their authentication is still within the time window.
TEST_F(QuormHeaderTest, ReplayedOpeningIsRefused) {
  Opening o;
  std::string bytes = Build(o);
  ServerSession first = NewServer();
  ASSERT_TRUE(Decode(first, bytes));
  ServerSession second = NewServer();
  EXPECT_EQ(
      ErrorText(Decode(second, bytes)),
      "norrix/core/proxy/quorm/encoding: duplicated session id, possibly under replay attack");

  // A damaged copy is recorded too: the same key and IV are then refused even when intact.
  o.key_seed = 0x80;
  // The first attempt with this new pair fails on its checksum, yet the intact one after it is a
  // duplicate: the pair is recorded before the checksum is verified, and that order must stay for
  // this to hold.
  o.corrupt_checksum = true;
  ServerSession third = NewServer();
  EXPECT_EQ(ErrorText(Decode(third, Build(o))), "norrix/core/proxy/quorm/encoding: invalid auth");
  o.corrupt_checksum = false;
  ServerSession fourth = NewServer();
  EXPECT_NE(ErrorText(Decode(fourth, Build(o))).find("duplicated session id"), std::string::npos);

  // Once the entry expired, the same key and IV are good again.
  now_ = kT0 + 180;
  // Brings the validator up to the new time by hand, as the test does not run io_. Without it the
  // opening below could fail as an invalid user.
  validator_->Refresh();
  Opening later;
  // The opening needs the new second too, because kT0 is now 180 seconds old and outside the
  // window of 120. Its key and IV are the defaults, the same pair as in the first opening.
  later.ts = kT0 + 180;
  ServerSession fifth = NewServer();
  EXPECT_EQ(ErrorText(Decode(fifth, Build(later))), "ok");
}

TEST_F(QuormHeaderTest, ClientRefusesWhatItCannotSend) {
  ClientSession client(protocol::DefaultIDHash);
  CollectingWriter w;
  // The security type is checked before the authentication is written, so the writer stays empty.
  // The count of 16 at the end relies on that, as both calls share w.
  auto unknown = Request(RequestCommand::kTCP, "1.2.3.4", 80, SecurityType::UNKNOWN);
  EXPECT_EQ(RunSync(client.EncodeRequestHeader(unknown, w)).String(),
            "norrix/core/proxy/quorm/encoding: unsupported security type: UNKNOWN");
  EXPECT_TRUE(w.data.empty());

  // A name of 256 characters is refused by the address codec, which runs only after the
  // authentication went out.
  auto long_name = Request(RequestCommand::kTCP, std::string(256, 'a'), 80);
  Error err = RunSync(client.EncodeRequestHeader(long_name, w));
  // rfind with position 0 matches only at the start of the text, which makes this a prefix test.
  EXPECT_EQ(err.String().rfind(
                "norrix/core/proxy/quorm/encoding: failed to writer address and port > ", 0),
            0u)
      << err.String();
  EXPECT_EQ(w.data.size(), 16u);  // only the authentication went out
}

// The response header: golden bytes, a command, and the client's checks.
TEST_F(QuormHeaderTest, ResponseHeader) {
  ClientSession client(protocol::DefaultIDHash, SessionBytes());
  std::string opening = Encode(client, Request(RequestCommand::kTCP, "127.0.0.1", 80), kT0, 0);
  ServerSession server = NewServer();
  // The server must decode the request first: it takes the response check byte and the keys for
  // its answer from there.
  ASSERT_TRUE(Decode(server, opening));

  auto sink = std::make_shared<CollectingWriter>();
  ASSERT_FALSE(RunSync(server.EncodeResponseHeader({}, sink)));
  EXPECT_EQ(Hex(Bytes(sink->data)), "a59d2b27");  // check byte 0x20, option 0, no command

  auto reader = std::make_shared<ScriptedReader>();
  reader->Add(sink->data);
  auto header = RunSync(client.DecodeResponseHeader(reader));
  ASSERT_TRUE(header) << header.error().String();
  EXPECT_EQ(header->option, 0);
  EXPECT_FALSE(header->command);
}

TEST_F(QuormHeaderTest, ResponseCommands) {
  // Runs a whole exchange with a new random session and returns what the client made of the
  // response. `damage` changes the enciphered bytes between server and client.
  auto exchange = [&](std::shared_ptr<const protocol::ResponseCommand> cmd,
                      std::function<std::string(std::string)> damage = nullptr) {
    ClientSession client(protocol::DefaultIDHash);
    std::string opening = Encode(client, Request(RequestCommand::kTCP, "127.0.0.1", 80), kT0, 0);
    ServerSession server = NewServer();
    EXPECT_TRUE(Decode(server, opening));
    auto sink = std::make_shared<CollectingWriter>();
    EXPECT_FALSE(RunSync(server.EncodeResponseHeader({5, std::move(cmd)}, sink)));
    auto reader = std::make_shared<ScriptedReader>();
    reader->Add(damage ? damage(sink->data) : sink->data);
    return RunSync(client.DecodeResponseHeader(reader));
  };

  auto cmd = std::make_shared<protocol::CommandSwitchAccount>();
  cmd->port = net::Port(10086);
  cmd->valid_min = 9;
  // The host is unset, so the payload has 23 bytes and L is 27. Port and minutes are the two
  // values checked on arrival.
  auto got = exchange(cmd);
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->option, 5);
  auto* sw = dynamic_cast<const protocol::CommandSwitchAccount*>(got->command.get());
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->port, net::Port(10086));
  EXPECT_EQ(sw->valid_min, 9);

  // A command too large to send goes out as none.
  auto big = std::make_shared<protocol::CommandSwitchAccount>();
  // One byte over the limit of 228, so the command cannot be coded; the response itself must still
  // get through.
  big->host = net::DomainAddress(std::string(229, 'h'));
  got = exchange(big);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->command);

  // A damaged command is dropped without failing the response (the last byte is the command's).
  got = exchange(cmd, [](std::string s) {
    // In CFB a flipped ciphertext bit flips the same bit of the plaintext. Here that is the
    // minutes byte, so the lengths still fit and only the command's checksum fails.
    s.back() ^= 0x10;
    return s;
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->command);

  // Unlike damage, a cut is an error: the length byte announces 27 bytes and the stream ends after
  // 26, so the start of the body cannot be found.
  got = exchange(cmd, [](std::string s) { return s.substr(0, s.size() - 1); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String().rfind(
                "norrix/core/proxy/quorm/encoding: failed to read response command > ", 0),
            0u);

  // The fixed part has 4 bytes: check byte, option, command id and command length. Three are too
  // few even without a command.
  got = exchange(nullptr, [](std::string s) { return s.substr(0, 3); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String().rfind(
                "norrix/core/proxy/quorm/encoding: failed to read response header > ", 0),
            0u);
}

TEST_F(QuormHeaderTest, ResponseForAnotherSessionIsRefused) {
  ClientSession client(protocol::DefaultIDHash, SessionBytes());  // check byte 32
  // Byte 0 enciphered under this session's response key: 200 instead of 32.
  std::vector<uint8_t> plain = {200, 0, 0, 0};
  // The response key and IV are the MD5 of the request key and of the request IV. The spans point
  // into temporary arrays that live until the end of each statement, long enough for the call but
  // not for storing a span.
  auto key = Md5(std::span<const uint8_t>(SessionBytes()).first(16));
  auto iv = Md5(std::span<const uint8_t>(SessionBytes()).subspan(16, 16));
  crypto::NewAesEncryptionStream(key, iv)->XORKeyStream(plain, plain);
  auto reader = std::make_shared<ScriptedReader>();
  reader->Add(Str(plain));
  auto got = RunSync(client.DecodeResponseHeader(reader));
  ASSERT_FALSE(got);
  // With the right key the header deciphers properly, so the refusal comes from the check byte
  // alone. Both values are printed in decimal.
  EXPECT_EQ(got.error().String(),
            "norrix/core/proxy/quorm/encoding: unexpected response header. Expecting 32 but "
            "actually 200");
}

}  // namespace
}  // namespace norrix::proxy::quorm::encoding
