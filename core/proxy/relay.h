#pragma once
// One direction of a relayed stream session, as copy hooks: the copy itself, the session's
// activity timer, and the rule both directions share for ending.

#include <atomic>
#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/signal/timer.h"

namespace norrix::proxy {

// Of a relay's two directions only the first to end cleanly sets the timeout for what is left
// (and may half-close its peer): after the second the session ends at once, and closing the
// connection sends the end. A failed direction gives the other its time to finish.
class RelayDirection : public buf::CopyHooks {
 public:
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<signal::ActivityTimer> timer;
  // The time the other direction has once this one has ended.
  signal::ActivityTimer::Duration then_timeout{};

  Awaitable<Error> Run() { return buf::Copy(*reader, *writer, *this); }
  void OnData(const buf::MultiBuffer&) override { timer->Update(); }

  // Makes two directions one relay's.
  static void Pair(RelayDirection& a, RelayDirection& b) {
    a.ended_ = b.ended_ = std::make_shared<std::atomic<int>>(0);
  }

 protected:
  void Failed() { timer->SetTimeout(then_timeout); }
  // Counts a clean end; true (with the timeout for the other direction set) for the first.
  bool EndedFirst() {
    if (ended_->fetch_add(1) != 0) return false;
    timer->SetTimeout(then_timeout);
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> ended_;  // directions that have ended cleanly
};

}  // namespace norrix::proxy
