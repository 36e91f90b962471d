#include "core/common/signal/done/done.h"

namespace norrix::signal::done {

Error Instance::Close() {
  // The exchange makes concurrent closes close it once.
  if (!closed_.exchange(true)) WakeWaiters();
  return Error();
}

}  // namespace norrix::signal::done
