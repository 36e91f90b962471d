/*
 * Keeps a token count under a mutex; Signal wakes parked waits after unlocking, and each retries
 * through TryTake.
 */
#include "core/common/signal/semaphore/semaphore.h"

namespace norrix::signal::semaphore {

void Instance::Signal() {
  {
    std::lock_guard lock(mu_);
    if (tokens_ >= capacity_) return;
    ++tokens_;
  }
  WakeWaiters();
}

bool Instance::TryTake() {
  std::lock_guard lock(mu_);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace norrix::signal::semaphore
