/*
 * Exercises the pipe through its two ends: when a write waits, is dropped or is refused, how a
 * close, an interrupt and a cancelled context each end a wait, and how polled, copying and
 * concurrent use behave. Most tests step coroutines by hand on a single-threaded loop: a task is
 * spawned, the loop is polled, and a result slot that is still empty shows that the task waits on
 * the pipe. A change made directly on an end, or from another thread, therefore needs a further
 * poll before its effect on a waiting task is checked. The last two tests run on a pool of loops
 * instead and collect outcomes through futures.
 */
#include "core/transport/pipe/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/container.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/testing.h"
#include "core/common/task/loops.h"
#include "core/features/policy/policy.h"

namespace norrix::transport::pipe {
namespace {

using buf::MultiBuffer;
using buf::testing::Lens;
using buf::testing::MakeMulti;

// A list holding `n` copies of `c`; different fill characters let a test tell which write its
// bytes came from. `n` must not be negative, since the cast would turn -1 into an enormous length.
MultiBuffer Bytes(int32_t n, char c = 'x') {
  MultiBuffer mb;
  buf::MergeBytes(mb, std::string(static_cast<size_t>(n), c));
  return mb;
}

// A single-threaded loop whose tasks are advanced step by step: Poll runs everything that is
// ready, so a task still pending afterwards is waiting on the pipe.
class Loop {
 public:
  // The result goes into a shared slot that the completion handler also owns, so the slot is valid
  // however late the task ends. The task makes no progress until the loop is polled, and an
  // exception that escapes it is rethrown out of that poll.
  template <typename T>
  std::shared_ptr<std::optional<T>> Spawn(Awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx_, std::move(a), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    return out;
  }
  // An io_context that ran out of work counts as stopped, and polling it again would return at
  // once without running anything, hence the restart. Timers that are not yet due are not waited
  // for.
  void Poll() {
    ctx_.restart();
    ctx_.poll();
  }
  // For tasks that should finish without further help. The poll advances the other spawned tasks
  // too, so running a write here can also complete a read that was waiting for it.
  template <typename T>
  T Run(Awaitable<T> a) {
    auto out = Spawn(std::move(a));
    Poll();
    EXPECT_TRUE(out->has_value()) << "task did not finish";
    return std::move(**out);
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
};

// What is already queued is compared with the limit, and the size of the new write plays no part:
// at limit 100, 80 queued bytes still admit 2000 more and exactly 100 admit one more, while 101
// make the next write wait.
TEST(PipeTest, SizeLimitDecidesWhetherAWriteWaits) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    int32_t queued;  // bytes written (and left unread) first
    int32_t write;
    bool waits;
  };
  std::vector<Case> cases;
  cases.push_back({"limit 0, empty", {WithSizeLimit(0)}, 0, 10, false});
  cases.push_back({"limit 0, one write queued", {WithSizeLimit(0)}, 1, 10, true});
  cases.push_back({"limit 100, 80 queued", {WithSizeLimit(100)}, 80, 2000, false});
  cases.push_back({"limit 100, exactly 100 queued", {WithSizeLimit(100)}, 100, 1, false});
  cases.push_back({"limit 100, 101 queued", {WithSizeLimit(100)}, 101, 1, true});
  // Options apply in order, so the later one lifts the limit of 10; were it still in force, the 1
  // MiB already queued would make the second write wait.
  cases.push_back({"no limit", {WithSizeLimit(10), WithoutSizeLimit()}, 1 << 20, 2000, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto [r, w] = New(c.options);
    if (c.queued > 0) {
      EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(c.queued))));
    }
    auto second = loop.Spawn(w->WriteMultiBuffer(Bytes(c.write, 'y')));
    loop.Poll();
    EXPECT_EQ(!second->has_value(), c.waits);

    // A read takes everything queued and lets a waiting write in.
    auto first = loop.Run(r->ReadMultiBuffer());
    ASSERT_TRUE(first);
    loop.Poll();
    ASSERT_TRUE(second->has_value());
    EXPECT_FALSE(**second);
    int32_t total = first->Len();
    // A write that had to wait is queued only after the first read emptied the pipe, so its bytes
    // need a second read: 101, then 1. A write that did not wait is already in the first read: 80
    // + 2000 = 2080 together.
    if (c.waits) {
      EXPECT_EQ(total, c.queued);
      auto rest = loop.Run(r->ReadMultiBuffer());
      ASSERT_TRUE(rest);
      total += rest->Len();
    }
    EXPECT_EQ(total, c.queued + c.write);
  }
}

