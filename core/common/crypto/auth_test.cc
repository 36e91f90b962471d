#include "core/common/crypto/auth.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/common/buf/container.h"
#include "core/common/buf/testing.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/common/testing/hex.h"

namespace norrix::crypto {
namespace {

using buf::testing::RecordingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;
using protocol::TransferType;

using norrix::testing::UnhexString;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

BytesGenerator Fixed(std::string bytes) {
  auto held = std::make_shared<std::string>(std::move(bytes));
  return [held]() { return Span(*held); };
}

// Padding lengths from a fixed list, the same list for writer and reader.
class ListPadding : public PaddingLengthGenerator {
 public:
  ListPadding(std::vector<uint16_t> lens, uint16_t max)
      : lens_(lens.begin(), lens.end()), max_(max) {}
  uint16_t NextPaddingLen() override {
    ++draws;
    uint16_t n = lens_.front();
    lens_.pop_front();
    lens_.push_back(n);
    return n;
  }
  uint16_t MaxPaddingLen() override { return max_; }
  int draws = 0;

 private:
  std::deque<uint16_t> lens_;
  uint16_t max_;
};

std::shared_ptr<AEADAuthenticator> GcmAuth(const std::string& key) {
  return std::make_shared<AEADAuthenticator>(NewAesGcm(Span(key)), GenerateInitialAEADNonce());
}

// Everything a writer passes downstream, as one byte string.
struct Sink {
  std::shared_ptr<buf::MultiBufferContainer> container =
      std::make_shared<buf::MultiBufferContainer>();
  std::string Bytes() const { return container->String(); }
};

std::shared_ptr<ScriptedReader> Source(std::vector<std::string> pieces) {
  std::vector<ScriptedReader::Step> steps;
  for (auto& p : pieces) steps.push_back({std::move(p), {}});
  return std::make_shared<ScriptedReader>(std::move(steps));
}

std::string Field(uint16_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// Reads to the end or the first error; gives the text and that error.
std::pair<std::string, Error> ReadAll(buf::Reader& r) {
  std::string got;
  for (;;) {
    auto mb = RunSync(r.ReadMultiBuffer());
    if (!mb) return {got, mb.error()};
    got += mb->String();
  }
}

TEST(AuthenticationWriterTest, PublishedVectorsThroughTheFraming) {
  // The nonce generator starts one below the published nonce (it counts before it gives), and the
  // additional data is the published one, so the chunk is the published sealing behind its size.
  struct Case {
    const char* name;
    std::unique_ptr<AEAD> aead;
    std::string nonce_before, ad, plain, sealed;
  };
  std::string poly_key;
  for (int i = 0x80; i < 0xa0; ++i) poly_key.push_back(static_cast<char>(i));
  std::vector<Case> cases;
  cases.push_back(
      {"RFC 8439 2.8.2", NewChaCha20Poly1305(Span(poly_key)),
       UnhexString("060000004041424344454647"), UnhexString("50515253c0c1c2c3c4c5c6c7"),
       "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
       "future, sunscreen would be it.",
       UnhexString("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                   "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                   "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                   "3ff4def08e4b7a9de576d26586cec64b6116"
                   "1ae10b594f09e26a7e902ecbd0600691")});
  cases.push_back({"GCM test case 4",
                   NewAesGcm(Span(UnhexString("feffe9928665731c6d6a8f9467308308"))),
                   UnhexString("c9febabefacedbaddecaf888"),
                   UnhexString("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
                   UnhexString("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
                   UnhexString("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                               "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
                               "5bc94fbc3221a5db94fae95ae7121a47")});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<AEAD> aead = std::move(c.aead);
    auto make_auth = [&] {
      return std::make_shared<AEADAuthenticator>(
          aead, GenerateIncreasingNonce(Span(c.nonce_before)), Fixed(c.ad));
    };
    Sink sink;
    AuthenticationWriter w(make_auth(), std::make_shared<PlainChunkSizeParser>(), sink.container,
                           TransferType::kStream);
    ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({c.plain}))));
    const std::string chunk = Field(static_cast<uint16_t>(c.sealed.size())) + c.sealed;
    ASSERT_EQ(sink.Bytes(), chunk);

    // The reader opens it, and the end chunk the writer adds, with the same nonce sequence.
    ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
    AuthenticationReader r(make_auth(), std::make_shared<PlainChunkSizeParser>(),
                           AsBufferedReader(Source({sink.Bytes()})), TransferType::kStream);
    auto [got, err] = ReadAll(r);
    EXPECT_EQ(got, c.plain);
    EXPECT_EQ(err, buf::EndOfStream());
  }
}

TEST(AuthenticationWriterTest, EndChunkIsTheSealingOfNothing) {
  // Key and nonce all zero, nothing sealed: the tag of the published GCM test case 1.
  Sink sink;
  AuthenticationWriter w(GcmAuth(std::string(16, '\0')), std::make_shared<PlainChunkSizeParser>(),
                         sink.container, TransferType::kStream);
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
  EXPECT_EQ(sink.Bytes(), UnhexString("0010"
                                      "58e2fccefa7e3061367f1d57a4e7455a"));
}

TEST(AuthenticationWriterTest, SealedSizeFieldsAndDataTakeConsecutiveNonces) {
  const std::string key(16, '\x42');
  auto auth = GcmAuth(key);
  Sink sink;
  AuthenticationWriter w(auth, std::make_shared<AEADChunkSizeParser>(auth), sink.container,
                         TransferType::kStream);
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({"first"}))));
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({"second!"}))));
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));

  // The same bytes sealed with the cipher itself and explicit nonces 0, 1, 2, ...: the size field
  // carries the data length (the size minus the overhead).
  auto raw = NewAesGcm(Span(key));
  std::vector<uint8_t> want;
  uint8_t counter = 0;
  auto seal = [&](const std::string& plain) {
    std::vector<uint8_t> nonce(12, 0);
    nonce[0] = counter++;
    raw->SealAppend(want, nonce, Span(plain), {});
  };
  for (std::string data : {"first", "second!", ""}) {
    seal(Field(static_cast<uint16_t>(data.size())));
    seal(data);
  }
  EXPECT_EQ(sink.Bytes(), std::string(want.begin(), want.end()));

  auto rauth = GcmAuth(key);
  AuthenticationReader r(rauth, std::make_shared<AEADChunkSizeParser>(rauth),
                         AsBufferedReader(Source({sink.Bytes()})), TransferType::kStream);
  auto [got, err] = ReadAll(r);
  EXPECT_EQ(got, "firstsecond!");
  EXPECT_EQ(err, buf::EndOfStream());
}

