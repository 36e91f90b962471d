#include "core/main/distro/all/all.h"

#include <mutex>

namespace norrix::distro {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Components add their Register...() call here, in the documented order.
  });
}

}  // namespace norrix::distro
