/*
 * Makes the closed-socket error once, never destroyed, and returns it by value.
 */
#include "core/common/buf/socket.h"

#include "core/common/buf/internal.h"

namespace norrix::buf {

Error ClosedSocketError() {
  static const Error* err = new Error(newError("use of closed network connection"));
  return *err;
}

}  // namespace norrix::buf
