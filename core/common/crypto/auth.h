#pragma once
// Authenticated framing: chunks whose data is sealed by an authenticated cipher.
//
// Wire form of one chunk:
//   size S (the size encoder's width) | sealed data (S - P bytes: data + overhead) | P padding
//   bytes
// P comes from the padding generator (0 without one) and is not carried on the wire: writer and
// reader draw the same sequence. A chunk whose data is empty ends the stream; it is sealed and
// opened like any other, so a stream cut short cannot be passed off as complete. A written chunk
// is at most 2048 bytes, size field included; a reader takes any S up to 65535.
//
// Readers and writers here belong to one task at a time; a nonce generator belongs to one
// authenticator.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/crypto/chunk.h"
#include "core/common/crypto/cipher.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"

namespace norrix::crypto {

// Seals and opens the data of one chunk.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual size_t NonceSize() const = 0;
  // Bytes that sealing adds.
  virtual size_t Overhead() const = 0;
  // Writes the sealed form of plaintext (plaintext.size() + Overhead() bytes) to the front of out
  // and returns its length. out may start at plaintext's first byte (in place) or not overlap it.
  virtual Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) = 0;
  // Checks and opens sealed into the front of out and returns the plaintext's length. out may
  // start at sealed's first byte (in place) or not overlap it.
  virtual Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) = 0;

  // Gathering forms, for a chunk that lies across several buffers: Seal of the concatenated
  // parts, and Open of sealed bytes given in parts. out must not overlap the parts and must have
  // room for the sealed bytes either way. The defaults gather the parts into out and work there
  // in place.
  virtual Result<size_t> SealParts(std::span<uint8_t> out,
                                   std::span<const std::span<const uint8_t>> parts);
  virtual Result<size_t> OpenParts(std::span<uint8_t> out,
                                   std::span<const std::span<const uint8_t>> parts);
};

// The padding of each chunk. Writer and reader of one stream must draw in the same order.
class PaddingLengthGenerator {
 public:
  virtual ~PaddingLengthGenerator() = default;
  virtual uint16_t NextPaddingLen() = 0;
  // An upper bound of every padding length.
  virtual uint16_t MaxPaddingLen() = 0;
};

// A source of nonces or additional data. The bytes it returns stay valid until its next call.
using BytesGenerator = std::function<std::span<const uint8_t>()>;

// Always the empty sequence.
BytesGenerator GenerateEmptyBytes();
// Owns a copy of `initial`; each call first adds 1 to the copy as a little-endian number (a carry
// out of the last byte is dropped), then returns it.
BytesGenerator GenerateIncreasingNonce(std::span<const uint8_t> initial);
// GenerateIncreasingNonce over 12 bytes of 0xFF: the first nonce is 12 zero bytes, then byte 0
// counts up.
BytesGenerator GenerateInitialAEADNonce();

// An Authenticator over an AEAD: each Seal or Open draws one nonce, and additional data when a
// generator for it is given.
class AEADAuthenticator final : public Authenticator {
 public:
  AEADAuthenticator(std::shared_ptr<AEAD> aead, BytesGenerator nonce,
                    BytesGenerator additional_data = nullptr)
      : aead_(std::move(aead)), nonce_(std::move(nonce)), ad_(std::move(additional_data)) {}

  size_t NonceSize() const override { return aead_->NonceSize(); }
  size_t Overhead() const override { return aead_->Overhead(); }
  // "invalid AEAD nonce size: " + length when the generator gives a nonce of another size.
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) override;
  // As Seal; a failed check gives the AEAD's AuthenticationFailedError().
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) override;
  // The AEAD works on the parts directly.
  Result<size_t> SealParts(std::span<uint8_t> out,
                           std::span<const std::span<const uint8_t>> parts) override;
  Result<size_t> OpenParts(std::span<uint8_t> out,
                           std::span<const std::span<const uint8_t>> parts) override;

 private:
  struct NonceAndData {
    std::span<const uint8_t> nonce;
    std::span<const uint8_t> ad;
  };
  // Draws the nonce and the additional data of one Seal or Open.
  Result<NonceAndData> Next();

  std::shared_ptr<AEAD> aead_;
  BytesGenerator nonce_;
  BytesGenerator ad_;
};

// A length field sealed by an authenticator (usually the one that seals the chunks, so the field
// and the data take consecutive nonces). The field is 2 + overhead bytes and carries the chunk
// size minus the overhead.
class AEADChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  explicit AEADChunkSizeParser(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}

  int32_t SizeBytes() const override { return 2 + static_cast<int32_t>(auth_->Overhead()); }
  // A sealing failure stops the program (it cannot happen with a well-formed authenticator).
  std::span<uint8_t> Encode(uint16_t size, std::span<uint8_t> dst) override;
  // The opening error when the field does not open.
  Result<uint16_t> Decode(std::span<const uint8_t> field) override;

 private:
  std::shared_ptr<Authenticator> auth_;
};