TEST(AuthenticationWriterTest, StreamChunksLeaveRoomForTheLargestPadding) {
  // Overhead 16, a 2-byte size and padding of at most 64: 1966 bytes of data per chunk.
  const std::string key(16, '\x07');
  auto wpad = std::make_shared<ListPadding>(std::vector<uint16_t>{64, 0, 9}, 64);
  Sink sink;
  AuthenticationWriter w(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(), sink.container,
                         TransferType::kStream, wpad);
  std::string data;
  for (int i = 0; i < 4000; ++i) data.push_back(static_cast<char>(i * 7));
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, data);
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(sink.container->held().size(), 3u);
  const std::string bytes = sink.Bytes();
  std::vector<int> sizes;
  for (size_t at = 0; at < bytes.size();) {
    int s = (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
    sizes.push_back(s);
    at += 2 + static_cast<size_t>(s);
  }
  EXPECT_EQ(sizes, (std::vector<int>{1966 + 16 + 64, 1966 + 16 + 0, 68 + 16 + 9}));
  EXPECT_EQ(2 + sizes[0], 2048);

  auto rpad = std::make_shared<ListPadding>(std::vector<uint16_t>{64, 0, 9}, 64);
  AuthenticationReader r(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                         AsBufferedReader(Source({bytes})), TransferType::kStream, rpad);
  auto [got, err] = ReadAll(r);
  EXPECT_EQ(got, data);
  EXPECT_EQ(err, buf::EndOfStream());  // the source ends at a chunk boundary
}