// The excess of an accepted write counts against the next one: 2000 bytes are let in on top of 80,
// and with 2080 queued against a limit of 100 even a single byte has to wait until a read empties
// the pipe.
TEST(PipeTest, WriteAfterAcceptedOversizedWriteWaits) {
  Loop loop;
  auto [r, w] = New({WithSizeLimit(100)});
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(80))));
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(2000))));
  auto third = loop.Spawn(w->WriteMultiBuffer(Bytes(1)));
  loop.Poll();
  EXPECT_FALSE(third->has_value());
  auto got = loop.Run(r->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Len(), 2080);
  loop.Poll();
  EXPECT_TRUE(third->has_value());
  w->Close();
}

// The first 150 bytes are accepted whole because the pipe was empty, and that leaves it full. The
// dropped write reports success like the first, so only the text read back shows the loss. Closing
// lets the second read end rather than wait.
TEST(PipeTest, DiscardingPipeDropsOverflowSilently) {
  Loop loop;
  auto [r, w] = New({WithSizeLimit(100), DiscardOverflow()});
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(150, 'a'))));
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(10, 'b'))));  // full: dropped
  w->Close();
  auto got = loop.Run(r->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), std::string(150, 'a'));
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), buf::EndOfStream());
}

TEST(PipeTest, CloseDrainsQueueThenEndsStream) {
  Loop loop;
  auto [r, w] = New();
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(MakeMulti({"ab", "cde"}))));
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(MakeMulti({"f"}))));
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(MakeMulti({"ghij"}))));
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());
  // The writer sees the closed pipe; an empty list is not even looked at.
  EXPECT_EQ(loop.Run(w->WriteMultiBuffer(MakeMulti({"k"}))), ClosedPipeError());
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(MultiBuffer())));

  auto got = loop.Run(r->ReadMultiBuffer());
  ASSERT_TRUE(got);
  // Three writes come out of one read, joined in order, with the buffer boundaries kept: 2 and 3
  // from the first list, then 1, then 4.
  EXPECT_EQ(Lens(*got), (std::vector<int32_t>{2, 3, 1, 4}));
  EXPECT_EQ(got->String(), "abcdefghij");
  // The end of stream is lasting: each further read gives it again instead of waiting.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), buf::EndOfStream());
  // An interrupt after the close changes nothing.
  r->CloseError();
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), buf::EndOfStream());
}

// The first ending decides. Once the pipe is closed, an interrupt no longer drops the queue, so
// the five bytes still arrive and the reader sees a normal end of stream.
TEST(PipeTest, InterruptAfterCloseKeepsQueuedData) {
  Loop loop;
  auto [r, w] = New();
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(5))));
  w->Close();
  w->CloseError();
  auto got = loop.Run(r->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Len(), 5);
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), buf::EndOfStream());
}

TEST(PipeTest, InterruptFailsBothEndsAtOnceAndDropsData) {
  Loop loop;
  // With a limit of 0, five queued bytes are enough to hold back the next write, so the interrupt
  // meets queued data and a waiting writer at the same time.
  auto [r, w] = New({WithSizeLimit(0)});
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(5))));
  auto waiting_writer = loop.Spawn(w->WriteMultiBuffer(Bytes(7)));
  loop.Poll();
  ASSERT_FALSE(waiting_writer->has_value());

  r->CloseError();  // from the reader's end
  loop.Poll();
  ASSERT_TRUE(waiting_writer->has_value());
  EXPECT_EQ(**waiting_writer, ClosedPipeError());
  // The five queued bytes are gone: the very first read after the interrupt fails.
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), ClosedPipeError());
  EXPECT_EQ(loop.Run(w->WriteMultiBuffer(Bytes(1))), ClosedPipeError());
  // A close after the interrupt does not turn it into an end of stream.
  w->Close();
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), ClosedPipeError());
}

