/*
 * Runs Copy, CopyPump and CopyOnceTimeout from scripted sources into recording sinks, then checks
 * which bytes were written, which error came back, whether it counts as a write error, and what
 * callbacks or hooks saw. RunSync drives the coroutine copies to their end, while a pump is
 * started on an io_context that the test runs itself. The local readers and writers steer a pump
 * between the immediate Try calls and the awaited ones. Failures are placed by write number, and
 * an empty list does not use up a number.
 */
#include "core/common/buf/copy.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/common/buf/testing.h"

namespace norrix::buf {
namespace {

using testing::PolledSteps;
using testing::RecordingWriter;
using testing::RunSync;
using testing::ScriptedMultiReader;

// Counts Update calls. One test hands it to UpdateActivity both by reference and through a
// shared_ptr, so both forms must reach the same method.
struct Activity {
  int updates = 0;
  void Update() { ++updates; }
};

TEST(CopyTest, ClassifiesHowTheCopyEnded) {
  Error read_boom = Error::Foreign("read failed");
  Error write_boom = Error::Foreign("write failed");
  struct Case {
    const char* name;
    std::vector<ScriptedMultiReader::Step> script;
    int fail_at;          // writer fails from this write on (0: never)
    Error writer_err;     // what the failing writer returns
    Error want_cause;     // none: success
    bool want_write_err;  // IsWriteError of the result
    std::string written;
  };
  // The source's end is success, and its error is no write error. A sink's error is wrapped so
  // that IsWriteError holds, unless its cause is the end of the stream, which ends the copy
  // without an error even when another error wraps it. With "ab", "cd" and fail_at 2, only "ab" is
  // written.
  std::vector<Case> cases = {
      {"data then end of stream", {{{"ab", "c"}}, {{"d"}}}, 0, {}, {}, false, "abcd"},
      {"read error", {{{"ab"}}, {{}, read_boom}}, 0, {}, read_boom, false, "ab"},
      {"write error", {{{"ab"}}, {{"cd"}}}, 2, write_boom, write_boom, true, "ab"},
      {"end of stream on the write side", {{{"ab"}}}, 1, EndOfStream(), {}, false, ""},
      {"end of stream under a wrapped write error",
       {{{"ab"}}},
       1,
       errors::New("pipe closed").Base(EndOfStream()),
       {},
       false,
       ""},
      {"empty lists are dropped", {{{""}}, {{}}, {{"x"}}}, 0, {}, {}, false, "x"},
  };
  for (const Case& c : cases) {
    ScriptedMultiReader reader(c.script);
    RecordingWriter writer;
    writer.fail_at = c.fail_at;
    // Without an error in the case, the writer keeps the one it was built with.
    if (c.writer_err) writer.err = c.writer_err;
    Error err = RunSync(Copy(reader, writer));
    // Cause looks through the write-error wrapper to the error the writer gave. For a successful
    // copy both sides are the empty Error.
    EXPECT_EQ(errors::Cause(err), c.want_cause) << c.name << ": " << err.String();
    EXPECT_EQ(IsWriteError(err), c.want_write_err) << c.name;
    EXPECT_EQ(writer.All(), c.written) << c.name;
    // The whole text must equal that of the cause, so the wrapper may mark an error as a write
    // error but may not add words to it.
    if (c.want_cause) EXPECT_EQ(err.String(), c.want_cause.String()) << c.name;
  }
  // Only the wrapper itself counts as a write error, not an error built on it.
  ScriptedMultiReader reader({{{"ab"}}});
  RecordingWriter writer;
  writer.fail_at = 1;
  Error err = RunSync(Copy(reader, writer));
  ASSERT_TRUE(IsWriteError(err));
  EXPECT_FALSE(IsWriteError(errors::New("relay failed").Base(err)));
}

TEST(CopyTest, CallbacksSeeDataBeforeItIsWritten) {
  // Three reads but only two writes: 5 bytes, an empty list that is dropped, then 3 bytes.
  ScriptedMultiReader reader({{{"abc", "de"}}, {{""}}, {{"fgh"}}});
  RecordingWriter writer;
  writer.fail_at = 2;  // the second write fails: its data was still counted
  SizeCounter counter;
  Activity activity;
  auto shared_activity = std::make_shared<Activity>();
  Error err = RunSync(
      Copy(reader, writer,
           {CountSize(&counter), UpdateActivity(activity), UpdateActivity(shared_activity)}));
  EXPECT_TRUE(IsWriteError(err));
  // 5 bytes of the first write plus 3 of the failed one, which shows that the callbacks run before
  // the write.
  EXPECT_EQ(counter.size, 8);
  EXPECT_EQ(activity.updates, 2);  // once per non-empty list
  EXPECT_EQ(shared_activity->updates, 2);
}

TEST(CopyTest, HooksSeeTheDataAndDecideTheResult) {
  struct Recorder final : CopyHooks {
    int data = 0;
    int ends = 0;
    Error seen;
    // Differs from any outcome the copy itself can reach here, so finding it in Copy's result
    // shows that OnEnd's return value replaces the outcome, after success as well as after a write
    // error.
    Error result = Error::Foreign("finished");
    void OnData(const MultiBuffer& mb) override { data += mb.Len(); }
    Error OnEnd(Error outcome) override {
      ++ends;
      seen = outcome;
      return result;
    }
  };
  struct Case {
    const char* name;
    int fail_at;  // writer fails from this write on (0: never)
    bool write_err;
    int data;  // bytes seen: data whose write fails counts too
  };
  // Both cases see 2 + 1 = 3 bytes. The empty list between them is not written, so with fail_at 2
  // it is "c" that fails.
  for (const Case& c :
       std::vector<Case>{{"ended by the source", 0, false, 3}, {"ended by the sink", 2, true, 3}}) {
    ScriptedMultiReader reader({{{"ab"}}, {{""}}, {{"c"}}});
    RecordingWriter writer;
    writer.fail_at = c.fail_at;
    Recorder hooks;
    Error err = RunSync(Copy(reader, writer, hooks));
    EXPECT_EQ(hooks.data, c.data) << c.name;
    EXPECT_EQ(hooks.ends, 1) << c.name;
    // When the source ends the copy, OnEnd gets an empty Error and not the end of the stream.
    EXPECT_EQ(static_cast<bool>(hooks.seen), c.write_err) << c.name;
    EXPECT_EQ(IsWriteError(hooks.seen), c.write_err) << c.name;
    EXPECT_EQ(err, hooks.result) << c.name;
  }
}

// A RecordingWriter that takes every other write at once, without a coroutine.
class HalfImmediateWriter : public RecordingWriter {
 public:
  // Lets the test prove that writes really went through the immediate path and not only through
  // the awaited one.
  int immediate = 0;
  std::optional<Error> TryWriteMultiBuffer(MultiBuffer& mb) override {
    // Odd tries are taken at once. Even tries return nullopt and leave mb untouched, so the caller
    // still has the data to pass to WriteMultiBuffer.
    if (++tries_ % 2 == 0) return std::nullopt;
    ++immediate;
    return Record(mb);
  }