TEST(AuthenticationWriterTest, PacketsAreSealedOneByOneAndOversizedOnesDropped) {
  const std::string key(16, '\x01');
  Sink sink;
  AuthenticationWriter w(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(), sink.container,
                         TransferType::kPacket);
  // 2030 bytes fill a 2048-byte chunk; 2031 do not and are dropped; empty buffers are skipped.
  buf::MultiBuffer mb = buf::testing::MakeMulti({std::string(2030, 'a'), "", "tiny"});
  buf::Buffer big = buf::New();
  big.WriteString(std::string(2031, 'b'));
  mb.push_back(std::move(big));
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(buf::testing::Lens(sink.container->held()), (std::vector<int32_t>{2048, 2 + 4 + 16}));

  // Nothing left to write: no write at all, and no error.
  auto rec = std::make_shared<RecordingWriter>();
  AuthenticationWriter w2(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(), rec,
                          TransferType::kPacket);
  buf::Buffer b = buf::New();
  b.WriteString(std::string(2031, 'b'));
  ASSERT_FALSE(RunSync(w2.WriteMultiBuffer(buf::MultiBuffer(std::move(b)))));
  EXPECT_TRUE(rec->writes.empty());

  // Each chunk reads back as a buffer of its own.
  AuthenticationReader r(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                         AsBufferedReader(Source({sink.Bytes()})), TransferType::kPacket);
  std::vector<int32_t> lens;
  for (;;) {
    auto got = RunSync(r.ReadMultiBuffer());
    if (!got) break;
    for (int32_t n : buf::testing::Lens(*got)) lens.push_back(n);
  }
  EXPECT_EQ(lens, (std::vector<int32_t>{2030, 4}));
}

TEST(AuthenticationWriterTest, DroppedDatagramTakesNoPaddingLength) {
  // A datagram that cannot fit even without padding, and one that fits only with a small
  // padding, are refused before a padding length is drawn, so the reader stays in step.
  const std::string key(16, '\x05');
  auto wpad = std::make_shared<ListPadding>(std::vector<uint16_t>{0, 3, 7, 11}, 64);
  Sink sink;
  AuthenticationWriter w(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(), sink.container,
                         TransferType::kPacket, wpad);
  buf::MultiBuffer mb = buf::testing::MakeMulti({"one", std::string(2000, 'x'), "two"});
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({std::string(2030, 'y')}))));
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({"three"}))));
  EXPECT_EQ(wpad->draws, 3);

  auto rpad = std::make_shared<ListPadding>(std::vector<uint16_t>{0, 3, 7, 11}, 64);
  AuthenticationReader r(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                         AsBufferedReader(Source({sink.Bytes()})), TransferType::kPacket, rpad);
  auto [got, err] = ReadAll(r);
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(err, buf::EndOfStream());
}

TEST(AuthenticationReaderTest, RefusesChunksTooSmallForOverheadAndPadding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> padding;  // empty: no generator
  };
  std::vector<Case> cases = {
      {"size 0", Field(0), {}},
      {"size below the overhead", Field(5) + std::string(5, 'z'), {}},
      {"size below padding plus overhead", Field(20) + std::string(20, 'z'), {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<PaddingLengthGenerator> pad;
    if (!c.padding.empty()) pad = std::make_shared<ListPadding>(c.padding, 64);
    AuthenticationReader r(GcmAuth(std::string(16, '\0')), std::make_shared<PlainChunkSizeParser>(),
                           AsBufferedReader(Source({c.bytes})), TransferType::kStream, pad);
    auto got = RunSync(r.ReadMultiBuffer());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error(), buf::EndOfStream());
    EXPECT_EQ(got.error().Path(), "core/common/crypto");
    EXPECT_TRUE(got.error().String().starts_with("norrix/core/common/crypto: invalid chunk size: "))
        << got.error().String();
  }
}

TEST(AuthenticationReaderTest, ForgedEndChunkIsNotACleanEnd) {
  const std::string key(16, '\x33');
  Sink sink;
  AuthenticationWriter w(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(), sink.container,
                         TransferType::kStream);
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({"partial"}))));
  // The stream is cut here and an end chunk made up by someone without the key is appended.
  const std::string forged = Field(16) + std::string(16, '\x5a');
  AuthenticationReader r(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                         AsBufferedReader(Source({sink.Bytes(), forged})), TransferType::kStream);
  auto first = RunSync(r.ReadMultiBuffer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "partial");
  auto second = RunSync(r.ReadMultiBuffer());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AuthenticationFailedError());

  // The genuine end chunk, sealed with the next nonce, is a clean end.
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
  AuthenticationReader ok(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                          AsBufferedReader(Source({sink.Bytes()})), TransferType::kStream);
  auto [got, err] = ReadAll(ok);
  EXPECT_EQ(got, "partial");
  EXPECT_EQ(err, buf::EndOfStream());
}

