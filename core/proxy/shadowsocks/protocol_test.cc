/*
 * Checks the TCP and UDP codecs against each other, against fixed byte streams and against
 * malformed input, with no socket involved. Small helpers build the user and the request header.
 * What the client side writes is gathered in memory and fed back through a scripted reader to the
 * server side, and the response takes the same way back. RunSync carries each coroutine to its
 * end, so the tests read as straight-line code. Refusals are compared by their whole error text,
 * so rewording a message in the codec means changing it here too.
 */
#include "core/proxy/shadowsocks/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/auth.h"
#include "core/common/testing/hex.h"

namespace norrix::proxy::shadowsocks {
namespace {

using buf::testing::CollectingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;
using ::norrix::testing::Hex;
using ::norrix::testing::Unhex;
using ::norrix::testing::UnhexString;

constexpr std::string_view kSS = "norrix/core/proxy/shadowsocks: ";
// Puts the package prefix on the outermost message only. A cause nested behind " > " has to spell
// out its own prefix, even when it comes from this same package, as the "chunk size too large"
// case does.
std::string S(std::string_view msg) { return std::string(kSS) + std::string(msg); }

// Both round-trip tests loop over this list, so a cipher type missing here is not round-tripped
// over TCP or UDP.
constexpr CipherType kAllCiphers[] = {
    CipherType::AES_128_CFB,       CipherType::AES_256_CFB, CipherType::CHACHA20,
    CipherType::CHACHA20_IETF,     CipherType::AES_128_GCM, CipherType::AES_256_GCM,
    CipherType::CHACHA20_POLY1305, CipherType::NONE,
};

std::shared_ptr<const protocol::MemoryUser> User(CipherType type,
                                                 OneTimeAuth ota = AccountMessage::Auto) {
  AccountMessage msg;
  // One fixed password gives users of the same cipher type the same key. The hostile cases rely on
  // it: a stream made for cfb decrypts for cfb_disabled and cfb_enabled as well, and only the
  // one-time-authentication policy differs.
  msg.set_password("barfoo!");
  msg.set_cipher_type(type);
  msg.set_ota(ota);
  auto user = std::make_shared<protocol::MemoryUser>();
  user->account = *AsAccount(msg);
  return user;
}

// An empty domain selects the loopback address, which encodes to the 7-byte IPv4 header the size
// checks count on. The ota option is set whatever the cipher is; the tests expect the encoders to
// leave it off the wire for AEAD ciphers.
protocol::RequestHeader Request(std::shared_ptr<const protocol::MemoryUser> user, bool ota,
                                std::string_view domain = "", uint16_t port = 80) {
  protocol::RequestHeader r;
  r.version = 1;
  r.user = std::move(user);
  r.address = domain.empty() ? net::LocalHostIP() : net::DomainAddress(std::string(domain));
  r.port = net::Port(port);
  if (ota) r.option.Set(kRequestOptionOneTimeAuth);
  return r;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Gives 7, 138, 13 and so on, modulo 256. As 131 is odd, all 256 byte values occur before the
  // sequence repeats, so swapped or shifted pieces show up in a comparison unless the shift is a
  // multiple of 256.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

std::string ReadAll(buf::Reader& r) {
  std::string out;
  while (true) {
    Result<buf::MultiBuffer> mb = RunSync(r.ReadMultiBuffer());
    if (!mb) {
      // A reader can report its end only as an error, so end of stream is the expected way out of
      // the loop. Another error marks the test as failed but still returns the bytes read so far.
      EXPECT_TRUE(buf::IsEndOfStream(mb.error())) << mb.error().String();
      return out;
    }
    for (const buf::Buffer& b : *mb) out += b.String();
  }
}

// Client request stream -> server: the header and a body large enough for several chunks of
// every framing, for every cipher, with and without one-time authentication.
TEST(TCPTest, RequestAndResponseRoundTrip) {
  // 70000 bytes exceed two full one-time-authentication chunks (2 * 32756 = 65512) and four AEAD
  // chunks at the 16383-byte limit (65532), so chunk counters and nonces have to advance in step
  // on both sides.
  const std::string body = Pattern(70000);
  for (CipherType type : kAllCiphers) {
    for (bool ota : {false, true}) {
      SCOPED_TRACE(CipherType_Name(type) + (ota ? " with OTA" : ""));
      // The default Auto policy accepts requests both with and without the tag, so one kind of
      // user serves both passes of the inner loop.
      auto user = User(type);
      auto wire = std::make_shared<CollectingWriter>();
      protocol::RequestHeader request = Request(user, ota, "example.com", 443);
      Result<std::shared_ptr<buf::Writer>> writer =
          RunSync(WriteTCPRequest(request, std::make_shared<PrefixWriter>(wire)));
      ASSERT_TRUE(writer.has_value());
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, body);
      // An Error converts to true when it holds a failure, so success is asserted with
      // ASSERT_FALSE here, while a Result is true on success.
      ASSERT_FALSE(RunSync((*writer)->WriteMultiBuffer(std::move(mb))));

      // The reader hands out the captured bytes and then ends, which gives ReadAll the end of
      // stream it waits for.
      auto reader = std::make_shared<ScriptedReader>();
      reader->Add(wire->data);
      Result<TCPSession> session = RunSync(ReadTCPSession(user, reader));
      ASSERT_TRUE(session.has_value()) << session.error().String();
      EXPECT_EQ(session->request.Destination().String(), "tcp:example.com:443");
      // The server must report what was really on the wire: with an AEAD cipher the option asked
      // for by the client is absent from the decoded request.
      const bool used_ota = ota && !AccountOf(*user)->GetCipher().IsAEAD();
      EXPECT_EQ(session->request.option.Has(kRequestOptionOneTimeAuth), used_ota);
      EXPECT_EQ(ReadAll(*session->body), body);

      auto response_wire = std::make_shared<CollectingWriter>();
      // The response is built from the header the server decoded, not from the client's own
      // request. The header is the only source of the user here, so this also proves that
      // ReadTCPSession filled it in.
      Result<std::shared_ptr<buf::Writer>> response =
          WriteTCPResponse(session->request, std::make_shared<PrefixWriter>(response_wire));
      ASSERT_TRUE(response.has_value());
      buf::MultiBuffer back;
      buf::MergeBytes(back, body);
      // This first write also pushes out the IV that WriteTCPResponse left waiting in the prefix
      // writer; without it the capture would hold nothing for the client to decrypt.
      ASSERT_FALSE(RunSync((*response)->WriteMultiBuffer(std::move(back))));
      auto from_server = std::make_shared<ScriptedReader>();
      from_server->Add(response_wire->data);
      // The response IV is read as part of the response stream.
      Result<std::shared_ptr<buf::Reader>> plain =
          NewTCPResponseReader(user, buf::NewReader(from_server));
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(ReadAll(**plain), body);
    }
  }
}

TEST(TCPTest, StreamCipherHeaderLayout) {
  // AES-128-CFB to 127.0.0.1:80: 16 plain IV bytes, then 7 header bytes under the cipher whose
  // type byte is 0x01, or 0x11 followed by a 10-byte tag with one-time authentication.
  for (bool ota : {false, true}) {
    auto user = User(CipherType::AES_128_CFB);
    auto wire = std::make_shared<CollectingWriter>();
    ASSERT_TRUE(RunSync(WriteTCPRequest(Request(user, ota), std::make_shared<PrefixWriter>(wire)))
                    .has_value());
    // Nothing has been written through the returned writer yet, but the IV and the header are
    // already out: 23 bytes, or 33 with the tag.
    ASSERT_EQ(wire->data.size(), 16U + 7 + (ota ? 10 : 0));
    std::vector<uint8_t> bytes(wire->data.begin(), wire->data.end());
    std::span<const uint8_t> key = AccountOf(*user)->Key();
    std::span<uint8_t> header = std::span(bytes).subspan(16);
    // The decryption overwrites the header bytes in place, which is why it works on a copy of the
    // capture. The IV is taken from the capture's own first 16 bytes.
    crypto::NewAesDecryptionStream(key, std::span(bytes).first(16))->XORKeyStream(header, header);
    EXPECT_EQ(Hex(header.first(7)), ota ? "117f0000010050" : "017f0000010050");
  }
}

// Streams of an independent implementation: the header split over two chunks, and a header with
// its first data in one chunk.
TEST(TCPTest, AEADStreamVectors) {
  struct Case {
    CipherType type;
    std::string wire;
    std::string dest;
    std::string body;
  } cases[] = {
      {CipherType::AES_128_GCM,
       "0102030405060708090a0b0c0d0e0f102c40bcdf7dc942679d51634b885c87596d731443125f51c2a860a2cd"
       "dbc8230d90a9b58cc00965c9d5a1edf4984493dd04a6757c3ae4f46dcae95f5e8c26569517cf56b223949228"
       "732746582ffd2e72",
       "tcp:127.0.0.1:80", "hello"},
      {CipherType::CHACHA20_POLY1305,
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202359bb0e4fcee19f2687e2"
       "c6dbc9dd23899b96e3d40b18a346f75a576a3e7ba45760c9c29e0f24561c54e7464360e7ee41c560",
       "tcp:example.com:443", "hi"},
  };
  for (const Case& c : cases) {
    auto user = User(c.type);
    auto reader = std::make_shared<ScriptedReader>();
    reader->Add(UnhexString(c.wire));
    Result<TCPSession> session = RunSync(ReadTCPSession(user, reader));
    ASSERT_TRUE(session.has_value()) << session.error().String();
    EXPECT_EQ(session->request.Destination().String(), c.dest);
    // In the second case the data shares a chunk with the header, so the body must start with
    // bytes that were decrypted while the address was read but not used up by it.
    EXPECT_EQ(ReadAll(*session->body), c.body);
    EXPECT_TRUE(ParseTCPRequest(user, Unhex(c.wire)).has_value());
  }
}

// The plaintext `plain` encrypted as a client would send it (IV first), without any framing of
// one-time authentication.
std::vector<uint8_t> ClientStream(const protocol::MemoryUser& user, std::string_view plain) {
  const MemoryAccount& account = *AccountOf(user);
  // A constant IV makes the stream the same on every run, so a test can alter a byte at a known
  // offset.
  std::vector<uint8_t> iv(static_cast<size_t>(account.GetCipher().IVSize()), 0x42);
  auto sink = std::make_shared<CollectingWriter>();
  auto writer = account.GetCipher().NewEncryptionWriter(account.Key(), iv, sink);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, plain);
  EXPECT_FALSE(RunSync(writer->WriteMultiBuffer(std::move(mb))));
  // The encryption writer is given the IV but does not send it, so it is put in front of the
  // ciphertext here.
  std::vector<uint8_t> out = iv;
  out.insert(out.end(), sink->data.begin(), sink->data.end());
  return out;
}

// A raw AEAD chunk stream whose first length field says `length` (sealed correctly).
std::vector<uint8_t> AEADLength(const protocol::MemoryUser& user, uint16_t length) {
  const MemoryAccount& account = *AccountOf(user);
  std::vector<uint8_t> salt(static_cast<size_t>(account.GetCipher().IVSize()), 0x42);
  // Built directly on AES-GCM, so the helper fits only users with one of the AES-GCM cipher types.
  auto aead = crypto::NewAesGcm(AEADSubkey(account.Key(), salt, account.GetCipher().KeySize()));
  crypto::AEADAuthenticator auth(std::move(aead), crypto::GenerateInitialAEADNonce());
  // Two big-endian length bytes and a 16-byte tag, sealed in place. A length of 0x4000 is stored
  // as 40 00 before sealing.
  std::vector<uint8_t> field(18);
  field[0] = static_cast<uint8_t>(length >> 8);
  field[1] = static_cast<uint8_t>(length);
  EXPECT_TRUE(auth.Seal(field, std::span(field).first(2)).has_value());
  salt.insert(salt.end(), field.begin(), field.end());
  // Adds zero bytes for the announced data and its tag, so the reader does not fail for lack of
  // input. Zeros do not authenticate, so a length that passes the limit check shows up as an
  // authentication failure instead.
  salt.resize(salt.size() + length + 16);
  return salt;
}

TEST(TCPTest, HostileRequests) {
  const std::string ipv4 = UnhexString("017f0000010050");
  struct Case {
    std::string name;
    std::shared_ptr<const protocol::MemoryUser> user;
    std::vector<uint8_t> wire;
    std::string error;  // empty: accepted
  };
  auto cfb = User(CipherType::AES_128_CFB);
  auto cfb_disabled = User(CipherType::AES_128_CFB, AccountMessage::Disabled);
  auto cfb_enabled = User(CipherType::AES_128_CFB, AccountMessage::Enabled);
  auto gcm = User(CipherType::AES_128_GCM);
  auto gcm_enabled = User(CipherType::AES_128_GCM, AccountMessage::Enabled);
  std::vector<uint8_t> forged = ClientStream(*gcm, ipv4);
  // Bytes 0 to 15 are the IV and 16 to 33 the sealed length field, so index 20 lies in that
  // field's tag. The very first open must fail, before any address byte is known.
  forged[20] ^= 0x80;
  // Ten digits sit where the tag belongs, so the length is right and only the comparison can
  // refuse it.
  std::vector<uint8_t> bad_tag = ClientStream(*cfb, UnhexString("117f0000010050") + "0123456789");
  // Some cases also fix the order of checks. The domain request carries the flag but no tag and
  // must still fail on policy, so policy is checked before the tag is read. The two length cases
  // sit on either side of the limit: 0x4000 is refused by size, 0x3FFF gets through to decryption.
  Case cases[] = {
      {"short IV", cfb, std::vector<uint8_t>(9, 1), S("failed to read IV > unexpected EOF")},
      {"nothing after the IV", cfb, std::vector<uint8_t>(16, 1), S("failed to read address > EOF")},
      {"domain header with OTA flag, server disables OTA", cfb_disabled,
       ClientStream(*cfb, UnhexString("130b") + "example.com" + UnhexString("0050")),
       S("rejecting connection with OTA enabled, while server disables OTA")},
      {"no OTA, server enables it", cfb_enabled, ClientStream(*cfb, ipv4),
       S("rejecting connection with OTA disabled, while server enables OTA")},
      {"wrong OTA tag", cfb, bad_tag, S("invalid OTA")},
      {"OTA tag cut short", cfb, ClientStream(*cfb, UnhexString("117f0000010050") + "0123"),
       S("Failed to read OTA > unexpected EOF")},
      {"unknown address type", cfb, ClientStream(*cfb, UnhexString("057f0000010050")),
       S("failed to read address > norrix/core/common/protocol: unknown address type: 5")},
      {"forged AEAD tag", gcm, forged,
       S("failed to read address > norrix/core/common/crypto: message authentication failed")},
      {"AEAD chunk above the length limit", gcm, AEADLength(*gcm, 0x4000),
       S("failed to read address > norrix/core/proxy/shadowsocks: chunk size too large: 16384")},
      {"AEAD chunk at the limit", gcm, AEADLength(*gcm, 0x3FFF),
       S("failed to read address > norrix/core/common/crypto: message authentication failed")},
      // The flag bit means nothing to AEAD ciphers, and their accounts never check OTA.
      {"AEAD type byte with the flag bit", gcm, ClientStream(*gcm, UnhexString("117f0000010050")),
       ""},
      {"AEAD account with OTA enabled", gcm_enabled, ClientStream(*gcm, ipv4), ""},
  };
  for (const Case& c : cases) {
    Result<protocol::RequestHeader> got = ParseTCPRequest(c.user, c.wire);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().String();
      EXPECT_EQ(got->Destination().String(), "tcp:127.0.0.1:80") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().String(), c.error) << c.name;
    }
  }
}