 private:
  int tries_ = 0;
};

TEST(CopyPumpTest, CopiesAsCopyDoesAndFinishesOnce) {
  // Kept outside the pump because the pump is gone by the time the checks read these values.
  struct Record {
    int data = 0;
    int ends = 0;
    int finished = 0;
    Error seen;
    Error result;
  };
  struct Pump final : CopyPump {
    Record* r;
    explicit Pump(Record* rec) : r(rec) {}
    void OnData(const MultiBuffer& mb) override { r->data += mb.Len(); }
    Error OnEnd(Error outcome) override {
      ++r->ends;
      r->seen = outcome;
      // Finished must receive this error in place of the real outcome, which stays available in
      // `seen`.
      return Error::Foreign("hooked");
    }
    void Finished(Error outcome) override {
      ++r->finished;
      r->result = std::move(outcome);
    }
  };
  Error read_boom = Error::Foreign("read failed");
  Error write_boom = Error::Foreign("write failed");
  using Steps = std::vector<ScriptedMultiReader::Step>;
  struct Case {
    const char* name;
    bool polled;
    Steps script;
    int fail_at;  // writer fails from this write on (0: never)
    Error want_cause;
    bool want_write_err;
    std::string written;
    int data;
  };
  // Four non-empty lists of 2, 3, 1 and 2 bytes, 8 in all. The writer's tries therefore go
  // immediate, waiting, immediate, waiting, and fail_at selects which kind of write fails.
  const Steps five = {{{"ab"}}, {{""}}, {{"cd", "e"}}, {{"f"}}, {{"gh"}}};
  // With fail_at 3 the immediate write of "f" fails: "abcde" is written, yet 2 + 3 + 1 = 6 bytes
  // were seen. With fail_at 2 the waiting write of "cde" fails: "ab" is written and 5 bytes were
  // seen.
  std::vector<Case> cases = {
      {"polled, to the end", true, five, 0, {}, false, "abcdefgh", 8},
      {"polled, read error", true, {{{"ab"}}, {{}, read_boom}}, 0, read_boom, false, "ab", 2},
      {"polled, immediate write fails", true, five, 3, write_boom, true, "abcde", 6},
      {"polled, waiting write fails", true, five, 2, write_boom, true, "ab", 5},
      {"not polled, to the end", false, five, 0, {}, false, "abcdefgh", 8},
      {"not polled, write fails", false, five, 2, write_boom, true, "ab", 5},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    std::unique_ptr<Reader> reader;
    if (c.polled) {
      // The same script runs behind a reader that can be polled and behind one that can only be
      // awaited, and the results must agree.
      reader = std::make_unique<PolledSteps>(c.script);
    } else {
      reader = std::make_unique<ScriptedMultiReader>(c.script);
    }
    HalfImmediateWriter writer;
    writer.fail_at = c.fail_at;
    writer.err = write_boom;
    Record rec;
    auto pump = std::make_shared<Pump>(&rec);
    // Watches the pump's lifetime without extending it.
    std::weak_ptr<Pump> weak = pump;
    const Executor ex = io.get_executor();
    // The last argument is the owner that keeps the pump alive while it runs. Reader and writer
    // are passed by reference and must outlive the run.
    pump->Start(*reader, writer, ex, pump);
    // From here on only the owner given to Start holds the pump, so dropping it too early would
    // break the copy and keeping it too long would leak the pump.
    pump.reset();
    io.run();
    EXPECT_TRUE(weak.expired()) << c.name << ": the pump still keeps its owner";
    EXPECT_EQ(rec.ends, 1) << c.name;
    EXPECT_EQ(rec.finished, 1) << c.name;
    EXPECT_EQ(rec.result.String(), "hooked") << c.name;
    EXPECT_EQ(errors::Cause(rec.seen), c.want_cause) << c.name << ": " << rec.seen.String();
    EXPECT_EQ(IsWriteError(rec.seen), c.want_write_err) << c.name;
    EXPECT_EQ(writer.All(), c.written) << c.name;
    EXPECT_EQ(rec.data, c.data) << c.name;
    if (c.polled) {
      EXPECT_GT(writer.immediate, 0) << c.name;
    }
  }
}

// A reader that always has data: each try gives `buffers` full buffers, `reads` times, then the
// end of the stream.
class EndlessReader final : public Reader, public PollReader {
 public:
  EndlessReader(int reads, int buffers) : reads_(reads), buffers_(buffers) {}
  // Reads served so far; the test samples it in the middle of the copy.
  int taken = 0;