TEST(AuthenticationReaderTest, TamperedChunksFailToOpen) {
  // One chunk of 100 bytes (read into a buffer) and one of 4000 (read through a pooled area);
  // the writer never makes the latter, so it is built here from the cipher itself.
  const std::string key(16, '\x44');
  for (int32_t size : {100, 4000}) {
    SCOPED_TRACE(size);
    std::string plain(static_cast<size_t>(size - 16), 'p');
    std::vector<uint8_t> sealed;
    NewAesGcm(Span(key))->SealAppend(sealed, std::vector<uint8_t>(12, 0), Span(plain), {});
    const std::string chunk =
        Field(static_cast<uint16_t>(size)) + std::string(sealed.begin(), sealed.end());
    for (bool tamper : {false, true}) {
      std::string bytes = chunk;
      if (tamper) bytes[50] ^= 1;
      AuthenticationReader r(GcmAuth(key), std::make_shared<PlainChunkSizeParser>(),
                             AsBufferedReader(Source({bytes})), TransferType::kStream);
      auto got = RunSync(r.ReadMultiBuffer());
      if (tamper) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), AuthenticationFailedError());
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(got->String(), plain);
      }
    }
  }
}

TEST(AuthenticationReaderTest, GathersBufferedChunksWithoutWaiting) {
  const std::string key(16, '\x55');
  auto wauth = GcmAuth(key);
  Sink sink;
  AuthenticationWriter w(wauth, std::make_shared<AEADChunkSizeParser>(wauth), sink.container,
                         TransferType::kPacket);
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti({std::string(1, '0' + i)}))));
  }
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
  const std::string bytes = sink.Bytes();
  const size_t chunk_len = 18 + 1 + 16;

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<size_t> per_read;  // buffers returned by each read before the end
  };
  std::vector<Case> cases = {
      // All at once: 32 chunks, then the other 8 (the end chunk behind them ends the stream at
      // the following read).
      {"all buffered", {bytes}, {32, 8}},
      // Chunk 1 whole, chunk 2's size field and half its data: chunk 1 alone, then chunk 2 (its
      // size field is not read again: the sealed sizes would go out of step) and the rest.
      {"second chunk cut",
       {bytes.substr(0, chunk_len + 18 + 8), bytes.substr(chunk_len + 18 + 8)},
       {1, 32, 7}},
      // Three chunks and half of the fourth, then the rest: the three without waiting for the
      // fourth, which the next read completes.
      {"fourth chunk cut",
       {bytes.substr(0, 3 * chunk_len + 18 + 8), bytes.substr(3 * chunk_len + 18 + 8)},
       {3, 32, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rauth = GcmAuth(key);
    AuthenticationReader r(rauth, std::make_shared<AEADChunkSizeParser>(rauth),
                           AsBufferedReader(Source(c.pieces)), TransferType::kPacket);
    std::vector<size_t> per_read;
    std::string got;
    for (;;) {
      auto mb = RunSync(r.ReadMultiBuffer());
      if (!mb) {
        EXPECT_EQ(mb.error(), buf::EndOfStream());
        break;
      }
      per_read.push_back(mb->size());
      got += mb->String();
    }
    EXPECT_EQ(per_read, c.per_read);
    std::string want;
    for (int i = 0; i < 40; ++i) want.push_back(static_cast<char>('0' + i));
    EXPECT_EQ(got, want);
    // The end stays the end.
    EXPECT_EQ(RunSync(r.ReadMultiBuffer()).error(), buf::EndOfStream());
  }
}

// Chunks are sealed from, and opened out of, buffers of any size: the bytes on the wire do not
// depend on how the writer's input was cut, and a reader gets the data back however the stream
// arrives (buffers of one read, or many short reads), with size fields and tags straddling them.
TEST(AuthenticationFramingTest, ChunksCrossBufferBoundariesOfAnySize) {
  const std::string key(16, '\x66');
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 13 + i / 7));
  // Sealed size fields; padding (random bytes) only where asked.
  auto make_padding = [](bool padded) -> std::shared_ptr<ListPadding> {
    if (!padded) return nullptr;
    return std::make_shared<ListPadding>(std::vector<uint16_t>{5, 0, 63}, 64);
  };
  // The data in pieces of `piece` bytes (at most a buffer each), written in one call, then the
  // end chunk.
  auto write = [&](size_t piece, bool padded) {
    auto auth = GcmAuth(key);
    Sink sink;
    AuthenticationWriter w(auth, std::make_shared<AEADChunkSizeParser>(auth), sink.container,
                           TransferType::kStream, make_padding(padded));
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < data.size(); at += piece) {
      parts.push_back(std::string_view(data).substr(at, piece));
    }
    EXPECT_FALSE(RunSync(w.WriteMultiBuffer(buf::testing::MakeMulti(parts))));
    EXPECT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
    return sink.Bytes();
  };
  const std::string unpadded = write(2048, false);
  for (size_t piece : {1, 7, 1999, 2047}) {
    EXPECT_TRUE(write(piece, false) == unpadded) << "input in pieces of " << piece;
  }

  const std::string wire = write(700, true);
  for (size_t piece : {1, 3, 17, 18, 700, 2048}) {
    for (bool one_read : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "pieces of " << piece << (one_read ? " in one read" : ""));
      std::vector<std::string> pieces;
      for (size_t at = 0; at < wire.size(); at += piece) pieces.push_back(wire.substr(at, piece));
      pieces.push_back("next");  // what follows the end chunk on the stream
      std::shared_ptr<buf::BufferedReader> source;
      if (one_read) {
        // Every piece a buffer of its own, all held at once, with empty buffers among them.
        std::vector<std::string> held;
        for (size_t i = 0; i < pieces.size(); ++i) {
          held.push_back(pieces[i]);
          if (i % 3 == 1) held.push_back("");
        }
        source = std::make_shared<buf::BufferedReader>(
            std::make_shared<buf::testing::ScriptedMultiReader>(
                std::vector<buf::testing::ScriptedMultiReader::Step>{{held, {}}}));
      } else {
        source = AsBufferedReader(Source(pieces));
      }
      auto auth = GcmAuth(key);
      AuthenticationReader r(auth, std::make_shared<AEADChunkSizeParser>(auth), source,
                             TransferType::kStream, make_padding(true));
      auto [got, err] = ReadAll(r);
      EXPECT_TRUE(got == data);
      EXPECT_EQ(err, buf::EndOfStream());
      // The bytes behind the end chunk are left to the next reader of the stream.
      auto [rest, rest_err] = ReadAll(*source);
      EXPECT_EQ(rest, "next");
    }
  }
}