// An empty open pipe makes the read wait; each round then ends that wait in another way and checks
// that the result fits its cause.
TEST(PipeTest, WaitingReaderWakesOnDataCloseAndInterrupt) {
  enum End { kWrite, kClose, kInterrupt };
  for (End end : {kWrite, kClose, kInterrupt}) {
    SCOPED_TRACE(end);
    Loop loop;
    auto [r, w] = New();
    auto read = loop.Spawn(r->ReadMultiBuffer());
    loop.Poll();
    ASSERT_FALSE(read->has_value());
    switch (end) {
      case kWrite:
        EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(3))));
        break;
      case kClose:
        w->Close();
        break;
      case kInterrupt:
        w->CloseError();
        break;
    }
    loop.Poll();
    ASSERT_TRUE(read->has_value());
    switch (end) {
      case kWrite:
        ASSERT_TRUE(**read);
        EXPECT_EQ((**read)->Len(), 3);
        w->Close();
        break;
      case kClose:
        EXPECT_EQ((*read)->error(), buf::EndOfStream());
        break;
      case kInterrupt:
        EXPECT_EQ((*read)->error(), ClosedPipeError());
        break;
    }
  }
}

TEST(PipeTest, TimedReadTimesOutOnlyWhenNothingArrives) {
  Loop loop;
  auto [r, w] = New();
  // Nothing arrives: the timer ends the read.
  auto start = std::chrono::steady_clock::now();
  auto timed_out = loop.Spawn(r->ReadMultiBufferTimeout(std::chrono::milliseconds(30)));
  // This needs run() and not a poll: a poll would return before the 30 ms timer is due, whereas
  // run() blocks until the read, the only work on the loop, has finished.
  loop.ctx().restart();
  loop.ctx().run();
  ASSERT_TRUE(timed_out->has_value());
  EXPECT_EQ((*timed_out)->error(), buf::ReadTimeoutError());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  // A zero timeout only looks.
  EXPECT_EQ(loop.Run(r->ReadMultiBufferTimeout(std::chrono::nanoseconds(0))).error(),
            buf::ReadTimeoutError());

  // Data that arrives within the timeout is returned at once, and a timed-out read consumed
  // nothing.
  auto read = loop.Spawn(r->ReadMultiBufferTimeout(std::chrono::hours(1)));
  // An hour is far longer than the test takes, so the read that is pending here can only be ended
  // by the data, not by its timer.
  loop.Poll();
  ASSERT_FALSE(read->has_value());
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(4))));
  loop.Poll();
  ASSERT_TRUE(read->has_value());
  ASSERT_TRUE(**read);
  EXPECT_EQ((**read)->Len(), 4);

  // Queued data wins over an already passed deadline.
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(6))));
  auto got = loop.Run(r->ReadMultiBufferTimeout(std::chrono::nanoseconds(-1)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Len(), 6);
  w->Close();
  // The end of the stream is reported at once, neither held back for the hour nor turned into a
  // timeout.
  EXPECT_EQ(loop.Run(r->ReadMultiBufferTimeout(std::chrono::hours(1))).error(), buf::EndOfStream());
}

TEST(PipeTest, ContextCancellationEndsWaitsOnBothEnds) {
  Loop loop;
  session::Context ctx = session::Context().WithCancel();
  // Two pipes are needed to have every kind of wait at once: the first, with limit 0 and data
  // queued, holds a writer, and the second, left empty, holds a plain and a timed reader.
  auto [r1, w1] = New({WithSizeLimit(0), WithContext(ctx)});
  auto [r2, w2] = New({WithContext(ctx)});
  EXPECT_FALSE(loop.Run(w1->WriteMultiBuffer(Bytes(5))));
  auto writer = loop.Spawn(w1->WriteMultiBuffer(Bytes(1)));
  auto reader = loop.Spawn(r2->ReadMultiBuffer());
  auto timed = loop.Spawn(r2->ReadMultiBufferTimeout(std::chrono::hours(1)));
  loop.Poll();
  ASSERT_FALSE(writer->has_value());
  ASSERT_FALSE(reader->has_value());
  ASSERT_FALSE(timed->has_value());

  Error reason = errors::New("session idle");
  // The cancellation comes from a foreign thread while the waiting tasks belong to the loop.
  // Joining first makes sure it has been made before the loop is polled for its effects.
  std::thread([&] { ctx.Cancel(reason); }).join();
  loop.Poll();
  ASSERT_TRUE(writer->has_value());
  ASSERT_TRUE(reader->has_value());
  ASSERT_TRUE(timed->has_value());
  // All three waits give the very reason passed to Cancel, not a general error of the pipe.
  EXPECT_EQ(**writer, reason);
  EXPECT_EQ((*reader)->error(), reason);
  EXPECT_EQ((*timed)->error(), reason);

  // What was queued before the end is still handed out; after it, nothing waits any more.
  auto queued = loop.Run(r1->ReadMultiBuffer());
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Len(), 5);
  EXPECT_EQ(loop.Run(r1->ReadMultiBuffer()).error(), reason);

  // A pipe made for a session that has already ended never waits.
  auto [r3, w3] = New({WithContext(ctx)});
  EXPECT_EQ(loop.Run(r3->ReadMultiBuffer()).error(), reason);
}

