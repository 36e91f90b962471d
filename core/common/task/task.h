#pragma once
// Task composition: run operations in parallel or in sequence under a session context, with a
// follow-up on success.
//
// A Task is a coroutine factory: each call starts one run and returns its awaitable. A Task may
// be a capturing lambda (also a coroutine lambda): whoever runs it keeps the Task object alive
// until that run has ended, and Run does so for every task it starts.
//
//   co_await task::Run(task::WithContext(ctx), task::Parallel({uplink, downlink}))();

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/asio.h"
#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::task {

using Task = std::function<Awaitable<Error>()>;

// The execution plan that options adjust.
struct ExecutionContext {
  std::optional<session::Context> ctx;  // none when not set
  std::vector<Task> tasks;
  Task on_success;  // empty when not set
};

using ExecutionOption = std::function<void(ExecutionContext&)>;

// A task that executes the plan made from the options (applied in order) each time it is called:
// no task gives none; one task without a context runs in the calling coroutine; otherwise every
// task runs in a coroutine of its own on the caller's executor, and the first error, the end of
// the context (its error), or the completion of all tasks decides. Tasks still running then are
// not stopped; they end through the same context. On none the follow-up, if set, runs in the
// calling coroutine and gives the result.
Task RunPlan(std::vector<ExecutionOption> options);

template <typename... Options>
  requires(std::convertible_to<Options, ExecutionOption> && ...)
Task Run(Options&&... options) {
  std::vector<ExecutionOption> list;
  list.reserve(sizeof...(Options));
  (list.emplace_back(std::forward<Options>(options)), ...);
  return RunPlan(std::move(list));
}

ExecutionOption WithContext(session::Context ctx);
// Adds every task to the plan.
ExecutionOption Parallel(std::vector<Task> tasks);
// Adds one task that runs the tasks in order and returns the first error, not running the rest.
ExecutionOption Sequential(std::vector<Task> tasks);
// Adds one task that runs all the tasks in order: none when none failed, else a multi-error of
// every error in order (a single task's error comes back unchanged).
ExecutionOption SequentialAll(std::vector<Task> tasks);
ExecutionOption OnSuccess(Task task);

// Run with Sequential({task}) before the options.
template <typename... Options>
  requires(std::convertible_to<Options, ExecutionOption> && ...)
Task Single(Task task, Options&&... options) {
  return Run(Sequential({std::move(task)}), std::forward<Options>(options)...);
}

// An error listing several: "multierr: " then each error's text followed by " | ".
Error MultiError(const std::vector<Error>& errors);

// What ends tasks run side by side, in the order of precedence: the first error, the end of every
// task, the caller's cancellation through Asio, the end of the context.
enum class RunEnd : uint8_t { kNone, kError, kAllDone, kAborted, kContext };
RunEnd WhichEnd(const Error& first, size_t left, bool aborted, bool cancelled);
// The result of such a run that `why` ended: the first error, none, the aborted wait's error or the
// context's error.
Error EndResult(RunEnd why, Error first, const session::Context& ctx);

namespace internal {

// The error for a task that threw (tasks should not; a throw must still end the run).
Error ErrorFromException(const std::exception_ptr& e);

template <typename P>
Awaitable<Error> CloseObject(P object) {
  if constexpr (requires {
                  { (*object).Close() } -> std::same_as<Awaitable<Error>>;
                }) {
    co_return co_await (*object).Close();
  } else {
    co_return common::Close(object);
  }
}

}  // namespace internal

// A task that closes the object (a pointer or a shared_ptr to it) with common::Close and returns
// the result: none for an object that is not Closable. An object whose Close is a coroutine is
// closed by awaiting it. The object must outlive the task when passed by raw pointer.
template <typename P>
Task Close(P object) {
  return [object = std::move(object)] { return internal::CloseObject(object); };
}

}  // namespace norrix::task
