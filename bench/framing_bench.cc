// Authenticated framing of a stream of 16 KiB writes, next to the bare cipher library sealing the
// same data in the same chunk sizes (the framing's own cryptographic work and nothing else).
//   Framing/<aead>/plain-size   chunks with a 2-byte size field (2030 data bytes each)
//   Framing/<aead>/sealed-size  chunks with a sealed size field (2014 data bytes, one more seal)
//   RawAEAD/<aead>/<n>          the library alone: n-byte records (plus the 2-byte size seals for
//                               the sealed-size figure's comparison)

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/auth.h"
#include "core/common/crypto/chacha20.h"

namespace norrix::crypto {
namespace {

constexpr int32_t kWrite = 16384;

// Takes every list and drops it, as a socket writer would after sending.
class Discard final : public buf::Writer {
 public:
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    bytes += mb.Len();
    co_return Error();
  }
  int64_t bytes = 0;
};

enum Cipher { kAes128Gcm, kChaCha20Poly1305 };

std::unique_ptr<AEAD> MakeAead(Cipher c) {
  if (c == kAes128Gcm) return NewAesGcm(std::vector<uint8_t>(16, 0x42));
  return NewChaCha20Poly1305(std::vector<uint8_t>(32, 0x42));
}

template <Cipher kCipher, bool kSealedSize>
void BM_Framing(benchmark::State& state) {
  auto auth = std::make_shared<AEADAuthenticator>(MakeAead(kCipher), GenerateInitialAEADNonce());
  std::shared_ptr<ChunkSizeEncoder> size;
  if (kSealedSize) {
    size = std::make_shared<AEADChunkSizeParser>(auth);
  } else {
    size = std::make_shared<PlainChunkSizeParser>();
  }
  auto sink = std::make_shared<Discard>();
  AuthenticationWriter w(auth, size, sink, protocol::TransferType::kStream);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        for (auto _ : state) {
          // The input as a reader hands it over: pooled buffers already holding the data.
          buf::MultiBuffer mb;
          for (int32_t left = kWrite; left > 0; left -= buf::kSize) {
            buf::Buffer b = buf::New();
            b.Extend(std::min(left, buf::kSize));
            mb.push_back(std::move(b));
          }
          Error err = co_await w.WriteMultiBuffer(std::move(mb));
          if (err) state.SkipWithError("write failed");
        }
      },
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

// The library alone: each record sealed into its own output with a fresh nonce, as the framing
// seals each chunk.
template <Cipher kCipher, bool kSealedSize>
void BM_RawAead(benchmark::State& state) {
  const int32_t record = static_cast<int32_t>(state.range(0));
  const EVP_CIPHER* cipher = kCipher == kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  std::vector<uint8_t> key(kCipher == kAes128Gcm ? 16 : 32, 0x42);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  std::vector<uint8_t> in(kWrite, 0x5a);
  std::vector<uint8_t> out(static_cast<size_t>(record) + 64);
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  auto seal = [&](const uint8_t* p, int n) {
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &len, p, n);
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
  };
  for (auto _ : state) {
    for (int32_t at = 0; at < kWrite; at += record) {
      const int n = std::min(record, kWrite - at);
      if (kSealedSize) {
        uint8_t field[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        seal(field, 2);
      }
      seal(in.data() + at, n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

BENCHMARK(BM_Framing<kAes128Gcm, false>)->Name("Framing/AES-128-GCM/plain-size");
BENCHMARK(BM_RawAead<kAes128Gcm, false>)->Name("RawAEAD/AES-128-GCM")->Arg(2030)->Arg(16384);
BENCHMARK(BM_Framing<kAes128Gcm, true>)->Name("Framing/AES-128-GCM/sealed-size");
BENCHMARK(BM_RawAead<kAes128Gcm, true>)->Name("RawAEAD/AES-128-GCM/with-size-seals")->Arg(2014);
BENCHMARK(BM_Framing<kChaCha20Poly1305, false>)->Name("Framing/ChaCha20-Poly1305/plain-size");
BENCHMARK(BM_RawAead<kChaCha20Poly1305, false>)
    ->Name("RawAEAD/ChaCha20-Poly1305")
    ->Arg(2030)
    ->Arg(16384);
BENCHMARK(BM_Framing<kChaCha20Poly1305, true>)->Name("Framing/ChaCha20-Poly1305/sealed-size");
BENCHMARK(BM_RawAead<kChaCha20Poly1305, true>)
    ->Name("RawAEAD/ChaCha20-Poly1305/with-size-seals")
    ->Arg(2014);

}  // namespace
}  // namespace norrix::crypto
