#include "core/common/task/spawn.h"

#include <boost/asio/dispatch.hpp>

namespace norrix::task {

Awaitable<void> EndOnTheSpot() {
  // Runs at once on the coroutine's own executor, and counts as a wait.
  co_await asio::dispatch(asio::use_awaitable);
}

}  // namespace norrix::task
