#include "core/common/buf/copy.h"

namespace norrix::buf {
namespace {

// Tags of the two wrappers (their addresses are what counts).
constexpr char kReadSide = 'r';
constexpr char kWriteSide = 'w';

}  // namespace

CopyOption CountSize(SizeCounter* counter) {
  return [counter](CopyHandler& h) {
    h.on_data.push_back([counter](const MultiBuffer& mb) { counter->size += mb.Len(); });
  };
}

namespace {

// The end of the stream, met on either side, is success.
Error Ended(const void* side, const Error& err) {
  Error failure = Error::Wrap(side, err);
  return IsEndOfStream(failure) ? Error() : failure;
}

// The loop itself. A relayed session keeps four of these waiting for as long as it lives, so the
// frame holds only the handler and what one round needs.
Awaitable<Error> CopyLoop(Reader& reader, Writer& writer, CopyHandler handler) {
  for (;;) {
    Result<MultiBuffer> read = co_await reader.ReadMultiBuffer();
    if (!read) co_return Ended(&kReadSide, read.error());
    if (read->IsEmpty()) {
      ReleaseMulti(*read);
      continue;
    }
    for (const auto& cb : handler.on_data) cb(*read);
    Error err = co_await writer.WriteMultiBuffer(std::move(*read));
    if (err) co_return Ended(&kWriteSide, err);
  }
}

}  // namespace

Awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<CopyOption> options) {
  CopyHandler handler;
  for (const CopyOption& opt : options) opt(handler);
  return CopyLoop(reader, writer, std::move(handler));
}

bool IsWriteError(const Error& err) { return err.WrapperKind() == &kWriteSide; }

Awaitable<Error> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds timeout) {
  auto* timed = dynamic_cast<TimeoutReader*>(&reader);
  if (timed == nullptr) co_return NotTimeoutReaderError();
  Result<MultiBuffer> read = co_await timed->ReadMultiBufferTimeout(timeout);
  if (!read) co_return read.error();
  Error err = co_await writer.WriteMultiBuffer(std::move(*read));
  co_return err;
}

}  // namespace norrix::buf
