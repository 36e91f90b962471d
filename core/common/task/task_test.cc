/*
 * Runs composed tasks on a pool of event loops and checks which outcome ends a run: an error,
 * completion, cancellation of the caller or the end of the context. Tests build a plan from
 * options and mostly pass it to the fixture's Exec, which blocks the test thread until the result
 * is there. Those that must act during a run spawn it, cancel it from outside and then await the
 * future. Tasks meant never to end by themselves wait on the fixture's release_, which is closed
 * at teardown.
 */
#include "core/common/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/signal/done/done.h"
#include "core/common/signal/notifier.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::task {
namespace {

using testing::Await;
using testing::RunSync;
using testing::Spawn;
using namespace std::chrono_literals;

// The error and name are copied into the task, but calls is a bare pointer: the vector must
// outlive the run. It is filled without a lock, so tasks sharing one vector must not run side by
// side.
Task Returns(Error err, std::vector<std::string>* calls = nullptr, std::string name = "") {
  return [err, calls, name]() -> Awaitable<Error> {
    if (calls != nullptr) calls->push_back(name);
    co_return err;
  };
}

// A task that ends only when `release` is closed.
Task Blocks(signal::done::Instance* release) {
  return [release]() -> Awaitable<Error> { co_return co_await release->Wait(); };
}

class TaskTest : public ::testing::Test {
 protected:
  TaskTest() : pool_(2) { pool_.Start(); }
  ~TaskTest() override {
    // Comes before Stop, while the loops can still resume the waiting tasks.
    release_.Close();  // ends the tasks left running
    pool_.Stop();
  }
  // The lambda holds its own copy of the task, which co_spawn keeps until the coroutine ends, as a
  // Task must outlive its run. Since this blocks, tasks may capture the test's locals by
  // reference.
  Error Exec(Task t) {
    return RunSync(pool_.Next(), [t]() -> Awaitable<Error> { co_return co_await t(); });
  }
  // Outlives the pool: coroutines still waiting on it when the pool goes unregister from it.
  signal::done::Instance release_;
  Loops pool_;
};

TEST_F(TaskTest, RunWithoutTasksSucceeds) { EXPECT_FALSE(Exec(task::Run())); }

TEST_F(TaskTest, OneTaskWithoutContextRunsInTheCallingCoroutine) {
  Error fail = errors::New("x");
  int calls = 0;
  Task run = task::Run(Parallel({[&]() -> Awaitable<Error> {
    ++calls;
    co_return fail;
  }}));
  EXPECT_EQ(Exec(run), fail);
  EXPECT_EQ(Exec(run), fail);  // each call executes the plan again
  EXPECT_EQ(calls, 2);

  // Cancelling the caller reaches the task's wait: it was not spawned apart.
  signal::Notifier never;
  auto strand = pool_.Next();
  asio::cancellation_signal cancel;
  auto running = asio::co_spawn(
      strand, [t = task::Run(Parallel({[&]() { return never.Wait(); }}))]() { return t(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // A cancellation signal is not thread-safe, so it is emitted on the coroutine's own executor.
  // The type matters too: a coroutine started by co_spawn reacts by default to terminal
  // cancellation only.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(Await(std::move(running)), signal::ErrWaitAborted());
}

TEST_F(TaskTest, ParallelDecidesByFirstErrorContextOrCompletion) {
  // Cancelled before the run, so the callback fires while the run is being registered, after its
  // task was spawned. With no error and one task left, WhichEnd gets as far as the context.
  session::Context cancelled = session::Context().WithCancel();
  cancelled.Cancel(errors::New("stop"));
  // When this is reported, left drops from 2 to 1; the error decides although the other task is
  // still waiting.
  Error fail = errors::New("fail");

  // An already-ended context and a task that never ends: the context's error.
  EXPECT_EQ(Exec(task::Run(WithContext(cancelled), Parallel({Blocks(&release_)}))),
            cancelled.Err());
  // A failing and a never-ending task, no context: the failure.
  EXPECT_EQ(Exec(task::Run(Parallel({Blocks(&release_), Returns(fail)}))), fail);

  // Both tasks must run at once: each waits for the other's signal.
  signal::Notifier a_ran;
  signal::Notifier b_ran;
  Task a = [&]() -> Awaitable<Error> {
    a_ran.Signal();
    co_return co_await b_ran.Wait();
  };
  Task b = [&]() -> Awaitable<Error> {
    b_ran.Signal();
    co_return co_await a_ran.Wait();
  };
  // Run one after the other, the first task would wait for ever and Await would abort the test
  // binary.
  EXPECT_FALSE(Exec(task::Run(Parallel({a, b}))));
}

// With two tasks the caller is parked in the parallel run, so the cancellation reaches Abort and
// not the tasks. They keep waiting after the caller has its result, until release_ is closed.
TEST_F(TaskTest, CancellingTheCallerEndsAParallelRun) {
  auto strand = pool_.Next();
  asio::cancellation_signal cancel;
  auto running = asio::co_spawn(
      strand, [t = task::Run(Parallel({Blocks(&release_), Blocks(&release_)}))]() { return t(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Shows that the run does not end by itself, and gives it time to park before the cancellation.
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(Await(std::move(running)), signal::ErrWaitAborted());
}

TEST_F(TaskTest, ContextEndingDuringTheRunDecides) {
  session::Context ctx = session::Context().WithCancel();
  auto running =
      Spawn(pool_.Next(),
            [t = task::Run(WithContext(ctx), Parallel({Blocks(&release_), Blocks(&release_)}))]() {
              return t();
            });
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout);
  // Called on the test thread; the run takes this in under its mutex and defers the result to the
  // caller's executor.
  ctx.Cancel();
  EXPECT_EQ(Await(std::move(running)), session::CanceledError());
}

TEST_F(TaskTest, SequentialStopsAtTheFirstError) {
  Error fail = errors::New("second");
  std::vector<std::string> calls;
  EXPECT_EQ(Exec(task::Run(Sequential(
                {Returns({}, &calls, "1"), Returns(fail, &calls, "2"), Returns({}, &calls, "3")}))),
            fail);
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2"}));
}

TEST_F(TaskTest, SequentialAllRunsEveryTaskAndListsTheErrors) {
  std::vector<std::string> calls;
  Error err = Exec(
      task::Run(SequentialAll({Returns(errors::New("a"), &calls, "1"), Returns({}, &calls, "2"),
                               Returns(errors::New("c"), &calls, "3")})));
  // Each error is followed by the separator, the last one too, hence the trailing " | ". The task
  // that succeeded adds nothing.
  EXPECT_EQ(err.String(), "multierr: a | c | ");
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2", "3"}));
  // One task: its error unchanged.
  Error only = errors::New("only");
  // A list of one goes into the plan as it is, so no multi-error is ever built around it.
  EXPECT_EQ(Exec(task::Run(SequentialAll({Returns(only)}))), only);
  EXPECT_FALSE(Exec(task::Run(SequentialAll({Returns({}), Returns({})}))));
}

TEST_F(TaskTest, FollowUpRunsOnlyOnSuccessAndGivesTheResult) {
  Error fail = errors::New("fail");
  Error follow = errors::New("follow");
  std::vector<std::string> calls;
  EXPECT_EQ(Exec(Single(Returns({}), OnSuccess(Returns(follow, &calls, "f")))), follow);
  // The failure skips the follow-up, so "g" is never recorded.
  EXPECT_EQ(Exec(Single(Returns(fail), OnSuccess(Returns({}, &calls, "g")))), fail);
  EXPECT_EQ(calls, (std::vector<std::string>{"f"}));
  // Also after a parallel run under a context.
  EXPECT_EQ(Exec(task::Run(WithContext(session::Context()), Parallel({Returns({}), Returns({})}),
                           OnSuccess(Returns(follow)))),
            follow);
}

TEST_F(TaskTest, ThrowingTaskStillDecidesTheParallelRun) {
  Task throws = []() -> Awaitable<Error> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine: the throw then happens inside the
    // spawned run and arrives in its completion handler, not out of the call that creates the
    // awaitable.
    co_return Error();
  };
  EXPECT_EQ(Exec(task::Run(Parallel({throws, Blocks(&release_)}))).String(), "boom");
}

struct PlainClosable : common::Closable {
  explicit PlainClosable(Error r) : result(std::move(r)) {}
  Error result;
  int closes = 0;
  Error Close() override {
    ++closes;
    return result;
  }
};
// Not derived from Closable: task::Close picks it at compile time because its Close returns an
// Awaitable<Error>, and awaits it.
struct AsyncClosable {
  int closes = 0;
  Awaitable<Error> Close() {
    ++closes;
    co_return errors::New("async");
  }
};
// Has a Close, but is not Closable: left alone.
struct NotClosable {
  Error Close() { return errors::New("must not be called"); }
};

struct ClosableObject : common::Object, common::Closable {
  Error Close() override { return errors::New("object"); }
};

TEST_F(TaskTest, CloseClosesWhatCanBeClosed) {
  auto plain = std::make_shared<PlainClosable>(errors::New("closed"));
  EXPECT_EQ(Exec(task::Close(plain)), plain->result);
  EXPECT_EQ(plain->closes, 1);
  AsyncClosable async;
  // Passed by raw pointer, which is enough here because Exec returns only after the close has
  // ended.
  EXPECT_EQ(Exec(task::Close(&async)).String(), "async");
  EXPECT_EQ(async.closes, 1);
  EXPECT_FALSE(Exec(task::Close(std::make_shared<NotClosable>())));
  // Held through a base that is not Closable: found by its dynamic type.
  std::shared_ptr<common::Object> object = std::make_shared<ClosableObject>();
  EXPECT_EQ(Exec(task::Close(object)).String(), "object");
}

}  // namespace
}  // namespace norrix::task