TEST(PipeTest, TryWriteQueuesOnlyIntoAnEmptyOpenPipe) {
  struct Case {
    const char* name;
    int32_t queued;  // bytes written (and left unread) first
    bool close;
    bool cancel;
    std::optional<Error> want;  // nothing: left for WriteMultiBuffer
  };
  const std::vector<Case> cases = {
      {"empty", 0, false, false, Error()},
      {"data queued", 5, false, false, std::nullopt},
      {"cancelled", 0, false, true, std::nullopt},
      {"closed", 0, true, false, ClosedPipeError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    session::Context ctx = session::Context().WithCancel();
    auto [r, w] = New({WithSizeLimit(0), WithContext(ctx)});
    if (c.queued > 0) EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(c.queued))));
    if (c.close) w->Close();
    if (c.cancel) ctx.Cancel();
    MultiBuffer mb = Bytes(3, 'z');
    std::optional<Error> got = w->TryWriteMultiBuffer(mb);
    EXPECT_EQ(got, c.want);
    // Taken (or released) whenever an outcome is given; left whole otherwise.
    EXPECT_EQ(mb.Len(), got ? 0 : 3);
    // Without an outcome the list still belongs to the test and must be released here; after an
    // outcome it is already empty.
    buf::ReleaseMulti(mb);
    // Picks the one outcome that means queued: a value is present and it holds no error. A present
    // error is a refusal, and an absent value leaves the list to the caller.
    if (got && !*got) {
      auto read = loop.Run(r->ReadMultiBuffer());
      ASSERT_TRUE(read);
      EXPECT_EQ(read->String(), "zzz");
    }
  }
}

// A polled reader's wait, by callback or by coroutine, ends once for data, the end or the
// context's end, also when that change came between its try and the start of its wait.
TEST(PipeTest, PolledWaitWakesForDataTheEndAndTheContext) {
  // Counts its calls because the wake-up must come exactly once. It is handed over by reference,
  // so it has to outlive the wait.
  struct Callback final : buf::ReadableCallback {
    int calls = 0;
    Error err;
    void OnReadable(Error e) override {
      ++calls;
      err = std::move(e);
    }
  };
  enum class Wake { kData, kClose, kCancel };
  enum class How { kCallbackThenChange, kChangeThenCallback, kChangeThenCoroutine };
  Error reason = errors::New("session idle");
  for (How how : {How::kCallbackThenChange, How::kChangeThenCallback, How::kChangeThenCoroutine}) {
    for (Wake wake : {Wake::kData, Wake::kClose, Wake::kCancel}) {
      SCOPED_TRACE(testing::Message()
                   << "how " << static_cast<int>(how) << ", wake " << static_cast<int>(wake));
      Loop loop;
      session::Context ctx = session::Context().WithCancel();
      auto [r, w] = New({WithContext(ctx)});
      // A polled reader tries first and waits only when the try finds nothing, so the rounds that
      // make their change before the wait fall into the gap between these two steps.
      ASSERT_FALSE(r->TryReadMultiBuffer().has_value());
      Callback cb;
      if (how == How::kCallbackThenChange) {
        r->AsyncWaitReadable(loop.ctx().get_executor(), cb);
        loop.Poll();
        EXPECT_EQ(cb.calls, 0);
      }
      switch (wake) {
        case Wake::kData: {
          MultiBuffer one = Bytes(1);
          EXPECT_EQ(w->TryWriteMultiBuffer(one), Error());
          break;
        }
        case Wake::kClose:
          w->Close();
          break;
        case Wake::kCancel:
          std::thread([&] { ctx.Cancel(reason); }).join();
          break;
      }
      if (how == How::kChangeThenCoroutine) {
        // The wake-up only says to try again.
        EXPECT_EQ(loop.Run(r->WaitReadable()), Error());
      } else {
        // The change has already happened when this wait begins, so the wait must notice the
        // present state. One that listened only for later changes would never call back, and the
        // count would stay 0.
        if (how == How::kChangeThenCallback) r->AsyncWaitReadable(loop.ctx().get_executor(), cb);
        loop.Poll();
        EXPECT_EQ(cb.calls, 1);
        // The wake-up carries no error even when the context was cancelled; the reason comes out
        // of the try that follows.
        EXPECT_FALSE(cb.err);
      }
      // The try gives what a read would.
      std::optional<Result<MultiBuffer>> next = r->TryReadMultiBuffer();
      ASSERT_TRUE(next.has_value());
      switch (wake) {
        case Wake::kData:
          ASSERT_TRUE(*next);
          EXPECT_EQ((*next)->Len(), 1);
          break;
        case Wake::kClose:
          EXPECT_EQ(next->error(), buf::EndOfStream());
          break;
        case Wake::kCancel:
          EXPECT_EQ(next->error(), reason);
          break;
      }
    }
  }
}

