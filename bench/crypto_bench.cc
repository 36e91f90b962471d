// Raw AEAD sealing throughput over one record, sealed in place as the framing layers do.

#include <benchmark/benchmark.h>

#include <vector>

#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"

namespace norrix::crypto {
namespace {

template <std::unique_ptr<AEAD> (*Make)(std::span<const uint8_t>), size_t kKeySize>
void BM_Seal(benchmark::State& state) {
  const std::vector<uint8_t> key(kKeySize, 0x42);
  auto aead = Make(key);
  const size_t record = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(record + aead->Overhead(), 0x5a);
  std::vector<uint8_t> nonce(aead->NonceSize(), 0);
  uint64_t counter = 0;
  for (auto _ : state) {
    // A fresh nonce per record, as a real stream uses.
    for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    aead->Seal(buf, nonce, std::span(buf).first(record), {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record));
}

BENCHMARK(BM_Seal<NewAesGcm, 16>)->Name("AEADSeal/AES-128-GCM")->Arg(16384)->Arg(2048);
BENCHMARK(BM_Seal<NewChaCha20Poly1305, 32>)
    ->Name("AEADSeal/ChaCha20-Poly1305")
    ->Arg(16384)
    ->Arg(2048);

}  // namespace
}  // namespace norrix::crypto
