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

// What a wait for readability started without a coroutine (PollReader::AsyncWaitReadable) calls,
// once.
class ReadableCallback {
 public:
  virtual void OnReadable(Error err) = 0;

 protected:
  ~ReadableCallback() = default;
};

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
  // WaitReadable without a coroutine of the caller's: calls cb.OnReadable once, through `ex`,
  // with what WaitReadable would give. `cb` must stay alive until then. By default the wait runs
  // in a coroutine of its own; readers that can wait in a plain operation do so.
  virtual void AsyncWaitReadable(const Executor& ex, ReadableCallback& cb);
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) = 0;
  // A write that never waits: the outcome of the whole write when the writer could take all of
  // `mb` at once (mb is then the writer's, as with WriteMultiBuffer); std::nullopt when the rest
  // would have to wait, and `mb` then holds what is still to be written with WriteMultiBuffer.
  // By default every write goes through WriteMultiBuffer.
  virtual std::optional<Error> TryWriteMultiBuffer(MultiBuffer& mb) {
    (void)mb;
    return std::nullopt;
  }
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
