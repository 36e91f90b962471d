// Body coding in every security mode: golden bytes of the request body, and whole exchanges
// (request header and body, response header and body) between a client and a server session.

#include "core/proxy/quorm/encoding/body.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/common/buf/testing.h"
#include "core/common/crypto/cipher.h"
#include "core/proxy/quorm/account.h"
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

std::shared_ptr<const protocol::MemoryUser> MakeUser(SecurityType security) {
  Account a;
  a.set_id("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  a.mutable_security_settings()->set_type(security);
  return std::make_shared<protocol::MemoryUser>(protocol::MemoryUser{*AsAccount(a), "u@x", 0});
}

protocol::RequestHeader Request(SecurityType security, uint8_t option,
                                RequestCommand command = RequestCommand::kTCP) {
  protocol::RequestHeader h;
  h.version = 1;
  h.command = command;
  h.option = option;
  h.security = security;
  h.address = net::ParseAddress("192.0.2.1");
  h.port = net::Port(443);
  h.user = MakeUser(security);
  return h;
}

buf::MultiBuffer MB(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, s);
  return mb;
}

std::array<uint8_t, 33> SessionBytes() {
  std::array<uint8_t, 33> b;
  std::iota(b.begin(), b.end(), 0);  // body key 00..0f, body IV 10..1f
  return b;
}

// The request body the client writes for "hello" (and the end marker when chunked).
std::string RequestBodyBytes(const protocol::RequestHeader& h) {
  ClientSession client(protocol::DefaultIDHash, SessionBytes());
  auto sink = std::make_shared<CollectingWriter>();
  auto w = client.EncodeRequestBody(h, sink);
  EXPECT_TRUE(w);
  if (!w) return "";
  EXPECT_FALSE(RunSync((*w)->WriteMultiBuffer(MB("hello"))));
  if (h.option.Has(kOptionChunked)) EXPECT_FALSE(RunSync((*w)->WriteMultiBuffer({})));
  return sink->data;
}

TEST(QuormBodyTest, RequestBodyGoldenBytes) {
  const struct {
    const char* name;
    SecurityType security;
    uint8_t option;
    RequestCommand command;
    const char* want;
  } cases[] = {
      // size 0x0015, AES-128-GCM under nonce 00 00 || IV[2:12]; end marker: size 0x0010, nonce 1.
      {"gcm", SecurityType::AES128_GCM, 0x01, RequestCommand::kTCP,
       "0015a316c4d586054e854b4a74fc9040de5bd5eb74d177001035c1d866430ee2a52d77f94eb568da9f"},
      // Sizes XOR the SHAKE128(IV) stream: fc91, then 8e43.
      {"gcm masked", SecurityType::AES128_GCM, 0x05, RequestCommand::kTCP,
       "fc84a316c4d586054e854b4a74fc9040de5bd5eb74d1778e5335c1d866430ee2a52d77f94eb568da9f"},
      // Padding without size masking has no source of lengths and is ignored.
      {"gcm padding alone", SecurityType::AES128_GCM, 0x09, RequestCommand::kTCP,
       "0015a316c4d586054e854b4a74fc9040de5bd5eb74d177001035c1d866430ee2a52d77f94eb568da9f"},
      {"chacha", SecurityType::CHACHA20_POLY1305, 0x01, RequestCommand::kTCP,
       "0015d7f66656047edbebabfc02352cca6f96fcc82771bc0010864bcceef142cb6018451fb914f07b7a"},
      // The chunk stream 0009 fnv("hello") "hello" 0004 811c9dc5, all under AES-128-CFB.
      {"legacy chunked", SecurityType::LEGACY, 0x01, RequestCommand::kTCP,
       "07f7a0ebcd7e6b0bfc6281118a158e0e18"},
      {"legacy raw", SecurityType::LEGACY, 0x00, RequestCommand::kTCP, "6f9b83188e"},
      {"none raw", SecurityType::NONE, 0x00, RequestCommand::kTCP, "68656c6c6f"},
      {"none chunked", SecurityType::NONE, 0x01, RequestCommand::kTCP, "000568656c6c6f0000"},
      {"none chunked udp", SecurityType::NONE, 0x01, RequestCommand::kUDP, "000568656c6c6f0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Bytes(RequestBodyBytes(Request(c.security, c.option, c.command)))), c.want)
        << c.name;
  }
}

// With padding each chunk takes its padding length first and then its size mask from the
// SHAKE128(IV) stream fc91 8e43 ecc4 b6ae...: chunk 1 P = 0xfc91 % 64 = 17, mask 8e43; the end
// marker P = 0xecc4 % 64 = 4, mask b6ae.
TEST(QuormBodyTest, PaddedChunkLayout) {
  std::string out = RequestBodyBytes(Request(SecurityType::AES128_GCM, 0x0D));
  auto b = Bytes(out);
  ASSERT_EQ(b.size(), 2u + 21 + 17 + 2 + 16 + 4);
  EXPECT_EQ(Hex(std::span(b).first(2)), "8e65");  // (21 + 17) ^ 0x8e43
  EXPECT_EQ(Hex(std::span(b).subspan(2, 21)), "a316c4d586054e854b4a74fc9040de5bd5eb74d177");
  EXPECT_EQ(Hex(std::span(b).subspan(40, 2)), "b6ba");  // (16 + 4) ^ 0xb6ae
  EXPECT_EQ(Hex(std::span(b).subspan(42, 16)), "35c1d866430ee2a52d77f94eb568da9f");
}

TEST(QuormBodyTest, ClientRefusesSecurityWithoutAMode) {
  ClientSession client(protocol::DefaultIDHash);
  for (SecurityType s : {SecurityType::UNKNOWN, SecurityType::AUTO}) {
    auto w = client.EncodeRequestBody(Request(s, 0x01), std::make_shared<CollectingWriter>());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().String(), std::string("norrix/core/proxy/quorm/encoding: unsupported "
                                              "security type: ") +
                                      ::norrix::core::common::protocol::SecurityType_Name(s));
    auto r = client.DecodeResponseBody(Request(s, 0x01), std::make_shared<ScriptedReader>());
    EXPECT_FALSE(r);
  }
}