TEST(PipeTest, OptionsFromContextTakeBufferPolicyAndContext) {
  struct Case {
    int32_t per_connection;
    int32_t want_limit;
  };
  for (Case c : {Case{4096, 4096}, Case{0, 0}, Case{-1, -1}}) {
    // The policy is attached to a context derived from `base`, so cancelling `base` later shows
    // that both settings hold a context still tied to the session. Of the limits tried, 0 is a
    // real one and only the negative value means none.
    session::Context base = session::Context().WithCancel();
    session::Context ctx =
        features::policy::ContextWithBufferPolicy(base, {.per_connection = c.per_connection});
    Settings s;
    for (const Option& o : OptionsFromContext(ctx)) o(s);
    // The direct path gives the same settings.
    const Settings direct = SettingsFromContext(ctx);
    for (const Settings* got : {static_cast<const Settings*>(&s), &direct}) {
      EXPECT_EQ(got->limit, c.want_limit);
      EXPECT_FALSE(got->discard_overflow);
      ASSERT_TRUE(got->context.has_value());
    }
    // The pipe is bound to the session's cancellation.
    base.Cancel(errors::New("gone"));
    EXPECT_TRUE(s.context->Done());
    EXPECT_TRUE(direct.context->Done());
  }
}

// Here the awaiting task is cancelled through its asio slot and no session context is involved.
// The read completes with an error result instead of throwing, and the pipe stays open for both
// ends.
TEST(PipeTest, AsioCancellationOfTheAwaitingTaskEndsTheWait) {
  Loop loop;
  auto [r, w] = New();
  asio::cancellation_signal signal;
  std::optional<Result<MultiBuffer>> out;
  asio::co_spawn(
      loop.ctx(), r->ReadMultiBuffer(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<MultiBuffer> v) {
        ASSERT_FALSE(e);
        out.emplace(std::move(v));
      }));
  loop.Poll();
  ASSERT_FALSE(out);
  signal.emit(asio::cancellation_type::terminal);
  loop.Poll();
  ASSERT_TRUE(out);
  // Only the absence of data is checked; which error such a cancelled read gives is left open.
  EXPECT_FALSE(*out);
  // The pipe itself is untouched.
  EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(2))));
  auto got = loop.Run(r->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Len(), 2);
}

