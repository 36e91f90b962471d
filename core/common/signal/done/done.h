#pragma once
// The done marker: open until closed, then ready for every waiter for ever.

#include <atomic>

#include "core/common/signal/wait.h"

namespace norrix::signal::done {

class Instance final : public Waitable {
 public:
  Instance() = default;

  // Closes the marker and wakes every waiter; a second call changes nothing. Always none.
  Error Close();
  // Whether it has been closed, without waiting.
  bool Done() const { return closed_.load(); }
  // Waits until the marker is closed (at once when it already is).
  Awaitable<Error> Wait(WaitOptions opts = {}) { return WaitFor(*this, opts); }

  // Closed; takes nothing, so every waiter sees it.
  bool TryTake() override { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace norrix::signal::done
