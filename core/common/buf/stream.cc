#include "core/common/buf/stream.h"

#include "core/common/buf/internal.h"

namespace norrix::buf {

Error ReadTimeoutError() {
  static const Error* err = new Error(newError("IO timeout"));
  return *err;
}

Error NotTimeoutReaderError() {
  static const Error* err = new Error(newError("not a TimeoutReader"));
  return *err;
}

}  // namespace norrix::buf
