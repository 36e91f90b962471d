// Authenticated framing of a stream of 16 KiB writes and reads, next to the bare cipher library
// sealing and opening the same data in the same chunk sizes (the framing's own work and nothing
// else).
//   Framing/<aead>/plain-size         writing chunks with a 2-byte size field (2030 data bytes)
//   Framing/<aead>/sealed-size        writing chunks with a sealed size field (2014 data bytes)
//   FramingRead/<aead>/...            reading the same chunks back
//   QuormBody/<aead>/{write,read}     a Quorm body with masked sizes and padding (1966 data bytes)
//   RawAEAD/<aead>[/open]/<n>         the library alone: n-byte records (plus the 2-byte size seals
//                                     for the sealed-size figure's comparison)
// The read benchmarks take their input from a source that copies the sealed stream into pooled
// buffers, 64 KiB (32 buffers) per read, as a vectored socket read does at full speed.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/readers.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/auth.h"
#include "core/common/crypto/chacha20.h"
#include "core/proxy/quorm/encoding/body.h"

namespace norrix::crypto {
namespace {

constexpr int32_t kWrite = 16384;
// What one read of the source hands out.
constexpr int32_t kSocketRead = 32 * buf::kSize;
// How much plaintext one reader gets through before a new reader starts over; small enough that
// the sealed stream stays in the core's cache, as a socket's freshly received bytes are.
constexpr int32_t kReadStream = 16 * kWrite;

// Takes every list and drops it, as a socket writer would after sending.
class Discard final : public buf::Writer {
 public:
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    bytes += mb.Len();
    co_return Error();
  }
  int64_t bytes = 0;
};

// Keeps every list as one byte string.
class Collect final : public buf::Writer {
 public:
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (const buf::Buffer& b : mb) bytes.insert(bytes.end(), b.Bytes().begin(), b.Bytes().end());
    buf::ReleaseMulti(mb);
    co_return Error();
  }
  std::vector<uint8_t> bytes;
};

// Hands out fixed bytes in fresh pooled buffers, kSocketRead bytes per read.
class Replay final : public buf::Reader {
 public:
  explicit Replay(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (at_ == bytes_.size()) co_return std::unexpected(buf::EndOfStream());
    const size_t n = std::min(bytes_.size() - at_, static_cast<size_t>(kSocketRead));
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span(bytes_).subspan(at_, n));
    at_ += n;
    co_return mb;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// The input as a reader hands it over: pooled buffers already holding the data.
buf::MultiBuffer Input() {
  buf::MultiBuffer mb;
  for (int32_t left = kWrite; left > 0; left -= buf::kSize) {
    buf::Buffer b = buf::New();
    b.Extend(std::min(left, buf::kSize));
    mb.push_back(std::move(b));
  }
  return mb;
}

enum Cipher { kAes128Gcm, kChaCha20Poly1305 };

std::unique_ptr<AEAD> MakeAead(Cipher c) {
  if (c == kAes128Gcm) return NewAesGcm(std::vector<uint8_t>(16, 0x42));
  return NewChaCha20Poly1305(std::vector<uint8_t>(32, 0x42));
}

// One direction's writer and reader, built alike on both ends.
struct Framing {
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<buf::Reader> reader;
};

template <Cipher kCipher, bool kSealedSize>
Framing MakeFraming(std::shared_ptr<buf::Writer> sink, std::shared_ptr<buf::Reader> source) {
  auto auth = std::make_shared<AEADAuthenticator>(MakeAead(kCipher), GenerateInitialAEADNonce());
  std::shared_ptr<ChunkSizeEncoder> enc;
  std::shared_ptr<ChunkSizeDecoder> dec;
  if (kSealedSize) {
    auto p = std::make_shared<AEADChunkSizeParser>(auth);
    enc = p;
    dec = p;
  } else {
    auto p = std::make_shared<PlainChunkSizeParser>();
    enc = p;
    dec = p;
  }
  Framing f;
  if (sink) {
    f.writer = std::make_shared<AuthenticationWriter>(auth, enc, std::move(sink),
                                                      protocol::TransferType::kStream);
  }
  if (source) {
    f.reader = std::make_shared<AuthenticationReader>(
        auth, dec, std::make_shared<buf::BufferedReader>(std::move(source)),
        protocol::TransferType::kStream);
  }
  return f;
}

template <Cipher kCipher>
Framing MakeQuormBody(std::shared_ptr<buf::Writer> sink, std::shared_ptr<buf::Reader> source) {
  namespace enc = proxy::quorm::encoding;
  protocol::RequestHeader h;
  h.version = 1;
  h.command = protocol::RequestCommand::kTCP;
  h.option = enc::kOptionChunked | enc::kOptionSizeMask | enc::kOptionPadding;
  h.security = kCipher == kAes128Gcm ? protocol::SecurityType::AES128_GCM
                                     : protocol::SecurityType::CHACHA20_POLY1305;
  enc::BodyKeys keys;
  std::iota(keys.key.begin(), keys.key.end(), 0);
  std::iota(keys.iv.begin(), keys.iv.end(), 16);
  // The body builders take byte streams; the benchmark's ends are buffer streams, which the
  // builders use as they are.
  struct WriterAsBytes final : buf::ByteWriter, buf::Writer {
    explicit WriterAsBytes(std::shared_ptr<buf::Writer> w) : w(std::move(w)) {}
    Awaitable<buf::IoResult> Write(std::span<const uint8_t>) override { co_return buf::IoResult{}; }
    Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
      co_return co_await w->WriteMultiBuffer(std::move(mb));
    }
    std::shared_ptr<buf::Writer> w;
  };
  Framing f;
  if (sink) f.writer = *enc::NewBodyWriter(h, keys, std::make_shared<WriterAsBytes>(sink));
  if (source) {
    f.reader = *enc::NewBodyReader(h, keys, std::make_shared<buf::BufferedReader>(source));
  }
  return f;
}

