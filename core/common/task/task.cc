#include "core/common/task/task.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <mutex>
#include <optional>

#include "core/common/signal/wait.h"

namespace norrix::task {

namespace {

using Plan = std::shared_ptr<const ExecutionContext>;

// What the parallel tasks report to the waiting caller, and the caller's wake-up. Reports and the
// context's end may come from any thread; a wake-up that comes before the caller parks is kept.
// The caller parks in a small asynchronous operation of its own rather than in a general wait:
// a relayed session keeps one such run per proxy waiting for as long as it lives.
struct ParallelState {
  using Handler = asio::any_completion_handler<void()>;

  std::mutex mu;
  Error first;  // only the first error offered is held
  size_t left = 0;
  bool woken = false;
  bool aborted = false;  // the caller's coroutine was cancelled through Asio
  // Constructed in place only: move-assigning this Asio version's type-erased handler recurses.
  std::optional<Handler> parked;
  Executor parked_ex;

  void Report(Error err) {
    {
      std::lock_guard lock(mu);
      if (err && !first) first = std::move(err);
      --left;
    }
    Wake(false);
  }

  void Wake(bool abort) {
    std::optional<Handler> handler;
    Executor ex;
    {
      std::lock_guard lock(mu);
      woken = true;
      aborted = aborted || abort;
      if (!parked) return;
      handler.emplace(std::move(*parked));
      parked.reset();
      ex = std::move(parked_ex);
    }
    Complete(ex, std::move(*handler));
  }

  // Never resumes the caller inside Wake (which may run under a lock or on another thread).
  static void Complete(const Executor& ex, Handler handler) {
    asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

  // Completes at the next wake-up, at once when one came since the last Park.
  Awaitable<void> Park(std::shared_ptr<ParallelState> self) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [self](auto handler) {
          Executor ex = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
          std::unique_lock lock(self->mu);
          if (self->woken) {
            self->woken = false;
            lock.unlock();
            Complete(ex, Handler(std::move(handler)));
            return;
          }
          self->parked.emplace(std::move(handler));
          self->parked_ex = std::move(ex);
          // The type-erased handler has taken over the caller's cancellation slot and offers its
          // own in its place.
          auto slot = self->parked->get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<ParallelState>(self)](asio::cancellation_type) {
              if (auto s = weak.lock()) s->Wake(true);
            });
          }
        },
        asio::use_awaitable);
  }
};

Awaitable<Error> RunParallel(Plan plan) {
  auto state = std::make_shared<ParallelState>();
  state->left = plan->tasks.size();
  auto ex = co_await asio::this_coro::executor;
  for (const Task& t : plan->tasks) {
    // The task object lives in the plan, which the completion handler keeps alive for as long as
    // the task runs (also after the caller has returned), so the awaitable it makes may be
    // spawned directly.
    Awaitable<Error> run;
    try {
      run = t();
    } catch (...) {
      state->Report(internal::ErrorFromException(std::current_exception()));
      continue;
    }
    asio::co_spawn(ex, std::move(run), [state, plan](std::exception_ptr e, Error err) {
      // A task that throws must still decide, or the caller would wait for ever.
      state->Report(e ? internal::ErrorFromException(e) : std::move(err));
    });
  }
  session::CancelRegistration on_cancel;
  if (plan->ctx) on_cancel = plan->ctx->OnCancel([state] { state->Wake(false); });
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->first) co_return state->first;
      if (state->left == 0) co_return Error();
      if (state->aborted) co_return signal::ErrWaitAborted();
      state->woken = false;
    }
    if (plan->ctx && plan->ctx->Done()) co_return plan->ctx->Err();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return signal::ErrWaitAborted();
    co_await state->Park(state);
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
  return [plan = Plan(std::move(plan))]() -> Awaitable<Error> {
    // Without a follow-up the run is the task itself or the parallel run: no frame of its own
    // waits above it (the caller keeps this Task, and so the plan, alive for the run).
    if (!plan->on_success && !plan->tasks.empty()) {
      if (plan->tasks.size() == 1 && !plan->ctx) return plan->tasks.front()();
      return RunParallel(plan);
    }
    return Execute(plan);
  };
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
