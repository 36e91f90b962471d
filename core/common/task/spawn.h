#pragma once
// Helpers for coroutines started with co_spawn.

#include "core/common/asio.h"

namespace norrix::task {

// Awaited last by a coroutine started with co_spawn: a run that never had to wait then ends on
// the spot. Without it, the end of such a run (a session whose set-up completed at once and handed
// the session to a relay) goes through the I/O threads' queue once more, since a spawned run that
// never waited always queues its end, to keep its completion handler out of the spawning call.
// Await it only where the completion handler may run inside the spawning call.
Awaitable<void> EndOnTheSpot();

}  // namespace norrix::task
