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

// One parallel run: what its tasks report, and the caller's wake-up. The caller waits in a small
// asynchronous operation of its own, not in a coroutine frame: a relayed session keeps one such
// run per proxy waiting for as long as it lives. Reports, the context's end and the caller's
// cancellation may come from any thread; whichever decides the run first completes the caller.
struct ParallelRun : std::enable_shared_from_this<ParallelRun> {
  using Handler = asio::any_completion_handler<void(Error)>;

  explicit ParallelRun(Plan p) : plan(std::move(p)), left(plan->tasks.size()) {}

  Plan plan;
  std::mutex mu;
  Error first;  // only the first error offered is held
  size_t left;
  bool aborted = false;    // the caller's coroutine was cancelled through Asio
  bool cancelled = false;  // the plan's context has ended
  // Constructed in place only: move-assigning this Asio version's type-erased handler recurses.
  std::optional<Handler> parked;
  Executor parked_ex;
  session::CancelRegistration on_cancel;

  void Report(Error err) {
    std::unique_lock lock(mu);
    if (err && !first) first = std::move(err);
    --left;
    Decide(lock);
  }

  void Abort() {
    std::unique_lock lock(mu);
    aborted = true;
    Decide(lock);
  }

  void ContextEnded() {
    std::unique_lock lock(mu);
    cancelled = true;
    Decide(lock);
  }

  // Completes the caller once (outside the lock) when something ends the run now.
  void Decide(std::unique_lock<std::mutex>& lock) {
    if (!parked) return;
    const RunEnd why = WhichEnd(first, left, aborted, cancelled);
    if (why == RunEnd::kNone) return;
    Error err = first;
    Handler handler(std::move(*parked));
    parked.reset();
    Executor ex = std::move(parked_ex);
    session::CancelRegistration reg = std::move(on_cancel);
    lock.unlock();
    err = EndResult(why, std::move(err), *plan->ctx);
    // Never resumes the caller here (this may run under another object's lock or on another
    // thread).
    asio::defer(ex, [h = std::move(handler), err = std::move(err)]() mutable {
      std::move(h)(std::move(err));
    });
  }

  // Parks the caller, then starts every task on the caller's executor and watches the context.
  template <typename H>
  void Start(H handler) {
    Executor ex = asio::get_associated_executor(handler);
    {
      std::lock_guard lock(mu);
      parked.emplace(std::move(handler));
      // The work stays counted while the caller is parked, so its io_context does not run out
      // of work while only another thread can complete it.
      parked_ex = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      // The type-erased handler has taken over the caller's cancellation slot and offers its own
      // in its place.
      auto slot = parked->get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
          if (auto self = weak.lock()) self->Abort();
        });
      }
    }
    std::shared_ptr<ParallelRun> self = shared_from_this();
    for (const Task& t : plan->tasks) {
      // The task object lives in the plan, which the completion handler keeps alive for as long
      // as the task runs (also after the caller has gone on), so the awaitable it makes may be
      // spawned directly.
      Awaitable<Error> run;
      try {
        run = t();
      } catch (...) {
        Report(internal::ErrorFromException(std::current_exception()));
        continue;
      }
      asio::co_spawn(ex, std::move(run), [self](std::exception_ptr e, Error err) {
        // A task that throws must still decide, or the caller would wait for ever.
        self->Report(e ? internal::ErrorFromException(e) : std::move(err));
      });
    }
    if (plan->ctx) {
      // Runs at once when the context has already ended.
      session::CancelRegistration reg = plan->ctx->OnCancel([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->ContextEnded();
      });
      std::lock_guard lock(mu);
      // Kept only while the caller waits; once decided, the registration is dropped here.
      if (parked) on_cancel = std::move(reg);
    }
  }
};

// Not a coroutine: the tasks start when the caller awaits the run, and the caller then waits in
// the run's operation alone.
Awaitable<Error> RunParallel(Plan plan) {
  auto run = std::make_shared<ParallelRun>(std::move(plan));
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [run](auto handler) { run->Start(std::move(handler)); }, asio::use_awaitable);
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

RunEnd WhichEnd(const Error& first, size_t left, bool aborted, bool cancelled) {
  if (first) return RunEnd::kError;
  if (left == 0) return RunEnd::kAllDone;
  if (aborted) return RunEnd::kAborted;
  if (cancelled) return RunEnd::kContext;
  return RunEnd::kNone;
}

Error EndResult(RunEnd why, Error first, const session::Context& ctx) {
  if (why == RunEnd::kAborted) return signal::ErrWaitAborted();
  if (why == RunEnd::kContext) return ctx.Err();
  return first;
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
