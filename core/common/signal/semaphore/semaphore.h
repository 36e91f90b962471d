#pragma once
// A counting semaphore: a store of tokens with room for n, made full.

#include <memory>
#include <mutex>

#include "core/common/signal/wait.h"

namespace norrix::signal::semaphore {

class Instance final : public Waitable {
 public:
  // A store with room for n tokens, holding n.
  explicit Instance(int n) : capacity_(n), tokens_(n) {}

  // Waits until a token is there and takes it.
  Awaitable<Error> Wait(WaitOptions opts = {}) { return WaitFor(*this, opts); }
  // Puts one token back and wakes a waiter. Never waits: a token is only put back after it was
  // taken, so the store has room; a surplus token (more Signal than Wait) is dropped.
  void Signal();

  // Takes a token when one is there.
  bool TryTake() override;

 private:
  std::mutex mu_;
  const int capacity_;
  int tokens_;
};

// New of the common vocabulary.
inline std::unique_ptr<Instance> New(int n) { return std::make_unique<Instance>(n); }

}  // namespace norrix::signal::semaphore
