#pragma once
// The coders of a Shadowsocks TCP direction on the data path.
//
// AEAD stream: chunks of a sealed 2-byte length (at most 0x3FFF) and the sealed payload, under a
// subkey per direction and nonces 0, 1, 2… (little-endian, 12 bytes), one per length field and
// one per payload. The writer fills every chunk up to the protocol's limit and seals a whole write
// into one list that leaves in one gather write; the reader opens every chunk that one receive
// brought. One cipher context serves a direction for its whole life: each seal or open only sets
// the next nonce. Chunks are sealed from the buffers they come in and opened into the buffers
// they go out in, without a gathering copy.
//
// PrefixWriter holds the IV of a direction until its first data, so that both leave in one write.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"

namespace norrix::proxy::shadowsocks {

// Appends bytes to a list, filling each buffer it takes before taking the next.
class ChunkOutput {
 public:
  explicit ChunkOutput(buf::MultiBuffer& out) : out_(out) {}
  // Room for up to `want` bytes at the end (at least one byte), now part of the content.
  std::span<uint8_t> Room(int32_t want);
  void Append(std::span<const uint8_t> bytes);

 private:
  buf::MultiBuffer& out_;
  int32_t free_ = 0;
};

// The AEAD of one stream direction, for sealing or for opening.
class ChunkCipher {
 public:
  ChunkCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> subkey, bool seal);
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Seals the concatenation of `parts` under the next nonce and appends ciphertext and tag.
  void Seal(std::span<const std::span<const uint8_t>> parts, ChunkOutput& out);
  // Opens the ciphertext in `parts` (without the tag) with `tag` under the next nonce and appends
  // the plaintext; the AEAD's authentication error when it does not match (the caller then drops
  // what was appended).
  Error Open(std::span<const std::span<const uint8_t>> parts, std::span<const uint8_t> tag,
             ChunkOutput& out);
  // The same for a short field into `out` (ciphertext and out of the same size).
  Error OpenField(std::span<const uint8_t> sealed, std::span<const uint8_t> tag,
                  std::span<uint8_t> out);

 private:
  bool Begin();

  EVP_CIPHER_CTX* ctx_;
  const bool seal_;
  std::array<uint8_t, 12> nonce_{};
  bool first_ = true;
};

// Holds bytes to go out in front of the next write (the IV of a direction), then passes writes
// through to the sink, including writes that never wait.
class PrefixWriter final : public buf::Writer, public buf::ByteWriter {
 public:
  explicit PrefixWriter(std::shared_ptr<buf::ByteWriter> sink);

  void Hold(std::span<const uint8_t> bytes);
  bool Holding() const { return !prefix_.IsEmpty(); }
  // Sends what is held without waiting (a new connection's send buffer takes an IV at once):
  // none when nothing is held any more, "failed to write IV" when it could not all go now.
  Error TryFlush();

  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;

 private:
  void Prepend(buf::MultiBuffer& mb);

  std::shared_ptr<buf::Writer> sink_;
  buf::MultiBuffer prefix_;
};

// Seals what it is given into chunks of up to 0x3FFF bytes; one write, one list downstream.
class AEADWriter final : public buf::Writer {
 public:
  AEADWriter(std::unique_ptr<ChunkCipher> cipher, std::shared_ptr<buf::Writer> writer);

  // An empty list writes nothing (what an earlier write left waiting goes out).
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Seals all of mb; what the sink cannot take now stays here for the next WriteMultiBuffer.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;

 private:
  void SealAll(buf::MultiBuffer& mb);

  std::unique_ptr<ChunkCipher> cipher_;
  std::shared_ptr<buf::Writer> writer_;
  buf::MultiBuffer sealed_;  // sealed, not yet taken by the sink
  std::vector<std::span<const uint8_t>> parts_;
};

// Opens chunks; polled when its source is. With a salt to read first it waits for it and then
// derives the direction's subkey (the response of a server).
class AEADReader final : public buf::Reader, public buf::PollReader {
 public:
  // `subkey` of a salt already read: the cipher now.
  AEADReader(std::unique_ptr<ChunkCipher> cipher, std::shared_ptr<buf::Reader> source);
  // The salt is the first `salt_size` bytes from the source; the subkey comes from `key` and it.
  AEADReader(const EVP_CIPHER* cipher, std::span<const uint8_t> key, int32_t salt_size,
             std::shared_ptr<buf::Reader> source);
  ~AEADReader() override;

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  PollReader* Poller() override { return source_->Poller() != nullptr ? this : nullptr; }
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override { return source_->Poller()->WaitReadable(); }
  void AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) override {
    source_->Poller()->AsyncWaitReadable(ex, cb);
  }

 private:
  // Opens what the held bytes complete; data, an error, or nothing when more bytes are needed.
  std::optional<Result<buf::MultiBuffer>> Decode();
  // What the source's read gave: data held, or the end/error of the stream.
  std::optional<Result<buf::MultiBuffer>> Received(Result<buf::MultiBuffer> read);
  // Copies held bytes from position `from` into out.
  void Peek(int32_t from, std::span<uint8_t> out);
  // The pieces of held bytes [from, from + n).
  void Pieces(int32_t from, int32_t n);
  void Consume(int32_t n);

  std::unique_ptr<ChunkCipher> cipher_;
  std::shared_ptr<buf::Reader> source_;
  const EVP_CIPHER* evp_ = nullptr;  // with a salt still to read
  std::vector<uint8_t> key_;         // with a salt still to read; wiped once used
  int32_t salt_size_ = 0;
  buf::MultiBuffer held_;
  std::vector<std::span<const uint8_t>> parts_;
  int32_t size_ = -1;  // the payload size of a length field already opened
  Error failed_;       // a stream that failed stays failed
};

}  // namespace norrix::proxy::shadowsocks
