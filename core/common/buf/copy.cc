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

Awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<CopyOption> options) {
  CopyHandler handler;
  for (const CopyOption& opt : options) opt(handler);
  Error failure;
  while (true) {
    Result<MultiBuffer> read = co_await reader.ReadMultiBuffer();
    if (!read) {
      failure = Error::Wrap(&kReadSide, read.error());
      break;
    }
    MultiBuffer mb = std::move(*read);
    if (mb.IsEmpty()) {
      ReleaseMulti(mb);
      continue;
    }
    for (const auto& cb : handler.on_data) cb(mb);
    Error err = co_await writer.WriteMultiBuffer(std::move(mb));
    if (err) {
      failure = Error::Wrap(&kWriteSide, err);
      break;
    }
  }
  if (IsEndOfStream(failure)) co_return Error();
  co_return failure;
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