TEST(OTAChunkTest, FramingAndForgery) {
  std::vector<uint8_t> iv(16, 3);
  // Empty and maximal chunks.
  for (size_t n : {size_t{0}, size_t{65535}}) {
    const std::string data = Pattern(n);
    // The chunk head: 2 length bytes and 10 tag bytes. 65535 is the largest value the length field
    // can hold, twice what ChunkWriter puts into a chunk, and the reader still has to take it.
    std::string wire(12, '\0');
    wire[0] = static_cast<char>(n >> 8);
    wire[1] = static_cast<char>(n);
    // The tagging side and the reader each get their own generator over the same IV, and both
    // start at counter 0. Sharing one would let the tagging call use up the reader's first key.
    Authenticator auth(ChunkKeyGenerator(iv));
    std::array<uint8_t, 10> tag{};
    // The tag is computed over the chunk's data alone, without the two length bytes.
    auth.Authenticate({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, tag);
    std::memcpy(wire.data() + 2, tag.data(), tag.size());
    wire += data;
    auto source = std::make_shared<ScriptedReader>();
    source->Add(wire);
    ChunkReader reader(source, Authenticator(ChunkKeyGenerator(iv)));
    Result<buf::MultiBuffer> got = RunSync(reader.ReadMultiBuffer());
    // An empty chunk is a successful read of zero bytes, not an end of stream.
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->Len(), static_cast<int32_t>(n));
  }
  // The writer's chunks carry at most 32756 bytes and count their keys in step with the reader;
  // a reader whose counter is off refuses them.
  auto sink = std::make_shared<CollectingWriter>();
  ChunkWriter writer(sink, Authenticator(ChunkKeyGenerator(iv)));
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, Pattern(40000));
  ASSERT_FALSE(RunSync(writer.WriteMultiBuffer(std::move(mb))));
  // 40000 bytes split into 32756 and 7244, each with a 12-byte head. 0x7ff4 is 32756, the
  // 32768-byte buffer less that head.
  ASSERT_EQ(sink->data.size(), 40000U + 2 * 12);
  EXPECT_EQ(Hex(std::span(reinterpret_cast<const uint8_t*>(sink->data.data()), 2)), "7ff4");
  auto source = std::make_shared<ScriptedReader>();
  source->Add(sink->data);
  KeyGenerator skewed = ChunkKeyGenerator(iv);
  // One extra call moves the counter on before the reader gets the generator, so the first chunk,
  // tagged under counter 0, is checked under counter 1.
  skewed();
  ChunkReader reader(source, Authenticator(skewed));
  Result<buf::MultiBuffer> got = RunSync(reader.ReadMultiBuffer());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().String(), S("invalid auth"));
}