using MakeFn = Framing (*)(std::shared_ptr<buf::Writer>, std::shared_ptr<buf::Reader>);

void WriteLoop(benchmark::State& state, MakeFn make) {
  Framing f = make(std::make_shared<Discard>(), nullptr);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        for (auto _ : state) {
          Error err = co_await f.writer->WriteMultiBuffer(Input());
          if (err) state.SkipWithError("write failed");
        }
      },
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

void ReadLoop(benchmark::State& state, MakeFn make) {
  // kReadStream bytes sealed once; each pass reads them back with a fresh reader.
  auto sealed = std::make_shared<Collect>();
  Framing w = make(sealed, nullptr);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        for (int32_t at = 0; at < kReadStream; at += kWrite) {
          co_await w.writer->WriteMultiBuffer(Input());
        }
      },
      asio::detached);
  ctx.run();
  ctx.restart();
  int64_t bytes = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        Framing r = make(nullptr, std::make_shared<Replay>(sealed->bytes));
        int32_t left = kReadStream;
        for (auto _ : state) {
          // One iteration takes kWrite plaintext bytes, whatever the reads return.
          int32_t want = kWrite;
          while (want > 0) {
            if (left == 0) {
              r = make(nullptr, std::make_shared<Replay>(sealed->bytes));
              left = kReadStream;
            }
            Result<buf::MultiBuffer> mb = co_await r.reader->ReadMultiBuffer();
            if (!mb) {
              state.SkipWithError("read failed");
              co_return;
            }
            const int32_t n = mb->Len();
            buf::ReleaseMulti(*mb);
            want -= n;
            left -= n;
            bytes += n;
          }
        }
      },
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(bytes);
}

template <Cipher kCipher, bool kSealedSize>
void BM_Framing(benchmark::State& state) {
  WriteLoop(state, &MakeFraming<kCipher, kSealedSize>);
}

template <Cipher kCipher, bool kSealedSize>
void BM_FramingRead(benchmark::State& state) {
  ReadLoop(state, &MakeFraming<kCipher, kSealedSize>);
}

template <Cipher kCipher>
void BM_QuormBodyWrite(benchmark::State& state) {
  WriteLoop(state, &MakeQuormBody<kCipher>);
}

template <Cipher kCipher>
void BM_QuormBodyRead(benchmark::State& state) {
  ReadLoop(state, &MakeQuormBody<kCipher>);
}

