/*
 * Runs the AES-GCM and ChaCha20-Poly1305 objects against published vectors and checks that the
 * append, fixed-buffer and piecewise forms of sealing and opening agree. Vectors builds the shared
 * table; the tests that walk it make an object from each key and compare its output with the
 * stored ciphertext and tag. The failure tests alter one input at a time and look for both the
 * common error and the absence of decrypted bytes in the output. Misuse is tested last, since it
 * ends the process instead of returning an error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/common/testing/hex.h"

namespace norrix::crypto {
namespace {

using norrix::testing::Unhex;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

using Factory = std::function<std::unique_ptr<AEAD>(std::span<const uint8_t>)>;

// One known answer. sealed holds the ciphertext followed by the 16-byte tag, so it is 16 bytes
// longer than plain; make is a factory so that both algorithms can share the same loops.
struct Vector {
  const char* name;
  Factory make;
  std::vector<uint8_t> key, nonce, ad, plain, sealed;
};

const char kGcmKey3[] = "feffe9928665731c6d6a8f9467308308";
const char kGcmIV3[] = "cafebabefacedbaddecaf888";
const char kGcmPlain3[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char kGcmCipher3[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";

std::vector<Vector> Vectors() {
  auto plain3 = Unhex(kGcmPlain3);
  auto cipher3 = Unhex(kGcmCipher3);
  // GCM.4 is GCM.3 cut to 60 bytes, with additional data. GCM encrypts by XOR with a key stream,
  // so the first 60 ciphertext bytes stay the same and only the tag is new.
  std::vector<uint8_t> plain4(plain3.begin(), plain3.begin() + 60);
  std::vector<uint8_t> sealed4(cipher3.begin(), cipher3.begin() + 60);
  auto tag4 = Unhex("5bc94fbc3221a5db94fae95ae7121a47");
  sealed4.insert(sealed4.end(), tag4.begin(), tag4.end());
  auto sealed3 = cipher3;
  auto tag3 = Unhex("4d5c2af327cd64a62cf35abd2ba6fab4");
  sealed3.insert(sealed3.end(), tag3.begin(), tag3.end());
  std::vector<uint8_t> poly_key;
  for (int i = 0x80; i < 0xa0; ++i) poly_key.push_back(static_cast<uint8_t>(i));
  return {
      // The published GCM test cases 1 to 4, 13 and 14.
      {"GCM.1",
       NewAesGcm,
       std::vector<uint8_t>(16),
       std::vector<uint8_t>(12),
       {},
       {},
       Unhex("58e2fccefa7e3061367f1d57a4e7455a")},
      {"GCM.2",
       NewAesGcm,
       std::vector<uint8_t>(16),
       std::vector<uint8_t>(12),
       {},
       std::vector<uint8_t>(16),
       Unhex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")},
      {"GCM.3", NewAesGcm, Unhex(kGcmKey3), Unhex(kGcmIV3), {}, plain3, sealed3},
      {"GCM.4", NewAesGcm, Unhex(kGcmKey3), Unhex(kGcmIV3),
       Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), plain4, sealed4},
      {"GCM.13",
       NewAesGcm,
       std::vector<uint8_t>(32),
       std::vector<uint8_t>(12),
       {},
       {},
       Unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"GCM.14",
       NewAesGcm,
       std::vector<uint8_t>(32),
       std::vector<uint8_t>(12),
       {},
       std::vector<uint8_t>(16),
       Unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      // RFC 8439 section 2.8.2.
      {"ChaCha20-Poly1305", NewChaCha20Poly1305, poly_key, Unhex("070000004041424344454647"),
       Unhex("50515253c0c1c2c3c4c5c6c7"),
       Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
             "the future, sunscreen would be it."),
       Unhex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
             "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
             "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
             "3ff4def08e4b7a9de576d26586cec64b6116"
             "1ae10b594f09e26a7e902ecbd0600691")},
  };
}

TEST(AEADTest, PublishedVectorsSealAndOpen) {
  for (const auto& v : Vectors()) {
    auto aead = v.make(v.key);
    EXPECT_EQ(aead->NonceSize(), 12u);
    EXPECT_EQ(aead->Overhead(), 16u);

    std::vector<uint8_t> sealed = {0xaa};  // a prefix that must stay
    aead->SealAppend(sealed, v.nonce, v.plain, v.ad);
    // An ASSERT, because std::equal below reads as many bytes from sealed as v.sealed holds.
    ASSERT_EQ(sealed.size(), 1 + v.sealed.size()) << v.name;
    EXPECT_EQ(sealed[0], 0xaa);
    EXPECT_TRUE(std::equal(v.sealed.begin(), v.sealed.end(), sealed.begin() + 1)) << v.name;

    std::vector<uint8_t> opened;
    ASSERT_FALSE(aead->OpenAppend(opened, v.nonce, v.sealed, v.ad)) << v.name;
    EXPECT_EQ(opened, v.plain) << v.name;

    // In place, both ways, on one buffer.
    std::vector<uint8_t> buf = v.plain;
    // Makes room for the tag behind the plaintext; with an empty plaintext the buffer is the 16
    // tag bytes alone.
    buf.resize(v.plain.size() + aead->Overhead());
    EXPECT_EQ(aead->Seal(buf, v.nonce, std::span(buf).first(v.plain.size()), v.ad), buf.size());
    EXPECT_EQ(buf, v.sealed) << v.name;
    // The input is the whole buffer, tag included, and the result overwrites its start. n is the
    // plaintext length, so the bytes after it are left out of the comparison.
    auto n = aead->Open(buf, v.nonce, buf, v.ad);
    ASSERT_TRUE(n.has_value()) << v.name;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), v.plain);
  }
}

TEST(AEADTest, OneObjectSealsAndOpensManyNonces) {
  // The prepared key is reused; each call must start from its own nonce, whatever came before.
  auto aead = NewAesGcm(Unhex(kGcmKey3));
  auto vectors = Vectors();
  // Picked by position in Vectors: GCM.3 and GCM.4, which share key and nonce but differ in length
  // and additional data. Reordering that table would break this test.
  const Vector& v3 = vectors[2];
  const Vector& v4 = vectors[3];
  for (int round = 0; round < 2; ++round) {
    for (const Vector* v : {&v3, &v4}) {
      std::vector<uint8_t> sealed;
      aead->SealAppend(sealed, v->nonce, v->plain, v->ad);
      EXPECT_EQ(sealed, v->sealed) << v->name;
      std::vector<uint8_t> opened;
      EXPECT_FALSE(aead->OpenAppend(opened, v->nonce, v->sealed, v->ad));
      EXPECT_EQ(opened, v->plain);
    }
  }
  // A failed open leaves the object usable.
  std::vector<uint8_t> opened;
  // v3 has no additional data, so the tag of v4 cannot match. The next call appends to the same
  // vector, and the final comparison holds only if this failure added nothing.
  EXPECT_TRUE(aead->OpenAppend(opened, v4.nonce, v4.sealed, v3.ad));
  EXPECT_FALSE(aead->OpenAppend(opened, v4.nonce, v4.sealed, v4.ad));
  EXPECT_EQ(opened, v4.plain);
}

TEST(AEADTest, TamperingFailsAndLeaksNoPlaintext) {
  for (const auto& v : Vectors()) {
    auto aead = v.make(v.key);
    struct Tamper {
      const char* what;
      std::function<void(std::vector<uint8_t>&, std::vector<uint8_t>&, std::vector<uint8_t>&)> f;
    };
    const Tamper tampers[] = {
        {"first byte", [](auto& s, auto&, auto&) { s[0] ^= 1; }},
        {"last tag byte", [](auto& s, auto&, auto&) { s.back() ^= 0x80; }},
        {"nonce", [](auto&, auto& n, auto&) { n[11] ^= 1; }},
        {"additional data", [](auto&, auto&, auto& a) { a.push_back(0); }},
        {"truncated", [](auto& s, auto&, auto&) { s.pop_back(); }},
        {"shorter than a tag", [](auto& s, auto&, auto&) { s.resize(15); }},
    };
    for (const auto& t : tampers) {
      auto sealed = v.sealed;
      auto nonce = v.nonce;
      auto ad = v.ad;
      t.f(sealed, nonce, ad);
      // A recognisable fill tells untouched bytes from written ones. The buffer is as large as the
      // sealed input, so a short output cannot be the reason for the failure.
      std::vector<uint8_t> out(sealed.size(), 0x5c);
      auto n = aead->Open(out, nonce, sealed, ad);
      ASSERT_FALSE(n.has_value()) << v.name << " " << t.what;
      EXPECT_EQ(n.error(), AuthenticationFailedError());
      // Nothing decrypted survives a failed check.
      for (size_t i = 0; i + 16 < sealed.size(); ++i) {
        // Both untouched and wiped bytes pass. The loop bound adds 16 rather than subtracting it,
        // since a 15-byte input would wrap the unsigned difference to a huge number.
        ASSERT_TRUE(out[i] == 0 || out[i] == 0x5c) << v.name << " " << t.what << " byte " << i;
      }
      std::vector<uint8_t> appended = {1, 2};
      EXPECT_EQ(aead->OpenAppend(appended, nonce, sealed, ad), AuthenticationFailedError());
      EXPECT_EQ(appended, (std::vector<uint8_t>{1, 2}));
    }
  }
  EXPECT_EQ(AuthenticationFailedError().String(),
            "norrix/core/common/crypto: message authentication failed");
}

// The pieces of `bytes` cut at the given offsets (offsets past the end are ignored).
std::vector<std::span<const uint8_t>> Cut(const std::vector<uint8_t>& bytes,
                                          std::vector<size_t> cuts) {
  // These are views into the caller's vector, which must outlive them.
  std::vector<std::span<const uint8_t>> parts;
  size_t at = 0;
  cuts.push_back(bytes.size());
  for (size_t c : cuts) {
    // With 16 bytes and cuts 15, 16, 17 the pieces are 15, 1 and 0 bytes long: 17 is skipped, and
    // the appended end offset 16 yields an empty last piece.
    if (c < at || c > bytes.size()) continue;
    parts.push_back(std::span(bytes).subspan(at, c - at));
    at = c;
  }
  return parts;
}

TEST(AEADTest, PartsFormsAgreeWithTheWholeForms) {
  for (const auto& v : Vectors()) {
    auto aead = v.make(v.key);
    const size_t n = v.plain.size();
    // Filled with 1, 2, 3 and so on up to the sealed size, which gives one-byte pieces and an
    // empty last one; on the plaintext side the offsets past n drop out in Cut.
    std::vector<size_t> every_byte(v.sealed.size());
    std::iota(every_byte.begin(), every_byte.end(), 1);
    // Cuts in the data, empty pieces, and cuts inside the tag (sealed side only).
    const std::vector<std::vector<size_t>> cut_sets = {{},         {0, 0, 1}, {15, 16, 17}, {n / 2},
                                                       {n, n + 1}, {n + 15},  every_byte};
    for (const auto& cuts : cut_sets) {
      SCOPED_TRACE(::testing::PrintToString(cuts));
      std::vector<uint8_t> out(v.sealed.size() + 1, 0xee);
      EXPECT_EQ(aead->SealParts(out, v.nonce, Cut(v.plain, cuts), v.ad), v.sealed.size());
      EXPECT_TRUE(std::equal(v.sealed.begin(), v.sealed.end(), out.begin())) << v.name;
      EXPECT_EQ(out.back(), 0xee);  // nothing written behind the sealing

      std::vector<uint8_t> opened(n);
      auto got = aead->OpenParts(opened, v.nonce, Cut(v.sealed, cuts), v.ad);
      ASSERT_TRUE(got.has_value()) << v.name;
      EXPECT_EQ(*got, n);
      EXPECT_EQ(opened, v.plain) << v.name;

      // A tampered tag byte in the last piece fails and leaves nothing decrypted behind.
      auto bad = v.sealed;
      bad.back() ^= 1;
      // The successful open left the plaintext here, and the check below would take it for a leak.
      std::fill(opened.begin(), opened.end(), 0x5c);
      got = aead->OpenParts(opened, v.nonce, Cut(bad, cuts), v.ad);
      ASSERT_FALSE(got.has_value()) << v.name;
      EXPECT_EQ(got.error(), AuthenticationFailedError());
      for (uint8_t b : opened) ASSERT_TRUE(b == 0 || b == 0x5c) << v.name;
    }
  }
}

// An empty pattern accepts whatever message is printed, so each statement has just one thing
// wrong, to keep the cause of death clear.
TEST(AEADDeathTest, MisuseStopsTheProgram) {
  const std::vector<uint8_t> key16(16), key32(32), nonce12(12), plain(10);
  EXPECT_DEATH(NewAesGcm(std::vector<uint8_t>(20)), "");
  EXPECT_DEATH(NewChaCha20Poly1305(key16), "");
  // 26 bytes is the right output size for 10 of plaintext and 16 of tag, so the 8-byte nonce is
  // what stops it.
  EXPECT_DEATH(
      {
        std::vector<uint8_t> out(26);
        NewAesGcm(key16)->Seal(out, std::vector<uint8_t>(8), plain, {});
      },
      "");
  // Here key and nonce fit, and the output is one byte short of the 26 needed.
  EXPECT_DEATH(
      {
        std::vector<uint8_t> out(25);
        NewChaCha20Poly1305(key32)->Seal(out, nonce12, plain, {});
      },
      "");
}

}  // namespace
}  // namespace norrix::crypto
