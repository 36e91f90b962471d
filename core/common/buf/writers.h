#pragma once
// Writers: from MultiBuffers to byte sinks, the buffered writer and the discarding writer.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/common/buf/async_mutex.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"

namespace norrix::buf {

// A Writer over a byte sink: a sink that already is a Writer is returned as it is; a sink on a
// system socket gets a BufferToBytesWriter (gather writes); any other a SequentialWriter.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> sink);

// Writes each list to the sink in one go: one buffer with a plain write, several with one gather
// write when the sink offers VectoredWriter (else buffer after buffer). Plain byte writes pass
// through. The view list is kept between calls.
class BufferToBytesWriter final : public Writer, public ByteWriter {
 public:
  explicit BufferToBytesWriter(std::shared_ptr<ByteWriter> sink);

  // Always releases the list, also on failure. An empty list writes nothing.
  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override { return sink_->Write(src); }
  // Copies the source to its end into this writer; the count and Copy's result.
  Awaitable<std::pair<int64_t, Error>> ReadFrom(ByteReader& src);

 private:
  std::shared_ptr<ByteWriter> sink_;
  std::vector<asio::const_buffer> cache_;
};

// Writes each non-empty buffer in order with WriteAllBytes, stopping at the first error; the list
// is always released. Plain byte writes pass through.
class SequentialWriter final : public Writer, public ByteWriter {
 public:
  explicit SequentialWriter(std::shared_ptr<ByteWriter> sink) : sink_(std::move(sink)) {}

  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override { return sink_->Write(src); }

 private:
  std::shared_ptr<ByteWriter> sink_;
};

// Coalesces small writes (protocol headers and the first payload) into one 2048-byte buffer until
// it is full, flushed, or buffering is switched off. Safe for concurrent writers: every operation
// holds a coroutine lock while it fills or flushes, the flush's write included (the lock is never
// a thread mutex held across a wait).
//
// A failed flush loses the flushed bytes: the buffer was taken out of the writer before the write,
// so nothing is ever written twice.
class BufferedWriter final : public Writer, public ByteWriter {
 public:
  // Buffered from the start.
  explicit BufferedWriter(std::shared_ptr<Writer> writer);

  // Empty bytes return 0 at once. Unbuffered over a writer that is also a byte sink, the bytes go
  // straight to it. Otherwise they are poured into the buffer, which is flushed whenever it is
  // full (and after every piece when unbuffered); a flush error returns the count poured so far.
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Error> WriteByte(uint8_t b);
  // Unbuffered: the list goes to the underlying writer as it is. Buffered: its bytes are poured
  // into the buffer, flushing whenever it is full. Whatever is left of the list is released.
  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  Awaitable<Error> Flush();
  // Switching buffering off flushes at once and returns the flush's error.
  Awaitable<Error> SetBuffered(bool buffered);
  // Switches buffering off, then copies the source to its end into this writer.
  Awaitable<std::pair<int64_t, Error>> ReadFrom(ByteReader& src);
  // Flushes; on success closes the underlying writer when it can be closed.
  Awaitable<Error> Close();

 private:
  // Callers hold mu_.
  Awaitable<Error> FlushLocked();

  AsyncMutex mu_;
  std::shared_ptr<Writer> writer_;
  ByteWriter* byte_sink_;  // writer_ as a byte sink, or nullptr
  Buffer buffer_;
  bool buffered_ = true;
};

std::unique_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer);

// Takes everything and keeps nothing: lists are released, bytes reported written.
class DiscardWriter final : public Writer, public ByteWriter {
 public:
  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override;
  // Reads the source to its end through one reused buffer and returns the count; the end of the
  // stream is success.
  Awaitable<std::pair<int64_t, Error>> ReadFrom(ByteReader& src);
};

// The shared discarding writer.
std::shared_ptr<DiscardWriter> Discard();

}  // namespace norrix::buf
