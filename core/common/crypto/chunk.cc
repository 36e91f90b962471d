/*
 * Frames a byte stream as length-prefixed chunks and takes such a stream apart again. The writer
 * cuts a list into pieces, puts an encoded length before each and passes the lot on in a single
 * write. The reader works the other way round: it decodes a length, then hands out that many bytes
 * over as many calls as the source needs, keeping the remainder between calls. The length format
 * sits behind the encoder and decoder objects, so both loops work with any field width.
 */
#include "core/common/crypto/chunk.h"

#include "core/common/buf/writers.h"

namespace norrix::crypto {

namespace {
// The largest data part of one written chunk.
constexpr int32_t kMaxChunkData = 8192;
}  // namespace

// Needs at least two bytes in dst. The high byte goes first: 8192 (0x2000) becomes 0x20, 0x00.
std::span<uint8_t> PlainChunkSizeParser::Encode(uint16_t size, std::span<uint8_t> dst) {
  dst[0] = static_cast<uint8_t>(size >> 8);
  dst[1] = static_cast<uint8_t>(size);
  return dst.first(2);
}

Result<uint16_t> PlainChunkSizeParser::Decode(std::span<const uint8_t> field) {
  return static_cast<uint16_t>((field[0] << 8) | field[1]);
}

Awaitable<Error> ChunkStreamWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const int32_t len = mb.Len();
  buf::MultiBuffer out;
  out.reserve(static_cast<size_t>(len / buf::kSize + len / kMaxChunkData + 2));
  // At least one chunk: an empty list becomes the end marker.
  do {
    // Takes at most 8192 bytes off the front of mb, so 20000 bytes give pieces of 8192, 8192 and
    // 3616. The cap also keeps the length within the 16-bit cast below.
    buf::MultiBuffer piece = buf::SplitSize(mb, kMaxChunkData);
    buf::Buffer field = buf::New();
    encoder_->Encode(static_cast<uint16_t>(piece.Len()), field.Extend(encoder_->SizeBytes()));
    out.push_back(std::move(field));
    buf::MergeMulti(out, piece);
  } while (!mb.IsEmpty());
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

// field_ is sized through the member decoder_, because the parameter has been moved from by then;
// decoder_ must therefore stay declared before field_.
ChunkStreamReader::ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                                     std::shared_ptr<buf::BufferedReader> reader,
                                     uint32_t max_chunks)
    : decoder_(std::move(decoder)),
      reader_(std::move(reader)),
      field_(static_cast<size_t>(decoder_->SizeBytes())),
      max_chunks_(max_chunks) {}

Awaitable<Result<buf::MultiBuffer>> ChunkStreamReader::ReadMultiBuffer() {
  if (left_ == 0) {
    ++chunks_;
    // With a limit of 2, the third chunk start ends the stream before its length field is read.
    if (max_chunks_ != 0 && chunks_ > max_chunks_) co_return std::unexpected(buf::EndOfStream());
    buf::IoResult r = co_await buf::ReadFull(*reader_, field_);
    if (r.err) co_return std::unexpected(r.err);
    Result<uint16_t> size = decoder_->Decode(field_);
    if (!size) co_return std::unexpected(size.error());
    if (*size == 0) co_return std::unexpected(buf::EndOfStream());
    left_ = *size;
  }
  // Asking for no more than left_ keeps the read out of the next length field. If 2000 of 5000
  // bytes arrive, left_ becomes 3000 and the next call skips the header step.
  Result<buf::MultiBuffer> got = co_await reader_->ReadAtMost(left_);
  if (!got) co_return std::unexpected(got.error());
  left_ -= got->Len();
  co_return std::move(*got);
}

std::shared_ptr<buf::BufferedReader> AsBufferedReader(std::shared_ptr<buf::ByteReader> source) {
  if (auto b = std::dynamic_pointer_cast<buf::BufferedReader>(source)) return b;
  return std::make_shared<buf::BufferedReader>(buf::NewReader(std::move(source)));
}

std::shared_ptr<ChunkStreamWriter> NewChunkStreamWriter(std::shared_ptr<ChunkSizeEncoder> encoder,
                                                        std::shared_ptr<buf::ByteWriter> sink) {
  return std::make_shared<ChunkStreamWriter>(std::move(encoder), buf::NewWriter(std::move(sink)));
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                                                        std::shared_ptr<buf::ByteReader> source) {
  return NewChunkStreamReaderWithChunkCount(std::move(decoder), std::move(source), 0);
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> decoder, std::shared_ptr<buf::ByteReader> source,
    uint32_t count) {
  return std::make_shared<ChunkStreamReader>(std::move(decoder),
                                             AsBufferedReader(std::move(source)), count);
}

}  // namespace norrix::crypto
