#pragma once
// The buffer-level stream interfaces: a Reader produces MultiBuffers, a Writer consumes them.
//
// Shape of the calls (every one is a coroutine):
//   Awaitable<Result<MultiBuffer>> Reader::ReadMultiBuffer()
//     Data or an error, never both: a reader that meets an error after some bytes hands out the
//     bytes first and reports the error on the next call. The caller owns the returned list. The
//     end of the stream is EndOfStream() (compare errors::Cause(err) with it, or IsEndOfStream).
//   Awaitable<Error> Writer::WriteMultiBuffer(MultiBuffer mb)
//     Takes the list by value: the writer owns the buffers from the call on, whether the write
//     succeeds or not; it releases whatever it does not pass on.
//
// A Reader and a Writer belong to one task at a time unless a class says otherwise.
// Waits in readers end when their source is closed; whoever owns a session's connections closes
// them when the session is cancelled.

#include <chrono>
#include <optional>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/errors/errors.h"

namespace norrix::buf {

class PollReader;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Awaitable<Result<MultiBuffer>> ReadMultiBuffer() = 0;
  // The same reads split in two (see PollReader), when this reader offers that; none otherwise.
  virtual PollReader* Poller() { return nullptr; }
};

// A reader's reads split into a try that never waits and a wait for the next try to be worth
// making, so that a caller looping over reads (Copy) waits in its own frame: an idle connection
// then keeps no coroutine frame of the reader. One task at a time polls a reader; reads through
// ReadMultiBuffer give the same data and errors.
class PollReader {
 public:
  virtual ~PollReader() = default;
  // What a read would give now: data or an error; std::nullopt when it would have to wait.
  virtual std::optional<Result<MultiBuffer>> TryReadMultiBuffer() = 0;
  // Completes when a try is worth making again, or with the error that ends the reads. Await it
  // only right after a try that gave nothing.
  virtual Awaitable<Error> WaitReadable() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) = 0;
};

// A Reader that can give up after a time. Implement this (not Reader as well) for such readers.
class TimeoutReader : public Reader {
 public:
  // As ReadMultiBuffer, but fails with ReadTimeoutError() when nothing arrived within `timeout`.
  // A timed-out read consumes nothing.
  virtual Awaitable<Result<MultiBuffer>> ReadMultiBufferTimeout(
      std::chrono::nanoseconds timeout) = 0;
};

// The shared read-timeout error ("IO timeout"), compared by identity.
Error ReadTimeoutError();
// The shared error of a timed read asked of a reader that is no TimeoutReader
// ("not a TimeoutReader"), compared by identity.
Error NotTimeoutReaderError();

}  // namespace norrix::buf
