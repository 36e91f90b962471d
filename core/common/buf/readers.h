#pragma once
// Readers: from byte sources to MultiBuffers, and the buffered reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"

namespace norrix::buf {

// The value of the environment flag norrix.buf.readv, looked up under that name and then under
// NORRIX_BUF_READV; "NOT_DEFINED_AT_ALL" when neither is set. Reads the environment on each call.
std::string ReadVFlagValue();
// Whether a value of the flag leaves vectored socket reads on: every value but "disable" does
// (unset, "auto" and "enable" included). One read call then fills several buffers, which a relay
// needs to keep up with the network; "disable" keeps one buffer per read call.
bool ReadVOn(std::string_view flag_value);
// ReadVOn of the flag's value, read once.
bool ReadVEnabled();

// A Reader over a byte source:
//  - a source that already is a Reader is returned as it is;
//  - with vectored reads on (the default) and a source that sits on a usable socket, a
//    ReadVReader (a socket
//    that cannot be used is logged as "failed to get sysconn" and falls through);
//  - otherwise a SingleReader.
std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> source);
// The same with vectored reads switched explicitly (tests, benchmarks).
std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> source, bool readv);

// Reads one buffer per call. Over a socket it waits for data before it takes the buffer, so an
// idle connection holds none. Plain byte reads pass through to the source.
class SingleReader final : public Reader, public ByteReader {
 public:
  explicit SingleReader(std::shared_ptr<ByteReader> source);

  // One non-empty buffer, or an error. A source that returns nothing and no error 64 times in a
  // row fails with "Reader returns too many empty payloads.". An error that came with data is
  // reported by the next call.
  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<IoResult> Read(std::span<uint8_t> dst) override { return source_->Read(dst); }

 private:
  std::shared_ptr<ByteReader> source_;
  RawSocket* raw_;
  Error pending_;
};

// Reads a socket into a batch of buffers with one vectored system call, sizing the next batch
// from how much the last one used: 1, then 4, 16, 32 buffers while reads fill every buffer, and
// down to what was used when they do not. At 1 it reads one buffer like SingleReader.
class ReadVReader final : public Reader, public ByteReader {
 public:
  // `raw` is the socket of `source` (the same object seen through RawSocket).
  ReadVReader(std::shared_ptr<ByteReader> source, RawSocket* raw);

  // Buffers with data (the last may be partly filled), or an error: the socket's error, or
  // EndOfStream() at its end. Nothing ready is never an error: the reader waits for the socket,
  // holding no buffer while it waits.
  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<IoResult> Read(std::span<uint8_t> dst) override { return source_->Read(dst); }

  // The number of buffers the next read will use (1 to 32).
  uint32_t Current() const { return current_; }

 private:
  // One non-blocking vectored read of `current_` buffers; nothing when no data is ready (the
  // buffers are back in the pool then). A plain function, so that a waiting read's coroutine frame
  // holds none of its state.
  std::optional<Result<MultiBuffer>> TryReadBatch();

  std::shared_ptr<ByteReader> source_;
  RawSocket* raw_;
  std::vector<asio::mutable_buffer> iovecs_;
  uint32_t current_ = 1;
  Error pending_;
};

// A Reader that holds data read but not yet handed out, and serves byte reads from it.
class BufferedReader final : public Reader,
                             public PollReader,
                             public ByteReader,
                             public common::Closable {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> reader, MultiBuffer held = {});

  // The held data when there is any (all of it), else the underlying reader's result.
  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  // Polled reads when the underlying reader offers them: the held data first, then its tries.
  PollReader* Poller() override { return reader_->Poller() != nullptr ? this : nullptr; }
  std::optional<Result<MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override { return reader_->Poller()->WaitReadable(); }
  void AsyncWaitReadable(const Executor& ex, ReadableCallback& cb) override {
    reader_->Poller()->AsyncWaitReadable(ex, cb);
  }
  // At most `size` bytes (SplitSize of the held data, reading once when nothing is held): never
  // more, but possibly fewer, also when more is held.
  Awaitable<Result<MultiBuffer>> ReadAtMost(int32_t size);
  // Fills a prefix of dst from the held data, or from one read of the underlying reader (keeping
  // what did not fit). Errors come only from that read.
  Awaitable<IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<Result<uint8_t>> ReadByte();
  // The number of bytes held.
  int32_t BufferedBytes() const { return held_.Len(); }
  // The held data, for a caller that decodes it in place without a wait; what it has used it
  // consumes with Skip.
  const MultiBuffer& Held() const { return held_; }
  // Consumes the first n held bytes (all of them when fewer are held); drained buffers are
  // released.
  void Skip(int32_t n);
  // Writes the held data, then copies the underlying reader to the sink until it ends. Returns the
  // count written; the end of the stream counts as success.
  Awaitable<std::pair<int64_t, Error>> WriteTo(ByteWriter& sink);
  // Releases the held data, then closes the underlying reader when it can be closed.
  Error Close() override;

  Reader& underlying() { return *reader_; }

 private:
  std::shared_ptr<Reader> reader_;
  MultiBuffer held_;
};

}  // namespace norrix::buf