TEST(UDPTest, RoundTripEveryCipher) {
  const std::string payload = Pattern(1400);
  for (CipherType type : kAllCiphers) {
    for (bool ota : {false, true}) {
      SCOPED_TRACE(CipherType_Name(type) + (ota ? " with OTA" : ""));
      auto user = User(type);
      Result<buf::Buffer> datagram = EncodeUDPPacket(
          Request(user, ota), {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      ASSERT_TRUE(datagram.has_value());
      // Decoding works in the datagram's own buffer, so the comparison below finds the bare
      // payload where the ciphertext was.
      Result<protocol::RequestHeader> got = DecodeUDPPacket(user, *datagram);
      ASSERT_TRUE(got.has_value()) << got.error().String();
      EXPECT_EQ(got->Destination().String(), "udp:127.0.0.1:80");
      EXPECT_EQ(datagram->String(), payload);
      EXPECT_EQ(got->option.Has(kRequestOptionOneTimeAuth),
                ota && !AccountOf(*user)->GetCipher().IsAEAD());
    }
  }
}

TEST(UDPTest, HostileDatagrams) {
  auto cfb = User(CipherType::AES_128_CFB);
  // A stream-cipher datagram of the given plaintext, IV all 0x42.
  auto encrypt = [&](std::string_view plain) {
    // EncodePacket takes its IV from the front of the buffer and encrypts what follows, so the IV
    // has to be written before the plaintext.
    std::vector<uint8_t> wire(16, 0x42);
    wire.insert(wire.end(), plain.begin(), plain.end());
    buf::Buffer b = buf::New();
    b.Write(wire);
    EXPECT_FALSE(AccountOf(*cfb)->GetCipher().EncodePacket(AccountOf(*cfb)->Key(), b));
    return b;
  };
  struct Case {
    std::string name;
    std::shared_ptr<const protocol::MemoryUser> user;
    buf::Buffer datagram;
    std::string error;
    // Policy refusals are expected as warnings; the other datagrams that cannot be decoded stay at
    // info.
    log::Severity severity = log::Severity::kInfo;
  };
  std::vector<Case> cases;
  cases.push_back({"IV only", cfb, encrypt(""),
                   S("failed to decrypt UDP payload > norrix/core/proxy/shadowsocks: insufficient "
                     "data: 16")});
  // The first byte, 0x11, sets the flag, yet 1 to 9 bytes cannot hold a 10-byte tag. The length
  // has to be checked before the tag is cut off the end.
  for (size_t n = 1; n <= 9; ++n) {
    cases.push_back({"OTA datagram of " + std::to_string(n) + " bytes", cfb,
                     encrypt(UnhexString("11") + std::string(n - 1, 'x')), S("invalid OTA")});
  }
  cases.push_back(
      {"OTA flag, server disables OTA", User(CipherType::AES_128_CFB, AccountMessage::Disabled),
       encrypt(UnhexString("117f0000010050") + "0123456789"),
       S("rejecting packet with OTA enabled, while server disables OTA"), log::Severity::kWarning});
  cases.push_back(
      {"no OTA, server enables it", User(CipherType::AES_128_CFB, AccountMessage::Enabled),
       encrypt(UnhexString("017f0000010050")),
       S("rejecting packet with OTA disabled, while server enables OTA"), log::Severity::kWarning});
  cases.push_back({"truncated address", cfb, encrypt(UnhexString("017f00")),
                   S("failed to parse address > unexpected EOF")});
  // The cases are not const because decoding changes each datagram's buffer.
  for (Case& c : cases) {
    Result<protocol::RequestHeader> got = DecodeUDPPacket(c.user, c.datagram);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().String(), c.error) << c.name;
    EXPECT_EQ(errors::GetSeverity(got.error()), c.severity) << c.name;
  }

  // A payload that leaves no room for the tag fails the datagram instead of cutting it.
  const std::string big(buf::kSize - 16 - 7 - 8, 'p');
  std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(big.data()), big.size()};
  EXPECT_TRUE(EncodeUDPPacket(Request(User(CipherType::AES_128_CFB), false), bytes).has_value());
  Result<buf::Buffer> too_big =
      EncodeUDPPacket(Request(User(CipherType::AES_128_GCM), false), bytes);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().String(), S("UDP payload too large: 2017"));
}

}  // namespace
}  // namespace norrix::proxy::shadowsocks