TEST(PipeTest, CopyFromAPipeWaitsAndEndsAsReadsDo) {
  enum End { kClose, kInterrupt, kCancelContext, kCancelTask };
  Error reason = errors::New("session idle");
  for (End end : {kClose, kInterrupt, kCancelContext, kCancelTask}) {
    SCOPED_TRACE(end);
    Loop loop;
    session::Context ctx = session::Context().WithCancel();
    auto [r, w] = New({WithContext(ctx)});
    ASSERT_NE(r->Poller(), nullptr);
    buf::testing::RecordingWriter sink;
    asio::cancellation_signal signal;
    std::optional<Error> copied;
    asio::co_spawn(loop.ctx(), buf::Copy(*r, sink),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Error v) {
                     ASSERT_FALSE(e);
                     copied.emplace(std::move(v));
                   }));
    loop.Poll();
    ASSERT_FALSE(copied);
    // Each write wakes the waiting copy, which then waits again.
    for (char c : {'a', 'b'}) {
      EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(2, c))));
      loop.Poll();
      ASSERT_FALSE(copied);
    }
    EXPECT_EQ(sink.All(), "aabb");
    switch (end) {
      case kClose:
        w->Close();
        break;
      case kInterrupt:
        r->CloseError();
        break;
      case kCancelContext:
        std::thread([&] { ctx.Cancel(reason); }).join();
        break;
      case kCancelTask:
        signal.emit(asio::cancellation_type::terminal);
        break;
    }
    loop.Poll();
    ASSERT_TRUE(copied);
    switch (end) {
      case kClose:
        // A closed source is the normal end of a copy, so the end of stream does not surface as an
        // error.
        EXPECT_FALSE(*copied) << copied->String();
        break;
      case kInterrupt:
        // The comparison is made on the cause, so it holds even if the copy adds its own context
        // around the error it got from the read.
        EXPECT_EQ(errors::Cause(*copied), ClosedPipeError());
        break;
      case kCancelContext:
        EXPECT_EQ(errors::Cause(*copied), reason);
        break;
      case kCancelTask:
        EXPECT_TRUE(*copied);
        // The pipe itself is untouched.
        EXPECT_FALSE(loop.Run(w->WriteMultiBuffer(Bytes(1))));
        EXPECT_EQ(loop.Run(r->ReadMultiBuffer())->Len(), 1);
        break;
    }
  }
}

// On a session's strand the two ends of a pipe hand data over on the spot. A fast writer must
// still let the strand's other tasks run, and every byte must arrive in order, also when the
// woken side (a copy into a second pipe) wakes a further reader itself.
TEST(PipeTest, HandOversOnOneStrandKeepOrderAndLetOtherTasksRun) {
  constexpr int kWrites = 500;
  // The copy between two pipes: none, a coroutine, or a pump (which waits through callbacks).
  enum Between { kNone, kCopy, kPump };
  // Closing the second pipe in Finished passes the end of stream on; without it the last reader
  // would never learn that no more data comes.
  struct Pump final : buf::CopyPump {
    std::shared_ptr<Writer> to;
    void OnData(const MultiBuffer&) override {}
    Error OnEnd(Error outcome) override { return outcome; }
    void Finished(Error outcome) override {
      EXPECT_FALSE(outcome);
      to->Close();
    }
  };
  for (Between between : {kNone, kCopy, kPump}) {
    SCOPED_TRACE(between);
    asio::io_context io;
    // Only one thread runs this io_context, so its handlers never overlap and its plain executor
    // can serve as the strand.
    Executor strand = io.get_executor();
    // With limit 0 a write is accepted only once the previous one has been taken, so writer and
    // reader depend on each other for nearly every byte.
    auto [r1, w1] = New({WithSizeLimit(0)});
    std::shared_ptr<Reader> out = r1;
    if (between == kCopy) {
      auto [r2, w2] = New({WithSizeLimit(0)});
      out = r2;
      // The lambda is given to co_spawn uncalled, so that it and its captured ends are kept for as
      // long as the coroutine runs. Called on the spot, it would be destroyed while the suspended
      // coroutine still used its captures.
      asio::co_spawn(
          strand,
          [r1, w2]() -> Awaitable<void> {
            Error err = co_await buf::Copy(*r1, *w2);
            EXPECT_FALSE(err);
            w2->Close();
          },
          asio::detached);
    } else if (between == kPump) {
      auto [r2, w2] = New({WithSizeLimit(0)});
      out = r2;
      auto pump = std::make_shared<Pump>();
      pump->to = w2;
      // The local pointer is gone before io.run() starts, so the pump can live on only through the
      // shared pointer passed as the last argument.
      pump->Start(*r1, *w2, strand, pump);
    }
    std::string got;
    asio::co_spawn(
        strand,
        [out, &got]() -> Awaitable<void> {
          for (;;) {
            Result<MultiBuffer> mb = co_await out->ReadMultiBuffer();
            if (!mb) co_return;
            got += mb->String();
            buf::ReleaseMulti(*mb);
          }
        },
        asio::detached);
    int writes = 0;
    // -1 means that the posted task has not run; the check for at least 0 at the end relies on it.
    int writes_before_other = -1;
    asio::co_spawn(
        strand,
        [w1, strand, &writes, &writes_before_other]() -> Awaitable<void> {
          // Posted before the first write, this task then waits its turn behind the running
          // coroutine. It notes how many writes were done by then; if the hand-overs never gave
          // way to the loop, it would note all 500.
          asio::post(strand, [&] { writes_before_other = writes; });
          for (; writes < kWrites; ++writes) {
            Error err =
                co_await w1->WriteMultiBuffer(Bytes(1, static_cast<char>('a' + writes % 26)));
            EXPECT_FALSE(err);
          }
          w1->Close();
        },
        asio::detached);
    io.run();
    std::string want;
    // The same cycle as the writer's: write 0 is 'a', write 25 is 'z' and write 26 is 'a' again,
    // so a lost or swapped byte shows in the comparison.
    for (int i = 0; i < kWrites; ++i) want += static_cast<char>('a' + i % 26);
    EXPECT_EQ(got, want);
    ASSERT_GE(writes_before_other, 0);
    // 500 / 5 = 100, so the other task must get its turn before the hundredth write is done.
    EXPECT_LT(writes_before_other, kWrites / 5);
  }
}