// Seals what it is given into chunks and hands all chunks of one call downstream in one write.
// Stream: the data is cut into chunks of 2048 - overhead - size width - maximum padding bytes.
// Packet: each non-empty buffer is one datagram and one chunk; a datagram too large for a chunk
// is dropped. Either way an empty list writes the end chunk. Each chunk is sealed from the
// buffers it was given straight into the buffer that carries it.
class AuthenticationWriter final : public buf::Writer {
 public:
  AuthenticationWriter(std::shared_ptr<Authenticator> auth,
                       std::shared_ptr<ChunkSizeEncoder> size_encoder,
                       std::shared_ptr<buf::Writer> writer, protocol::TransferType transfer_type,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr);

  // "size too large: " + S when a chunk would exceed 2048 bytes (stream form; nothing written).
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  // Appends to the empty buffer `b` the chunk of the n plaintext bytes in `parts`: size field,
  // sealed data, padding.
  Error SealChunk(buf::Buffer& b, std::span<const std::span<const uint8_t>> parts, int32_t n);
  Error WriteStream(buf::MultiBuffer& mb, buf::MultiBuffer& out);
  void WritePackets(buf::MultiBuffer& mb, buf::MultiBuffer& out);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeEncoder> size_encoder_;
  std::shared_ptr<buf::Writer> writer_;
  protocol::TransferType transfer_type_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  std::vector<std::span<const uint8_t>> parts_;  // scratch: the pieces of one chunk
};

// Opens chunks. One read returns the first chunk it can get and, without waiting, up to 31 more
// whose bytes are already buffered; each chunk of up to 2048 bytes becomes one buffer, so datagram
// boundaries survive. After the end chunk every read gives buf::EndOfStream(). A failed read
// (short stream, bad size field, chunk too small for its overhead and padding, failed opening)
// leaves the stream unusable. A chunk that is buffered whole is opened from the buffered reader's
// buffers straight into its own, without a wait; the reader keeps every byte behind the chunks it
// has taken.
class AuthenticationReader final : public buf::Reader {
 public:
  // The transfer type does not change reading (every chunk is a buffer of its own either way); it
  // is taken so that both directions are made alike.
  AuthenticationReader(std::shared_ptr<Authenticator> auth,
                       std::shared_ptr<ChunkSizeDecoder> size_decoder,
                       std::shared_ptr<buf::BufferedReader> reader,
                       protocol::TransferType transfer_type,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr);

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  // A read position in the buffered reader's held data. Chunks are decoded from it without
  // consuming anything; what they took is skipped in one step when a run of chunks is done.
  class HeldCursor {
   public:
    explicit HeldCursor(const buf::MultiBuffer& held) : held_(held), left_(held.Len()) {}
    // Bytes not taken yet, and bytes taken so far.
    int32_t Left() const { return left_; }
    int32_t Taken() const { return taken_; }
    // The next n bytes (n <= Left()) as pieces of the held buffers, without a copy.
    void Take(int32_t n, std::vector<std::span<const uint8_t>>& parts);
    // Copies the next dst.size() bytes (at most Left()).
    void Copy(std::span<uint8_t> dst);

   private:
    // The bytes from the position to the end of its buffer (empty buffers passed over).
    std::span<const uint8_t> Rest();
    void Advance(int32_t n);

    const buf::MultiBuffer& held_;
    size_t index_ = 0;
    int32_t offset_ = 0;  // bytes of held_[index_] taken
    int32_t left_;
    int32_t taken_ = 0;
  };

  // Takes up to `max` chunks from the held data into out without waiting, stopping early at one
  // that is not buffered whole yet (keeping a size field it has taken for the next call: then
  // the result is WaitingForMoreData() when no chunk was taken) or at the end of the stream.
  Error ReadBufferedChunks(buf::MultiBuffer& out, int max);
  // Takes one chunk from the cursor into out, or gives WaitingForMoreData().
  Error ReadBufferedChunk(HeldCursor& held, buf::MultiBuffer& out);
  // Takes one chunk into out, waiting for its bytes; called when ReadBufferedChunk found them
  // incomplete.
  Awaitable<Error> ReadChunk(buf::MultiBuffer& out);
  // Decodes the size field in size_bytes_ (drawing the padding length first) into the pending
  // size.
  Error DecodeSize();
  // Opens the pending chunk whose bytes are in `chunk` (in place) and appends its plaintext.
  Error OpenContiguous(std::span<uint8_t> chunk, buf::MultiBuffer& out);
  // The end chunk ends the stream.
  Error Opened(size_t plain_len);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeDecoder> size_decoder_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::vector<uint8_t> size_bytes_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  std::vector<std::span<const uint8_t>> parts_;  // scratch: the pieces of one chunk
  uint16_t size_ = 0;
  uint16_t padding_len_ = 0;
  bool has_size_ = false;
  bool done_ = false;
};

// The byte sink is turned into a Writer with buf::NewWriter; the source is used as it is when it
// already is a BufferedReader, otherwise wrapped in one.
std::shared_ptr<AuthenticationWriter> NewAuthenticationWriter(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_encoder,
    std::shared_ptr<buf::ByteWriter> sink, protocol::TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
std::shared_ptr<AuthenticationReader> NewAuthenticationReader(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size_decoder,
    std::shared_ptr<buf::ByteReader> source, protocol::TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr);

}  // namespace norrix::crypto