  // Offering itself as the poller lets a copy read through TryReadMultiBuffer without suspending,
  // which is how it could hog the loop.
  PollReader* Poller() override { return this; }
  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override { co_return Next(); }
  std::optional<Result<MultiBuffer>> TryReadMultiBuffer() override { return Next(); }
  Awaitable<Error> WaitReadable() override { co_return Error(); }

 private:
  // Shared by both read paths, so `taken` counts a read whichever way it was made.
  Result<MultiBuffer> Next() {
    if (taken == reads_) return std::unexpected(EndOfStream());
    ++taken;
    MultiBuffer mb;
    MergeBytes(mb, std::string(static_cast<size_t>(buffers_) * static_cast<size_t>(kSize), 'x'));
    return mb;
  }
  const int reads_;
  const int buffers_;
};

// A writer that takes every write at once and drops it.
class DroppingWriter final : public Writer {
 public:
  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    ReleaseMulti(mb);
    co_return Error();
  }
  // An empty Error inside the optional means the write is done; nullopt would send the caller to
  // the awaited write.
  std::optional<Error> TryWriteMultiBuffer(MultiBuffer& mb) override {
    ReleaseMulti(mb);
    return Error();
  }
};

// A copy whose source always has data shares its loop: other work queued on the loop runs after
// at most one budget of reads or bytes, long before the copy ends.
TEST(CopyPumpTest, ABusyCopyLetsTheLoopsOtherWorkRun) {
  struct Case {
    const char* name;
    int buffers;    // per read
    int max_reads;  // before the other work may run
  };
  const int per_turn = static_cast<int>(CopyPump::kReadsPerTurn);
  // Half of a turn's bytes, counted in buffers. The byte budget is then used up after two reads,
  // well before the read budget would matter.
  const int big = static_cast<int>(CopyPump::kBytesPerTurn / static_cast<size_t>(kSize) /
                                   2);  // two reads fill a turn
  const Case cases[] = {
      {"many small reads", 1, per_turn},
      {"a few large reads", big, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Pump final : CopyPump {
      bool ended = false;
      void OnData(const MultiBuffer&) override {}
      Error OnEnd(Error outcome) override { return outcome; }
      void Finished(Error) override { ended = true; }
    };
    asio::io_context io(1);
    // At least 50 turns of work by the read budget alone, so the copy cannot be over when the
    // posted handler gets its chance.
    const int reads = 50 * per_turn;
    EndlessReader reader(reads, c.buffers);
    DroppingWriter writer;
    auto pump = std::make_shared<Pump>();
    const Executor ex = io.get_executor();
    pump->Start(reader, writer, ex, pump);
    // Both start values fail the checks below, so a handler that never ran cannot pass unnoticed.
    int taken_when_other_ran = -1;
    bool ended_when_other_ran = true;
    // Posted after Start, so it waits behind the copy's first turn. All of this runs on the one
    // thread inside io.run(), hence the plain variables.
    asio::post(io, [&] {
      taken_when_other_ran = reader.taken;
      ended_when_other_ran = pump->ended;
    });
    io.run();
    EXPECT_TRUE(pump->ended);
    EXPECT_EQ(reader.taken, reads);
    EXPECT_FALSE(ended_when_other_ran);
    // The copy must have made progress by then, but no more than one turn's worth of reads.
    EXPECT_GT(taken_when_other_ran, 0);
    EXPECT_LE(taken_when_other_ran, c.max_reads);
  }
}

// A TimeoutReader that answers each timed read from a script and records the timeouts asked.
class FakeTimeoutReader : public TimeoutReader {
 public:
  std::vector<Result<std::string>> answers;
  std::vector<std::chrono::nanoseconds> asked;

  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    // An untimed read uses up an answer as well and is recorded with the largest timeout.
    Result<MultiBuffer> r = co_await ReadMultiBufferTimeout(std::chrono::nanoseconds::max());
    co_return r;
  }
  Awaitable<Result<MultiBuffer>> ReadMultiBufferTimeout(std::chrono::nanoseconds t) override {
    asked.push_back(t);
    // The request was recorded just before, so the n-th read takes answer n - 1. A read beyond the
    // script makes at() throw.
    Result<std::string> a = answers.at(asked.size() - 1);
    if (!a) co_return std::unexpected(a.error());
    MultiBuffer mb;
    MergeBytes(mb, *a);
    co_return mb;
  }
};

TEST(CopyTest, CopyOnceTimeout) {
  // Has no timed read, so the copy must be refused before anything is taken from it.
  ScriptedMultiReader plain({{{"never read"}}});
  RecordingWriter writer;
  EXPECT_EQ(RunSync(CopyOnceTimeout(plain, writer, std::chrono::seconds(1))),
            NotTimeoutReaderError());
  EXPECT_EQ(plain.reads(), 0);
  EXPECT_EQ(NotTimeoutReaderError().String(), "norrix/core/common/buf: not a TimeoutReader");

  FakeTimeoutReader timed;
  timed.answers = {std::unexpected(ReadTimeoutError()), std::string("hello")};
  EXPECT_EQ(RunSync(CopyOnceTimeout(timed, writer, std::chrono::milliseconds(5))),
            ReadTimeoutError());
  EXPECT_EQ(ReadTimeoutError().String(), "norrix/core/common/buf: IO timeout");
  EXPECT_TRUE(writer.writes.empty());
  EXPECT_FALSE(RunSync(CopyOnceTimeout(timed, writer, std::chrono::milliseconds(7))));
  EXPECT_EQ(writer.All(), "hello");
  // Each timeout reaches the reader unchanged, whatever unit the caller used.
  EXPECT_EQ(timed.asked, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(5),
                                                                std::chrono::milliseconds(7)}));
  // The write's error comes back as it is.
  RecordingWriter failing;
  failing.fail_at = 1;
  // Two reads have been recorded, so the next one takes the answer at index 2, which is this one.
  timed.answers.push_back(std::string("x"));
  EXPECT_EQ(RunSync(CopyOnceTimeout(timed, failing, std::chrono::seconds(1))), failing.err);
}

}  // namespace
}  // namespace norrix::buf
