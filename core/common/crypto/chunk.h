#pragma once
// Chunk framing: a stream of length-prefixed chunks, and the pluggable length field.
//
// Wire form of the chunk stream (numbers big-endian):
//   length L (the size encoder's width; 2 bytes for PlainChunkSizeParser) | L data bytes
// A chunk with L = 0 ends the stream. Writers produce chunks of at most 8192 bytes.
//
// Readers and writers here belong to one task at a time (one direction of one session).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"

namespace norrix::crypto {

// Writes the length field of a chunk.
class ChunkSizeEncoder {
 public:
  virtual ~ChunkSizeEncoder() = default;
  // The field's width in bytes.
  virtual int32_t SizeBytes() const = 0;
  // Encodes `size` into the first SizeBytes() bytes of dst (at least that long) and returns them.
  virtual std::span<uint8_t> Encode(uint16_t size, std::span<uint8_t> dst) = 0;
};

// Reads the length field of a chunk.
class ChunkSizeDecoder {
 public:
  virtual ~ChunkSizeDecoder() = default;
  virtual int32_t SizeBytes() const = 0;
  // `field` holds exactly SizeBytes() bytes.
  virtual Result<uint16_t> Decode(std::span<const uint8_t> field) = 0;
};

// The length as two big-endian bytes.
class PlainChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  int32_t SizeBytes() const override { return 2; }
  std::span<uint8_t> Encode(uint16_t size, std::span<uint8_t> dst) override;
  Result<uint16_t> Decode(std::span<const uint8_t> field) override;
};

// Cuts every list it is given into chunks of at most 8192 bytes and hands all of them downstream
// in one write; an empty list writes the end marker (one chunk of length 0).
class ChunkStreamWriter final : public buf::Writer {
 public:
  ChunkStreamWriter(std::shared_ptr<ChunkSizeEncoder> encoder, std::shared_ptr<buf::Writer> writer)
      : encoder_(std::move(encoder)), writer_(std::move(writer)) {}

  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<ChunkSizeEncoder> encoder_;
  std::shared_ptr<buf::Writer> writer_;
};

// Hands out the data of the chunks, a chunk over one or more reads, and ends the stream at a chunk
// of length 0 or, with a chunk count, after that many chunks (without reading further).
class ChunkStreamReader final : public buf::Reader {
 public:
  // count 0: no limit.
  ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                    std::shared_ptr<buf::BufferedReader> reader, uint32_t max_chunks = 0);

  // Data of the current chunk, or an error: the source's (a stream that ends inside a length field
  // gives buf::UnexpectedEndOfStream()), the decoder's, or buf::EndOfStream() at the end.
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ChunkSizeDecoder> decoder_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::vector<uint8_t> field_;
  int32_t left_ = 0;  // bytes of the current chunk not handed out yet
  uint32_t max_chunks_;
  uint32_t chunks_ = 0;  // chunks begun so far
};

// The source used as it is when it already is a BufferedReader, otherwise a new one over
// buf::NewReader of it.
std::shared_ptr<buf::BufferedReader> AsBufferedReader(std::shared_ptr<buf::ByteReader> source);

// The byte sink is turned into a Writer with buf::NewWriter.
std::shared_ptr<ChunkStreamWriter> NewChunkStreamWriter(std::shared_ptr<ChunkSizeEncoder> encoder,
                                                        std::shared_ptr<buf::ByteWriter> sink);
std::shared_ptr<ChunkStreamReader> NewChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                                                        std::shared_ptr<buf::ByteReader> source);
std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> decoder, std::shared_ptr<buf::ByteReader> source,
    uint32_t count);

}  // namespace norrix::crypto
