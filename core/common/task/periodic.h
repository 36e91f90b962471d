#pragma once
// A job run at once and then again one interval after each run ended, until it fails or is
// closed. Runs of one start never overlap.
//
// The job runs on the given executor (the first run on the caller). It must keep alive what it
// uses (capture a shared_ptr or a weak_ptr), since a run may be under way on another thread
// while the owner closes the Periodic.

#include <chrono>
#include <functional>
#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/task/task.h"

namespace norrix::task {

class Periodic {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // A plain job: it must not block (it runs on an event loop).
  using Job = std::function<Error()>;

  Periodic(Executor ex, Duration interval, Job execute);
  Periodic(Executor ex, Duration interval, Task execute);
  // Closes it.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // For a plain job: when already running, none. Otherwise runs the job once now, on the calling
  // thread; its error stops the Periodic and is returned; on success the next run is armed.
  Error Start();
  // The same for any job, run in the calling coroutine.
  Awaitable<Error> StartAsync();
  // Stops it: the pending run is dropped, a run under way completes but arms no further run.
  // It can be started again. Always none.
  Error Close();

  bool Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norrix::task
