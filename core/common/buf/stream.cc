#include "core/common/buf/stream.h"

#include <exception>
#include <utility>

#include "core/common/buf/internal.h"

namespace norrix::buf {

void PollReader::AsyncWaitReadable(const Executor& ex, ReadableCallback& cb) {
  asio::co_spawn(ex, WaitReadable(), [&cb](const std::exception_ptr& e, Error err) {
    // Waits never throw; should one, the reads end with an error rather than never.
    if (e) err = Error::Foreign("unknown exception");
    cb.OnReadable(std::move(err));
  });
}

Error ReadTimeoutError() {
  static const Error* err = new Error(newError("IO timeout"));
  return *err;
}

Error NotTimeoutReaderError() {
  static const Error* err = new Error(newError("not a TimeoutReader"));
  return *err;
}

}  // namespace norrix::buf
