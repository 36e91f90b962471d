/*
 * Provides the shared end-of-stream errors and the loops that turn partial reads and writes into
 * complete ones. Both loops advance through the span by the count of each call and give up on a
 * peer that makes no progress.
 */
#include "core/common/buf/io.h"

#include <boost/asio/error.hpp>

#include "core/common/buf/internal.h"

namespace norrix::buf {

Error EndOfStream() {
  // Created once and never freed, so it stays valid even while other statics are destroyed at
  // exit.
  static const Error* err = new Error(Error::Foreign("EOF"));
  return *err;
}

Error UnexpectedEndOfStream() {
  static const Error* err = new Error(Error::Foreign("unexpected EOF"));
  return *err;
}

bool IsEndOfStream(const Error& err) { return err && errors::Cause(err) == EndOfStream(); }

Error FromIoError(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return EndOfStream();
  return errors::FromCode(static_cast<std::error_code>(ec));
}

Awaitable<IoResult> ReadFull(ByteReader& src, std::span<uint8_t> dst) {
  size_t got = 0;
  int empty_reads = 0;
  while (got < dst.size()) {
    IoResult r = co_await src.Read(dst.subspan(got));
    got += r.n;
    if (got == dst.size()) break;  // full: an error that came with the last bytes is dropped
    if (r.err) {
      // If 4 of 10 bytes arrived before the end, the result is 4 with the unexpected end; with
      // none, the plain end is kept.
      if (r.err == EndOfStream() && got > 0) co_return IoResult{got, UnexpectedEndOfStream()};
      co_return IoResult{got, r.err};
    }
    // A source that keeps returning nothing would otherwise keep this loop spinning.
    empty_reads = r.n == 0 ? empty_reads + 1 : 0;
    if (empty_reads >= kMaxEmptyReads) co_return IoResult{got, TooManyEmptyReads()};
  }
  co_return IoResult{got, {}};
}

Awaitable<Error> WriteAllBytes(ByteWriter& dst, std::span<const uint8_t> src) {
  size_t done = 0;
  while (done < src.size()) {
    IoResult r = co_await dst.Write(src.subspan(done));
    if (r.err) co_return r.err;
    // Without this, a sink that accepts nothing and reports no error would loop forever.
    if (r.n == 0) co_return newError("short write");
    done += r.n;
  }
  co_return Error();
}

}  // namespace norrix::buf
