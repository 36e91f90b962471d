#pragma once
// Test helper: runs a coroutine on an executor and waits for its result from the test thread.

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "core/common/asio.h"

namespace norrix::task::testing {

// Starts `f` (a function returning an awaitable) on `ex`; returns its future.
template <typename F>
auto Spawn(Executor ex, F f) {
  return asio::co_spawn(std::move(ex), std::move(f), asio::use_future);
}

// Waits for a spawned coroutine; a coroutine that does not end in time stops the test binary
// (each test runs in its own process), naming the hang instead of blocking the suite.
template <typename T>
T Await(std::future<T> fut, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fputs("coroutine did not finish in time\n", stderr);
    std::abort();
  }
  return fut.get();
}

template <typename F>
auto RunSync(Executor ex, F f) {
  return Await(Spawn(std::move(ex), std::move(f)));
}

}  // namespace norrix::task::testing
