/*
 * Supplies the parts of a connection that transports can share: two error values, and buffer-model
 * calls built on the byte-level Read and Write.
 */
#include "core/transport/internet/connection.h"

#include <utility>

namespace norrix::transport::internet {

Error TimeoutError() {
  // Allocated once and never destroyed, so comparisons by identity hold even while the process
  // exits.
  static const Error* err = new Error(Error::Foreign("i/o timeout"));
  return *err;
}

Error ClosedError() {
  static const Error* err = new Error(Error::Foreign("use of closed network connection"));
  return *err;
}

Awaitable<Result<buf::MultiBuffer>> Connection::ReadMultiBuffer() {
  buf::Buffer b = buf::New();
  buf::IoResult r = co_await b.ReadFrom(*this);
  if (r.n > 0) co_return buf::MultiBuffer(std::move(b));  // an error comes again on the next call
  if (r.err) co_return std::unexpected(r.err);
  // Zero bytes without an error count as success with nothing in it.
  co_return buf::MultiBuffer();
}

Awaitable<Error> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (buf::Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    Error err = co_await buf::WriteAllBytes(*this, b.Bytes());
    // Stops at the first failure; earlier buffers are already written.
    if (err) co_return err;
  }
  co_return Error();
}

Error Connection::CloseWrite() { return newError("half-close not supported"); }

Error Connection::SetDeadline(TimePoint t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

}  // namespace norrix::transport::internet