TEST(PipeTest, CloseErrorInterruptsOnlyWhatCanBeInterrupted) {
  Loop loop;
  auto [r, w] = New();
  // Seen as a plain buf::Reader the type does not derive from ErrorCloser, so the template has to
  // find that base by dynamic_cast.
  std::shared_ptr<buf::Reader> as_reader = r;
  CloseError(as_reader);
  EXPECT_EQ(loop.Run(r->ReadMultiBuffer()).error(), ClosedPipeError());
  auto container = std::make_shared<buf::MultiBufferContainer>(Bytes(3));
  std::shared_ptr<buf::Writer> plain = container;
  // The container cannot be interrupted, so the call passes it by and its three bytes stay; the
  // null pointer in the next call is ignored as well.
  CloseError(plain);
  CloseError(std::shared_ptr<buf::Writer>());
  EXPECT_EQ(container->Len(), 3);
}

// Many writers and readers on a multi-threaded loop, a small limit so that writers wait. Every
// message arrives exactly once, and each reader sees each writer's messages in order.
TEST(PipeTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr uint32_t kMessages = 2000;
  task::Loops pool(4);
  pool.Start();
  // A record is 8 bytes, so eight of them make exactly 64 and a ninth is still accepted; with 72
  // queued the next write waits.
  auto [r, w] = New({WithSizeLimit(64)});

  std::vector<std::future<Error>> writers;
  for (int id = 0; id < kWriters; ++id) {
    std::promise<Error> done;
    writers.push_back(done.get_future());
    asio::co_spawn(
        pool.Next(),
        [w, id]() -> Awaitable<Error> {
          for (uint32_t seq = 0; seq < kMessages; ++seq) {
            MultiBuffer mb;
            uint32_t rec[2] = {static_cast<uint32_t>(id), seq};
            // Each record is written as a list of its own, and the readers count on finding
            // exactly one record at the start of every buffer.
            buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(rec), sizeof rec});
            Error err = co_await w->WriteMultiBuffer(std::move(mb));
            if (err) co_return err;
          }
          co_return Error();
        },
        [p = std::move(done)](std::exception_ptr, Error e) mutable { p.set_value(e); });
  }

  using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
  std::vector<std::future<std::pair<Seen, Error>>> readers;
  for (int i = 0; i < kReaders; ++i) {
    std::promise<std::pair<Seen, Error>> done;
    readers.push_back(done.get_future());
    bool timed = i == 0;  // one reader keeps timing out and retrying
    asio::co_spawn(
        pool.Next(),
        [r, timed]() -> Awaitable<std::pair<Seen, Error>> {
          Seen seen;
          for (;;) {
            auto got = timed ? co_await r->ReadMultiBufferTimeout(std::chrono::microseconds(50))
                             : co_await r->ReadMultiBuffer();
            if (!got) {
              // A timed-out read has taken nothing from the pipe, so trying again loses no record.
              if (got.error() == buf::ReadTimeoutError()) continue;
              co_return std::make_pair(std::move(seen), got.error());
            }
            for (const buf::Buffer& b : *got) {
              uint32_t rec[2];
              // Copied out rather than read through a cast pointer, since the bytes of a buffer
              // need not be aligned for uint32_t.
              std::memcpy(rec, b.Bytes().data(), sizeof rec);
              seen.emplace_back(rec[0], rec[1]);
            }
          }
        },
        [p = std::move(done)](std::exception_ptr, std::pair<Seen, Error> v) mutable {
          p.set_value(std::move(v));
        });
  }

  // Every writer must have finished before the close, or a write still to come would fail with
  // ClosedPipeError(). The close then lets the readers drain the rest and end.
  for (auto& f : writers) EXPECT_FALSE(f.get());
  w->Close();
  std::map<uint32_t, std::vector<bool>> got;
  for (auto& f : readers) {
    auto [seen, err] = f.get();
    EXPECT_EQ(err, buf::EndOfStream());
    // Kept per reader, unlike the flags in `got`, which gather the records of all readers. Order
    // can be checked only within one reader: records 5 and 6 of a writer may go to different
    // readers, and nothing here tells which was taken first.
    std::map<uint32_t, int64_t> last;
    for (auto [id, seq] : seen) {
      auto& flags = got[id];
      flags.resize(kMessages);
      EXPECT_FALSE(flags[seq]) << "duplicate " << id << "/" << seq;
      flags[seq] = true;
      auto it = last.find(id);
      EXPECT_TRUE(it == last.end() || it->second < seq) << "out of order " << id << "/" << seq;
      last[id] = seq;
    }
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters));
  for (auto& [id, flags] : got) {
    // Together with the duplicate check this proves exact delivery: each of the four writers must
    // have all 2000 flags set, 8000 records in total.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), kMessages) << "writer " << id;
  }
  pool.Stop();
}