TEST(AEADAuthenticatorTest, NonceGeneratorsAndNonceSize) {
  auto gen = GenerateInitialAEADNonce();
  auto first = gen();
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()), std::vector<uint8_t>(12, 0));
  auto second = gen();
  EXPECT_EQ(second[0], 1);
  // The carry runs through a byte that wraps and stops at the next; none leaves the last byte.
  const std::string start = UnhexString("ff01");
  auto carry = GenerateIncreasingNonce(Span(start));
  auto c1 = carry();
  EXPECT_EQ((std::vector<uint8_t>(c1.begin(), c1.end())), (std::vector<uint8_t>{0x00, 0x02}));
  const std::string top = UnhexString("ffff");
  auto wrap = GenerateIncreasingNonce(Span(top));
  auto w1 = wrap();
  EXPECT_EQ((std::vector<uint8_t>(w1.begin(), w1.end())), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_TRUE(GenerateEmptyBytes()().empty());

  AEADAuthenticator bad(NewAesGcm(Span(std::string(16, '\0'))), Fixed("short"));
  std::vector<uint8_t> out(32);
  auto sealed = bad.Seal(out, Span(std::string("x")));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().String(), "norrix/core/common/crypto: invalid AEAD nonce size: 5");
  EXPECT_FALSE(bad.Open(out, out));
}

TEST(AEADChunkSizeParserTest, SizesPastTheLargestChunkAreRefusedNotWrapped) {
  const std::string key(16, '\x42');
  // Each value is sealed as a peer would; the receiver's parser adds the 16-byte overhead.
  const struct {
    uint16_t value;
    std::optional<uint16_t> size;
  } cases[] = {{0, 16}, {65519, 65535}, {65520, std::nullopt}, {65535, std::nullopt}};
  for (const auto& c : cases) {
    auto seal = GcmAuth(key);
    std::array<uint8_t, 18> field{};
    const std::array<uint8_t, 2> plain = {static_cast<uint8_t>(c.value >> 8),
                                          static_cast<uint8_t>(c.value)};
    ASSERT_TRUE(seal->Seal(field, plain));
    AEADChunkSizeParser parser(GcmAuth(key));
    Result<uint16_t> got = parser.Decode(field);
    if (c.size) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.size);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_NE(got.error().String().find("invalid chunk size: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norrix::crypto
