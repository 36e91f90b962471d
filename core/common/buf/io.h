#pragma once
// Byte streams: the coroutine interfaces of a byte source and a byte sink, the shared end-of-stream
// errors, and the read-full and write-all loops over them.
//
// Sockets, ciphers and framings offer these; the buffer-level Reader and Writer (stream.h) are
// built over them.

#include <boost/system/error_code.hpp>
#include <cstddef>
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