// An interrupt in the middle of a busy exchange ends every reader and writer, none hangs.
TEST(PipeTest, InterruptDuringConcurrentUseEndsEveryTask) {
  task::Loops pool(4);
  pool.Start();
  // With limit 0 and four writers, some of them are usually waiting when the interrupt comes,
  // while others are in the middle of a write.
  auto [r, w] = New({WithSizeLimit(0)});
  std::vector<std::future<Error>> tasks;
  std::promise<void> progressed;
  auto progress_once = std::make_shared<std::once_flag>();
  for (int i = 0; i < 4; ++i) {
    std::promise<Error> done;
    tasks.push_back(done.get_future());
    asio::co_spawn(
        pool.Next(),
        [w]() -> Awaitable<Error> {
          for (;;) {
            Error err = co_await w->WriteMultiBuffer(Bytes(100));
            if (err) co_return err;
          }
        },
        [p = std::move(done)](std::exception_ptr, Error e) mutable { p.set_value(e); });
  }
  for (int i = 0; i < 2; ++i) {
    std::promise<Error> done;
    tasks.push_back(done.get_future());
    asio::co_spawn(
        pool.Next(),
        [r, &progressed, progress_once]() -> Awaitable<Error> {
          int reads = 0;
          for (;;) {
            auto got = co_await r->ReadMultiBuffer();
            if (!got) co_return got.error();
            // Both readers can reach their hundredth read, and setting a promise twice throws, so
            // the shared flag lets only the first of them report.
            if (++reads == 100) std::call_once(*progress_once, [&] { progressed.set_value(); });
          }
        },
        [p = std::move(done)](std::exception_ptr, Error e) mutable { p.set_value(e); });
  }
  // Holding the interrupt back until a reader has made 100 reads makes it fall into running
  // traffic and not before the tasks have begun.
  progressed.get_future().wait();
  r->CloseError();
  // Neither loop has an exit other than an error, so a task that the interrupt failed to wake
  // would show up as a test that hangs in get().
  for (auto& f : tasks) EXPECT_EQ(f.get(), ClosedPipeError());
  pool.Stop();
}

}  // namespace
}  // namespace norrix::transport::pipe
