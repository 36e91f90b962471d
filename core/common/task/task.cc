#include "core/common/task/task.h"

#include <mutex>

#include "core/common/signal/notifier.h"

namespace norrix::task {

namespace {

using Plan = std::shared_ptr<const ExecutionContext>;

// What the parallel tasks report to the waiting caller.
struct ParallelState {
  std::mutex mu;
  Error first;  // only the first error offered is held
  size_t completed = 0;
  signal::Notifier changed;

  void Report(Error err) {
    {
      std::lock_guard lock(mu);
      if (err) {
        if (!first) first = std::move(err);
      } else {
        ++completed;
      }
    }
    changed.Signal();
  }
};

Awaitable<Error> RunParallel(Plan plan) {
  // A context that never ends when none was set.
  const session::Context ctx = plan->ctx.value_or(session::Context());
  auto state = std::make_shared<ParallelState>();
  auto ex = co_await asio::this_coro::executor;
  for (const Task& t : plan->tasks) {
    // The lambda itself goes to co_spawn so that the task it holds lives as long as the run.
    asio::co_spawn(
        ex, [t]() -> Awaitable<Error> { co_return co_await t(); },
        [state](std::exception_ptr e, Error err) {
          // A task that throws must still decide, or the caller would wait for ever.
          state->Report(e ? internal::ErrorFromException(e) : std::move(err));
        });
  }
  const size_t n = plan->tasks.size();
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->first) co_return state->first;
      if (state->completed == n) co_return Error();
    }
    Error err = co_await state->changed.Wait({.ctx = &ctx});
    if (err) co_return err;
  }
}

Awaitable<Error> Execute(Plan plan) {
  Error err;
  if (plan->tasks.size() == 1 && !plan->ctx) {
    err = co_await plan->tasks.front()();
  } else if (!plan->tasks.empty()) {
    err = co_await RunParallel(plan);
  }
  if (!err && plan->on_success) err = co_await plan->on_success();
  co_return err;
}

Awaitable<Error> RunInOrder(std::shared_ptr<const std::vector<Task>> tasks) {
  for (const Task& t : *tasks) {
    Error err = co_await t();
    if (err) co_return err;
  }
  co_return Error();
}

Awaitable<Error> RunAllInOrder(std::shared_ptr<const std::vector<Task>> tasks) {
  std::vector<Error> errs;
  for (const Task& t : *tasks) {
    Error err = co_await t();
    if (err) errs.push_back(std::move(err));
  }
  if (errs.empty()) co_return Error();
  co_return MultiError(errs);
}

}  // namespace

namespace internal {

Error ErrorFromException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::Foreign(ex.what());
  } catch (...) {
    return Error::Foreign("unknown exception");
  }
}

}  // namespace internal

Task RunPlan(std::vector<ExecutionOption> options) {
  auto plan = std::make_shared<ExecutionContext>();
  for (const auto& opt : options) opt(*plan);
  return [plan = Plan(std::move(plan))] { return Execute(plan); };
}

ExecutionOption WithContext(session::Context ctx) {
  return [ctx = std::move(ctx)](ExecutionContext& p) { p.ctx = ctx; };
}

ExecutionOption Parallel(std::vector<Task> tasks) {
  return [tasks = std::move(tasks)](ExecutionContext& p) {
    p.tasks.insert(p.tasks.end(), tasks.begin(), tasks.end());
  };
}

namespace {

// One task that runs `tasks` one after another through `run_in_order` (a single task stands as
// it is).
ExecutionOption InOrder(std::vector<Task> tasks, Awaitable<Error> (*run_in_order)(
                                                     std::shared_ptr<const std::vector<Task>>)) {
  return [tasks = std::make_shared<const std::vector<Task>>(std::move(tasks)),
          run_in_order](ExecutionContext& p) {
    if (tasks->empty()) return;
    if (tasks->size() == 1) {
      p.tasks.push_back(tasks->front());
      return;
    }
    p.tasks.push_back([tasks, run_in_order] { return run_in_order(tasks); });
  };
}

}  // namespace

ExecutionOption Sequential(std::vector<Task> tasks) {
  return InOrder(std::move(tasks), &RunInOrder);
}

ExecutionOption SequentialAll(std::vector<Task> tasks) {
  return InOrder(std::move(tasks), &RunAllInOrder);
}

ExecutionOption OnSuccess(Task task) {
  return [task = std::move(task)](ExecutionContext& p) { p.on_success = task; };
}

Error MultiError(const std::vector<Error>& errors) {
  std::vector<Error::Value> values;
  values.reserve(errors.size() * 2 + 1);
  values.emplace_back(std::string("multierr: "));
  for (const Error& e : errors) {
    values.emplace_back(e);
    values.emplace_back(std::string(" | "));
  }
  return Error::FromValues(std::move(values));
}

}  // namespace norrix::task