// The library alone: each record sealed into (or opened from) its own output with a fresh nonce,
// as the framing treats each chunk.
template <Cipher kCipher, bool kSealedSize, bool kOpen = false>
void BM_RawAead(benchmark::State& state) {
  const int32_t record = static_cast<int32_t>(state.range(0));
  const EVP_CIPHER* cipher = kCipher == kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  std::vector<uint8_t> key(kCipher == kAes128Gcm ? 16 : 32, 0x42);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, kOpen ? 0 : 1, nullptr);
  std::vector<uint8_t> in(kWrite, 0x5a);
  std::vector<uint8_t> out(static_cast<size_t>(record) + 64);
  uint8_t nonce[12] = {};
  uint8_t tag[16] = {};
  uint64_t counter = 0;
  auto run = [&](const uint8_t* p, int n) {
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, -1, nullptr);
    // Opening checks a tag that does not match; the work done is the same.
    if (kOpen) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_CipherUpdate(ctx, out.data(), &len, p, n);
    EVP_CipherFinal_ex(ctx, out.data() + len, &len);
    if (!kOpen) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
  };
  for (auto _ : state) {
    for (int32_t at = 0; at < kWrite; at += record) {
      const int n = std::min(record, kWrite - at);
      if (kSealedSize) {
        uint8_t field[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        run(field, 2);
      }
      run(in.data() + at, n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

BENCHMARK(BM_Framing<kAes128Gcm, false>)->Name("Framing/AES-128-GCM/plain-size");
BENCHMARK(BM_FramingRead<kAes128Gcm, false>)->Name("FramingRead/AES-128-GCM/plain-size");
BENCHMARK(BM_RawAead<kAes128Gcm, false>)->Name("RawAEAD/AES-128-GCM")->Arg(2030)->Arg(16384);
BENCHMARK(BM_RawAead<kAes128Gcm, false, true>)->Name("RawAEAD/AES-128-GCM/open")->Arg(2030);
BENCHMARK(BM_Framing<kAes128Gcm, true>)->Name("Framing/AES-128-GCM/sealed-size");
BENCHMARK(BM_FramingRead<kAes128Gcm, true>)->Name("FramingRead/AES-128-GCM/sealed-size");
BENCHMARK(BM_RawAead<kAes128Gcm, true>)->Name("RawAEAD/AES-128-GCM/with-size-seals")->Arg(2014);
BENCHMARK(BM_QuormBodyWrite<kAes128Gcm>)->Name("QuormBody/AES-128-GCM/write");
BENCHMARK(BM_QuormBodyRead<kAes128Gcm>)->Name("QuormBody/AES-128-GCM/read");
BENCHMARK(BM_RawAead<kAes128Gcm, false>)->Name("RawAEAD/AES-128-GCM")->Arg(1966);
BENCHMARK(BM_Framing<kChaCha20Poly1305, false>)->Name("Framing/ChaCha20-Poly1305/plain-size");
BENCHMARK(BM_FramingRead<kChaCha20Poly1305, false>)
    ->Name("FramingRead/ChaCha20-Poly1305/plain-size");
BENCHMARK(BM_RawAead<kChaCha20Poly1305, false>)
    ->Name("RawAEAD/ChaCha20-Poly1305")
    ->Arg(2030)
    ->Arg(16384);
BENCHMARK(BM_RawAead<kChaCha20Poly1305, false, true>)
    ->Name("RawAEAD/ChaCha20-Poly1305/open")
    ->Arg(2030);
BENCHMARK(BM_Framing<kChaCha20Poly1305, true>)->Name("Framing/ChaCha20-Poly1305/sealed-size");
BENCHMARK(BM_RawAead<kChaCha20Poly1305, true>)
    ->Name("RawAEAD/ChaCha20-Poly1305/with-size-seals")
    ->Arg(2014);
BENCHMARK(BM_QuormBodyWrite<kChaCha20Poly1305>)->Name("QuormBody/ChaCha20-Poly1305/write");
BENCHMARK(BM_QuormBodyRead<kChaCha20Poly1305>)->Name("QuormBody/ChaCha20-Poly1305/read");
BENCHMARK(BM_RawAead<kChaCha20Poly1305, false>)->Name("RawAEAD/ChaCha20-Poly1305")->Arg(1966);

}  // namespace
}  // namespace norrix::crypto
