#pragma once
// A one-slot wake-up signal: signals sent while nobody waits merge into one wake-up.

#include <atomic>

#include "core/common/signal/wait.h"

namespace norrix::signal {

class Notifier final : public Waitable {
 public:
  Notifier() = default;

  // Fills the slot if it is empty and wakes a waiter. Never blocks; costs one atomic exchange
  // when the slot is already full.
  void Signal();

  // Waits until the slot is filled and empties it. None on a wake-up; see WaitOptions for the
  // other ends.
  Awaitable<Error> Wait(WaitOptions opts = {}) { return WaitFor(*this, opts); }

  // Empties a filled slot; true when it was filled.
  bool TryTake() override;

 private:
  std::atomic<bool> filled_{false};
};

}  // namespace norrix::signal
