/*
 * Passes stream bytes through a StreamCipher, whose key-stream position carries over between
 * calls, so bytes must be ciphered once and in stream order. The readers call their source first
 * and then XOR what arrived; the writer XORs first and then hands the result to its sink.
 */
#include "core/common/crypto/cryption.h"

#include "core/common/buf/writers.h"

namespace norrix::crypto {

Awaitable<buf::IoResult> CryptionReader::Read(std::span<uint8_t> dst) {
  buf::IoResult r = co_await reader_->Read(dst);
  // The count alone decides, whatever r.err holds: deciphering exactly r.n bytes keeps the key
  // stream in step with the source.
  if (r.n > 0) {
    std::span<uint8_t> got = dst.first(r.n);
    stream_->XORKeyStream(got, got);
  }
  co_return r;
}

Result<buf::MultiBuffer> CryptionBufferReader::Decipher(Result<buf::MultiBuffer> read) {
  if (read) {
    for (buf::Buffer& b : *read) {
      std::span<uint8_t> bytes = b.Bytes();
      stream_->XORKeyStream(bytes, bytes);
    }
  }
  return read;
}

Awaitable<Result<buf::MultiBuffer>> CryptionBufferReader::ReadMultiBuffer() {
  co_return Decipher(co_await reader_->ReadMultiBuffer());
}

std::optional<Result<buf::MultiBuffer>> CryptionBufferReader::TryReadMultiBuffer() {
  std::optional<Result<buf::MultiBuffer>> read = reader_->Poller()->TryReadMultiBuffer();
  if (!read) return std::nullopt;
  return Decipher(std::move(*read));
}

CryptionWriter::CryptionWriter(std::shared_ptr<StreamCipher> stream,
                               std::shared_ptr<buf::ByteWriter> writer)
    : stream_(std::move(stream)),
      writer_(std::move(writer)),
      buf_writer_(buf::NewWriter(writer_)) {}

Awaitable<buf::IoResult> CryptionWriter::Write(std::span<const uint8_t> src) {
  scratch_.resize(src.size());
  stream_->XORKeyStream(scratch_, src);
  Error err = co_await buf::WriteAllBytes(*writer_, scratch_);
  // The key stream has already moved on by src.size() bytes, so writing the same bytes again would
  // encipher them differently.
  if (err) co_return buf::IoResult{0, err};
  co_return buf::IoResult{src.size(), {}};
}

Awaitable<Error> CryptionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (buf::Buffer& b : mb) {
    std::span<uint8_t> bytes = b.Bytes();
    stream_->XORKeyStream(bytes, bytes);
  }
  co_return co_await buf_writer_->WriteMultiBuffer(std::move(mb));
}

}  // namespace norrix::crypto
