#pragma once
// Byte streams: the coroutine interfaces of a byte source and a byte sink, the shared end-of-stream
// errors, and the read-full and write-all loops over them.
//
// Sockets, ciphers and framings offer these; the buffer-level Reader and Writer (stream.h) are
// built over them.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <span>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"

namespace norrix::buf {

// The outcome of one byte-level read or write: a count and an error that may be empty. Both can be
// set at once (some bytes, then the stream ended or failed).
struct IoResult {
  size_t n = 0;
  Error err;
};

// A byte source. Read fills a prefix of `dst` and returns the count; at the end of the stream it
// returns 0 and EndOfStream(). A read into an empty span may return 0 and no error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Awaitable<IoResult> Read(std::span<uint8_t> dst) = 0;
};

// A byte sink. Write consumes all of `src` or returns an error (with the count written before it).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Awaitable<IoResult> Write(std::span<const uint8_t> src) = 0;
};

// A byte sink that takes several blocks in one gather write (one system call where it can).
// WriteV writes every byte of every block, in order, or returns an error.
class VectoredWriter {
 public:
  virtual ~VectoredWriter() = default;
  virtual Awaitable<IoResult> WriteV(std::span<const asio::const_buffer> blocks) = 0;
};

// A byte stream that sits directly on a system stream socket (TCP or Unix). Readers use it to
// hold no buffer while a connection is idle (wait first, then take a buffer and read) and to read
// into several buffers with one system call.
class RawSocket {
 public:
  virtual ~RawSocket() = default;
  // None when the socket can be waited on and read directly; otherwise why not (it is closed).
  virtual Error Usable() const = 0;
  // Completes when the socket has data, its end or an error to report; fails when the socket is
  // closed (or was never open).
  virtual Awaitable<Error> WaitReadable() = 0;
  // One non-blocking (vectored) read into the blocks. std::nullopt when nothing is ready yet;
  // otherwise the count, or an error (EndOfStream() at the end of the stream). Never blocks.
  virtual std::optional<IoResult> TryRead(std::span<const asio::mutable_buffer> blocks) = 0;
};

// The end of a stream ("EOF"). One shared value: compare with errors::Cause(err) == EndOfStream().
Error EndOfStream();
// A stream that ended inside a unit that had begun ("unexpected EOF"); shared like EndOfStream.
Error UnexpectedEndOfStream();
// True when the innermost cause of `err` is EndOfStream().
bool IsEndOfStream(const Error& err);

// The Error for an I/O error code: asio's end of file becomes EndOfStream(); anything else an
// error of foreign origin with the code's message.
Error FromIoError(const boost::system::error_code& ec);

// Reads until `dst` is full. An end of stream before the first byte returns EndOfStream(), one
// after some bytes UnexpectedEndOfStream(); any other error is returned as it came. The count is
// what arrived, also on failure.
Awaitable<IoResult> ReadFull(ByteReader& src, std::span<uint8_t> dst);

// Writes repeatedly until every byte is written; the first write error is returned at once.
Awaitable<Error> WriteAllBytes(ByteWriter& dst, std::span<const uint8_t> src);

}  // namespace norrix::buf
