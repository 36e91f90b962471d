#pragma once
// What Quorm adds to the common chunk framing for its bodies, and the builders that stack a body
// coder by the request's security type and options.
//
// Options of the request header (its option byte):
//   0x01 kOptionChunked   the bodies are chunks ending with an end marker
//   0x04 kOptionSizeMask  chunk sizes are masked and padding lengths drawn from SHAKE128(IV)
//   0x08 kOptionPadding   every chunk carries random padding; it needs 0x04, the only source of
//                         padding lengths, and is ignored without it
//
// By security type:
//   LEGACY             without 0x01 the raw bytes under AES-128-CFB; with 0x01 chunks sealed
//                      with the FNV-1a checksum, the whole chunk stream under AES-128-CFB
//   AES128_GCM         chunks sealed with AES-128-GCM (key K, nonce: chunk counter + IV[2:12])
//   CHACHA20_POLY1305  the same with ChaCha20-Poly1305 under MD5(K) || MD5(MD5(K))
//   NONE               without 0x01 the raw bytes; with 0x01 plain chunks (stream) or chunks
//                      with the no-op authenticator (packet, so datagrams keep their bounds)

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/buf/writers.h"
#include "core/common/crypto/auth.h"
#include "core/common/crypto/chunk.h"
#include "core/common/crypto/cryption.h"
#include "core/common/crypto/shake128.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"
#include "core/common/signal/timer.h"

namespace norrix::proxy::quorm::encoding {

inline constexpr uint8_t kOptionChunked = 0x01;
inline constexpr uint8_t kOptionSizeMask = 0x04;
inline constexpr uint8_t kOptionPadding = 0x08;

// Size masking and padding lengths from the SHAKE128 output stream of a direction's IV. Every
// Encode, Decode and NextPaddingLen takes the next 2 output bytes, so both ends must call in the
// same order (per chunk: the padding length first, then the size).
class ShakeSizeParser final : public crypto::ChunkSizeEncoder,
                              public crypto::ChunkSizeDecoder,
                              public crypto::PaddingLengthGenerator {
 public:
  explicit ShakeSizeParser(std::span<const uint8_t> iv);

  int32_t SizeBytes() const override { return 2; }
  // size XOR the next 2 output bytes, big-endian.
  std::span<uint8_t> Encode(uint16_t size, std::span<uint8_t> dst) override;
  Result<uint16_t> Decode(std::span<const uint8_t> field) override;
  // The next 2 output bytes modulo 64.
  uint16_t NextPaddingLen() override { return Next() % 64; }
  uint16_t MaxPaddingLen() override { return 64; }

 private:
  uint16_t Next();

  crypto::Shake128 shake_;
};

// The legacy chunk seal: 4 bytes of FNV-1a over the data (big-endian), then the data. Opening
// fails with "invalid authentication" on a mismatch or when fewer than 4 bytes are given.
class FnvAuthenticator final : public crypto::Authenticator {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 4; }
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) override;
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) override;
  Result<size_t> SealParts(std::span<uint8_t> out,
                           std::span<const std::span<const uint8_t>> parts) override;
};

// Leaves the data as it is.
class NoOpAuthenticator final : public crypto::Authenticator {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 0; }
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) override;
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) override;
};

// Whether the body coders have a mode for the security type: LEGACY, AES128_GCM,
// CHACHA20_POLY1305 and NONE.
bool IsSupportedSecurity(protocol::SecurityType security);
// "unsupported security type: " and the type's name.
Error UnsupportedSecurity(protocol::SecurityType security);

// The key and IV of one body direction, and for LEGACY the CFB stream that this direction
// continues (the response header's, or none for the request).
struct BodyKeys {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 16> iv;
};

// The coder that writes one body direction to `sink`. For LEGACY, `legacy_stream` is the
// enciphering writer to continue; none makes a new AES-128-CFB stream of the keys over `sink`.
Result<std::shared_ptr<buf::Writer>> NewBodyWriter(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteWriter> sink,
    std::shared_ptr<crypto::CryptionWriter> legacy_stream = nullptr);

// The coder that reads one body direction from `source`; `legacy_stream` as for the writer.
Result<std::shared_ptr<buf::Reader>> NewBodyReader(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteReader> source,
    std::shared_ptr<crypto::CryptionReader> legacy_stream = nullptr);

// The rest of one body direction: lets go what `writer` holds back, copies `from` into `body` to
// the end of its stream (each transfer counts as activity), then ends a chunked body with its end
// marker.
Awaitable<Error> FinishBody(buf::BufferedWriter& writer, buf::Reader& from, buf::Writer& body,
                            const protocol::RequestHeader& request,
                            std::shared_ptr<signal::ActivityTimer> timer);

}  // namespace norrix::proxy::quorm::encoding
