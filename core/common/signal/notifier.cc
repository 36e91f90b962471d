/*
 * Keeps one flag; only the signal that fills it wakes waiters.
 */
#include "core/common/signal/notifier.h"

namespace norrix::signal {

void Notifier::Signal() {
  if (filled_.exchange(true)) return;
  WakeWaiters();
}

// The exchange lets just one of several racing takers win.
bool Notifier::TryTake() { return filled_.load() && filled_.exchange(false); }

}  // namespace norrix::signal
