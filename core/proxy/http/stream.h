#pragma once
// HTTP messages on a stream: heads read whole, bodies copied a piece at a time in their framing.

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/asio.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/signal/timer.h"
#include "core/proxy/http/protocol.h"

namespace norrix::proxy::http {

// Reads HTTP messages from a stream one part at a time: a head, then the body in pieces. Bytes
// that arrive behind a part are held for the next one (a client may send its next request, or
// the start of a tunnel, before it has an answer).
class MessageReader {
 public:
  explicit MessageReader(std::shared_ptr<buf::Reader> source);

  // The bytes of one head, up to and including the empty line that ends it; or, when `limit`
  // bytes have come without such a line, those bytes (which the head's parser refuses). The end
  // of the stream before the first byte is EndOfStream(), inside the head UnexpectedEndOfStream().
  Awaitable<Result<std::string>> ReadHead(size_t limit);
  // At most n bytes (n > 0): held bytes first, else one read of the source.
  Awaitable<Result<buf::MultiBuffer>> ReadAtMost(uint64_t n);
  // Everything held, else one read of the source.
  Awaitable<Result<buf::MultiBuffer>> ReadSome();
  // Gives back bytes read with ReadSome but not used, for the next read.
  void PutBack(buf::MultiBuffer mb);
  // The stream from here on, as a reader: the held bytes, then the source.
  std::shared_ptr<buf::BufferedReader> Rest() const { return reader_; }

 private:
  std::shared_ptr<buf::Reader> source_;
  std::shared_ptr<buf::BufferedReader> reader_;
};

// Copies one body of the given framing from `from` to `to`, marking `activity` for every piece.
// A chunked body goes out chunked again (extensions and trailer fields dropped); a body to the end
// of the stream ends with the stream. The stream ending inside a body is UnexpectedEndOfStream().
Awaitable<Error> CopyBody(MessageReader& from, buf::Writer& to, Framing framing, uint64_t length,
                          signal::ActivityUpdater& activity);

}  // namespace norrix::proxy::http