// Drains a body reader: the data, and the error it ended with.
std::pair<std::vector<std::string>, Error> ReadAll(buf::Reader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto mb = RunSync(r.ReadMultiBuffer());
    if (!mb) return {out, mb.error()};
    for (const buf::Buffer& b : *mb) out.emplace_back(b.Bytes().begin(), b.Bytes().end());
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

class QuormExchangeTest : public ::testing::Test {
 protected:
  QuormExchangeTest() {
    auto clock = [this] { return now_; };
    validator_ = TimedUserValidator::New(io_.get_executor(), protocol::DefaultIDHash, clock);
    history_ = SessionHistory::New(io_.get_executor(), clock);
  }

  struct Result {
    protocol::RequestHeader request;  // as the server decoded it
    std::vector<std::string> uplink;  // what the server's body reader gave
    Error uplink_end;
    std::vector<std::string> downlink;  // what the client's body reader gave
    Error downlink_end;
  };

  // A whole exchange: the client sends `up` (one list per write), the server answers `down`.
  // `damage` may change the client's bytes (header and body) before the server reads them.
  Result Exchange(const protocol::RequestHeader& h, const std::vector<std::vector<std::string>>& up,
                  const std::vector<std::vector<std::string>>& down,
                  std::function<void(std::string&)> damage = nullptr) {
    validator_->Add(*h.user);
    Result res;
    ClientSession client(protocol::DefaultIDHash);
    auto to_server = std::make_shared<CollectingWriter>();
    EXPECT_FALSE(RunSync(client.EncodeRequestHeader(h, *to_server)));
    auto uw = client.EncodeRequestBody(h, to_server);
    EXPECT_TRUE(uw);
    auto write_all = [&](buf::Writer& w, const std::vector<std::vector<std::string>>& batches) {
      for (const auto& batch : batches) {
        buf::MultiBuffer mb;
        for (const auto& part : batch) {
          // Each part begins a buffer of its own (a datagram, for UDP).
          buf::MultiBuffer p;
          buf::MergeBytes(p, part);
          buf::MergeMulti(mb, p);
        }
        EXPECT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
      }
      if (h.option.Has(kOptionChunked)) EXPECT_FALSE(RunSync(w.WriteMultiBuffer({})));
    };
    write_all(**uw, up);
    if (damage) damage(to_server->data);

    ServerSession server(validator_, history_);
    auto from_client = std::make_shared<ScriptedReader>();
    from_client->Add(to_server->data);
    auto req = RunSync(server.DecodeRequestHeader(from_client));
    EXPECT_TRUE(req) << req.error().String();
    if (!req) return res;
    res.request = *req;
    auto ur = server.DecodeRequestBody(*req, from_client);
    EXPECT_TRUE(ur);
    std::tie(res.uplink, res.uplink_end) = ReadAll(**ur);

    auto to_client = std::make_shared<CollectingWriter>();
    EXPECT_FALSE(RunSync(server.EncodeResponseHeader({}, to_client)));
    auto dw = server.EncodeResponseBody(*req, to_client);
    EXPECT_TRUE(dw);
    write_all(**dw, down);

    auto from_server = std::make_shared<ScriptedReader>();
    from_server->Add(to_client->data);
    EXPECT_TRUE(RunSync(client.DecodeResponseHeader(from_server)));
    auto dr = client.DecodeResponseBody(h, from_server);
    EXPECT_TRUE(dr);
    std::tie(res.downlink, res.downlink_end) = ReadAll(**dr);
    return res;
  }

  asio::io_context io_;
  protocol::Timestamp now_ = protocol::NowTime();  // the client stamps requests with the real time
  std::shared_ptr<TimedUserValidator> validator_;
  std::shared_ptr<SessionHistory> history_;
};

TEST_F(QuormExchangeTest, EveryModeCarriesBothDirections) {
  const std::string big(5000, 'x');  // several chunks in one write
  const struct {
    SecurityType security;
    uint8_t option;
  } modes[] = {
      {SecurityType::LEGACY, 0x00},
      {SecurityType::LEGACY, 0x01},
      {SecurityType::LEGACY, 0x05},
      {SecurityType::LEGACY, 0x0D},
      {SecurityType::AES128_GCM, 0x01},
      {SecurityType::AES128_GCM, 0x0D},
      {SecurityType::CHACHA20_POLY1305, 0x05},
      {SecurityType::CHACHA20_POLY1305, 0x0D},
      {SecurityType::NONE, 0x00},
      {SecurityType::NONE, 0x01},
      {SecurityType::NONE, 0x0D},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(::testing::Message() << m.security << " option " << int(m.option));
    auto r = Exchange(Request(m.security, m.option), {{"ping"}, {big, "tail"}}, {{"pong"}, {big}});
    EXPECT_TRUE(Join(r.uplink) == "ping" + big + "tail") << Join(r.uplink).size();
    EXPECT_TRUE(buf::IsEndOfStream(r.uplink_end)) << r.uplink_end.String();
    EXPECT_TRUE(Join(r.downlink) == "pong" + big) << Join(r.downlink).size();
    EXPECT_TRUE(buf::IsEndOfStream(r.downlink_end)) << r.downlink_end.String();
  }
}

// A UDP request codes each datagram as one chunk, so the reader hands them out one by one.
TEST_F(QuormExchangeTest, DatagramsKeepTheirBounds) {
  for (auto [security, option] : {std::pair{SecurityType::AES128_GCM, uint8_t{0x0D}},
                                  {SecurityType::LEGACY, uint8_t{0x01}},
                                  {SecurityType::NONE, uint8_t{0x05}}}) {
    SCOPED_TRACE(::testing::Message() << security);
    auto r = Exchange(Request(security, option, RequestCommand::kUDP), {{"one", "two", "three"}},
                      {{"reply-a", "reply-b"}});
    EXPECT_EQ(r.request.command, RequestCommand::kUDP);
    EXPECT_EQ(r.uplink, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(r.downlink, (std::vector<std::string>{"reply-a", "reply-b"}));
  }
}

TEST_F(QuormExchangeTest, CorruptedChunkIsAnError) {
  // The last byte before the end marker's size field is the first chunk's final tag byte.
  auto flip_body = [](size_t from_end) {
    return [from_end](std::string& s) { s[s.size() - from_end] ^= 0x01; };
  };
  auto gcm = Exchange(Request(SecurityType::AES128_GCM, 0x01), {{"hello"}}, {}, flip_body(19));
  EXPECT_TRUE(gcm.uplink.empty());
  EXPECT_EQ(errors::Cause(gcm.uplink_end), crypto::AuthenticationFailedError())
      << gcm.uplink_end.String();

  // LEGACY: the chunk's checksum no longer matches what CFB gives back.
  auto legacy = Exchange(Request(SecurityType::LEGACY, 0x01), {{"hello"}}, {}, flip_body(7));
  EXPECT_TRUE(legacy.uplink.empty());
  EXPECT_EQ(legacy.uplink_end.String(), "norrix/core/proxy/quorm/encoding: invalid authentication");

  // A body cut inside a chunk ends with the reader's error, not a clean end.
  auto cut = Exchange(Request(SecurityType::CHACHA20_POLY1305, 0x01), {{"hello"}}, {},
                      [](std::string& s) { s.resize(s.size() - 18 - 3); });
  EXPECT_TRUE(cut.uplink.empty());
  EXPECT_FALSE(buf::IsEndOfStream(cut.uplink_end)) << cut.uplink_end.String();
}

TEST(QuormFnvAuthenticatorTest, SealOpenInPlace) {
  FnvAuthenticator auth;
  std::vector<uint8_t> b = {'h', 'i', 0, 0, 0, 0};
  auto n = auth.Seal(b, std::span(b).first(2));
  ASSERT_TRUE(n);
  EXPECT_EQ(Hex(std::span(b).first(*n)), "683af69a6869");  // fnv("hi") then "hi"
  auto m = auth.Open(b, std::span(b).first(*n));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(b.begin(), b.begin() + *m), "hi");

  std::vector<uint8_t> end = Unhex("811c9dc5");  // the seal of nothing
  EXPECT_EQ(*auth.Open(end, end), 0u);
  std::vector<uint8_t> short_input = {0x81, 0x1c};
  EXPECT_FALSE(auth.Open(short_input, short_input));
}

}  // namespace
}  // namespace norrix::proxy::quorm::encoding
