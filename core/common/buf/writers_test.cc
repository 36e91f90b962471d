/*
 * Checks which calls reach the sink, with which bytes and in what order, for the gather,
 * sequential, buffered and discarding writers. Recording sinks keep each call apart, so a test can
 * tell a plain byte write from a list or a gather write, and failures are switched on by byte
 * count or write number. Most cases run each coroutine to its end on a private io_context; the
 * concurrency case uses a pool of loops and a sink that suspends inside its writes.
 */
#include "core/common/buf/writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/common/buf/testing.h"
#include "core/common/common.h"
#include "core/common/task/loops.h"

namespace norrix::buf {
namespace {

using testing::CollectingWriter;
using testing::MakeMulti;
using testing::RecordingWriter;
using testing::RunSync;
using testing::ScriptedReader;

// Only a view: the text must live until the write has ended. A temporary string passed within a
// RunSync expression does, as RunSync returns only after the coroutine has completed.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A byte sink that also takes gather writes, recording each call.
class GatherSink : public CollectingWriter, public VectoredWriter {
 public:
  std::vector<size_t> gathers;  // blocks per WriteV call
  // Leaves `writes` alone, so that counter shows plain writes only, and ignores fail_after.
  Awaitable<IoResult> WriteV(std::span<const asio::const_buffer> blocks) override {
    gathers.push_back(blocks.size());
    size_t n = 0;
    for (const auto& b : blocks) {
      data.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    co_return IoResult{n, {}};
  }
};

TEST(BufferToBytesWriterTest, OneGatherWritePerList) {
  auto sink = std::make_shared<GatherSink>();
  BufferToBytesWriter w(sink);
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MultiBuffer())));
  // A list holding nothing but empty buffers must count as empty too, or WriteV would be called
  // with no blocks.
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"", ""}))));
  EXPECT_EQ(sink->writes, 0);
  EXPECT_TRUE(sink->gathers.empty());
  // A single buffer takes the plain write even though this sink can gather.
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"one"}))));
  EXPECT_EQ(sink->writes, 1);
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"a", "", "b", "c"}))));
  EXPECT_EQ(sink->gathers, (std::vector<size_t>{3}));
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"d", "e"}))));
  // The second entry would be 5 if the views of the list before were still in the cache.
  EXPECT_EQ(sink->gathers, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(sink->data, "oneabcde");

  // Without gather writes: buffer after buffer, stopping at the first failure.
  auto plain = std::make_shared<CollectingWriter>();
  // "ab" fits, "cd" gets only its "c" in before the error, and "ef" is not tried: three bytes in
  // two writes.
  plain->fail_after = 3;
  BufferToBytesWriter pw(plain);
  Error err = RunSync(pw.WriteMultiBuffer(MakeMulti({"ab", "cd", "ef"})));
  EXPECT_EQ(err, plain->err);
  EXPECT_EQ(plain->data, "abc");
  EXPECT_EQ(plain->writes, 2);
}

TEST(SequentialWriterTest, WritesBuffersInOrderUntilAFailure) {
  auto sink = std::make_shared<CollectingWriter>();
  SequentialWriter w(sink);
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"ab", "", "cd"}))));
  EXPECT_EQ(sink->data, "abcd");
  EXPECT_EQ(sink->writes, 2);
  // The limit counts all bytes collected so far: four are there, so only the "e" of "ef" fits and
  // "gh" is never tried.
  sink->fail_after = 5;
  EXPECT_EQ(RunSync(w.WriteMultiBuffer(MakeMulti({"ef", "gh"}))), sink->err);
  EXPECT_EQ(sink->data, "abcde");
  EXPECT_EQ(sink->writes, 3);
}

TEST(NewWriterTest, PicksTheWriter) {
  auto recording = std::make_shared<RecordingWriter>();
  auto discard = Discard();
  // Compared as Writer pointers, since the Writer and ByteWriter parts of one object can have
  // different addresses.
  EXPECT_EQ(NewWriter(discard).get(), static_cast<Writer*>(discard.get()));
  EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(std::make_shared<CollectingWriter>()).get()),
            nullptr);
}

// A Writer that is also a byte sink, recording both kinds of writes.
class DualWriter : public RecordingWriter, public ByteWriter {
 public:
  // Kept apart from the inherited `writes`, so a test sees whether bytes came through Write or as
  // a list.
  std::vector<std::string> byte_writes;
  int closes = 0;
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override {
    byte_writes.emplace_back(src.begin(), src.end());
    co_return IoResult{src.size(), {}};
  }
};

class ClosableRecordingWriter : public RecordingWriter, public common::Closable {
 public:
  int closes = 0;
  Error Close() override {
    ++closes;
    return {};
  }
};

TEST(BufferedWriterTest, HoldsSmallWritesUntilFlushed) {
  auto under = std::make_shared<ClosableRecordingWriter>();
  BufferedWriter w(under);
  EXPECT_EQ(RunSync(w.Write(Bytes("0123456789"))).n, 10u);
  EXPECT_FALSE(RunSync(w.WriteByte('!')));
  EXPECT_TRUE(under->writes.empty());
  EXPECT_FALSE(RunSync(w.Flush()));
  EXPECT_EQ(under->writes, (std::vector<std::vector<std::string>>{{"0123456789!"}}));
  EXPECT_FALSE(RunSync(w.Flush()));  // nothing held: nothing written
  EXPECT_EQ(under->writes.size(), 1u);

  // A full buffer goes out by itself; the rest stays held.
  std::string big(3000, 'x');
  // 2048 bytes fill the buffer and go out, 952 stay held; the returned count covers both.
  EXPECT_EQ(RunSync(w.Write(Bytes(big))).n, 3000u);
  ASSERT_EQ(under->writes.size(), 2u);
  EXPECT_EQ(under->writes[1][0].size(), 2048u);
  // 1201 bytes meet 952 held: the first 1096 complete the buffer, and 104 of 'y' plus the "z" stay
  // for Close to flush.
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({std::string(1200, 'y'), "z"}))));
  ASSERT_EQ(under->writes.size(), 3u);
  EXPECT_EQ(under->writes[2][0], std::string(952, 'x') + std::string(1096, 'y'));
  EXPECT_FALSE(RunSync(w.Close()));
  EXPECT_EQ(under->writes[3][0], std::string(104, 'y') + "z");
  EXPECT_EQ(under->closes, 1);
}

TEST(BufferedWriterTest, UnbufferedWritesGoOutAtOnce) {
  auto dual = std::make_shared<DualWriter>();
  BufferedWriter w(dual);
  RunSync(w.Write(Bytes("head")));
  EXPECT_FALSE(RunSync(w.SetBuffered(false)));  // flushes what was held
  // The flush prefers the byte sink when the writer has one, so "head" shows up here and not in
  // `writes`.
  EXPECT_EQ(dual->byte_writes, (std::vector<std::string>{"head"}));
  RunSync(w.Write(Bytes("a")));
  RunSync(w.Write(Bytes("b")));
  EXPECT_EQ(dual->byte_writes, (std::vector<std::string>{"head", "a", "b"}));
  // An unbuffered list is handed on whole, with its two buffers unmerged, even though this writer
  // is also a byte sink.
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(MakeMulti({"c", "d"}))));
  EXPECT_EQ(dual->writes, (std::vector<std::vector<std::string>>{{"c", "d"}}));

  // Over a plain Writer, unbuffered bytes still pass through the buffer, flushed every piece.
  auto plain = std::make_shared<RecordingWriter>();
  BufferedWriter pw(plain);
  RunSync(pw.SetBuffered(false));
  RunSync(pw.Write(Bytes("x")));
  RunSync(pw.Write(Bytes("y")));
  EXPECT_EQ(plain->writes, (std::vector<std::vector<std::string>>{{"x"}, {"y"}}));
}

TEST(BufferedWriterTest, FailedFlushIsReportedAndNotRetried) {
  auto under = std::make_shared<ClosableRecordingWriter>();
  // Failed writes are not recorded, so the write number stays at 1 and each write fails until
  // fail_at is set back to 0.
  under->fail_at = 1;
  BufferedWriter w(under);
  RunSync(w.Write(Bytes("abc")));
  EXPECT_EQ(RunSync(w.Flush()), under->err);
  under->fail_at = 0;
  EXPECT_FALSE(RunSync(w.Flush()));  // the lost bytes are not written again
  EXPECT_TRUE(under->writes.empty());
  // Close stops at a failed flush and leaves the underlying writer open.
  RunSync(w.Write(Bytes("d")));
  under->fail_at = 1;
  EXPECT_EQ(RunSync(w.Close()), under->err);
  EXPECT_EQ(under->closes, 0);
  // A write that fills the buffer reports what was poured before the failure.
  IoResult r = RunSync(w.Write(Bytes(std::string(2100, 'q'))));
  // The failed Close has already dropped the "d", so the buffer starts empty: 2048 of the 2100
  // bytes are poured, the flush fails, and the last 52 are not taken.
  EXPECT_EQ(r.n, 2048u);
  EXPECT_EQ(r.err, under->err);
}

// A writer whose writes suspend, and which checks that no two writes overlap.
class SlowWriter : public Writer {
 public:
  std::atomic<int> in_write{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> total{0};
  std::string bytes;  // touched only inside a write

  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    // A count other than zero on entry means another write is still between its first and last
    // line.
    if (in_write.fetch_add(1) != 0) overlapped = true;
    auto ex = co_await asio::this_coro::executor;
    // Each post suspends the write and lets other tasks run, giving an overlapping write the
    // chance to show.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    for (const Buffer& b : mb) bytes += b.String();
    total += mb.Len();
    in_write.fetch_sub(1);
    co_return Error();
  }
};

TEST(BufferedWriterTest, ConcurrentWritersFromSeveralThreads) {
  task::Loops pool(4);
  pool.Start();
  auto under = std::make_shared<SlowWriter>();
  BufferedWriter w(under);
  constexpr int kWriters = 4;
  constexpr int kPieces = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kWriters; ++t) {
    // With use_future, an exception thrown in a writer comes out of get() below.
    done.push_back(asio::co_spawn(
        pool.Next(),
        [&w, t]() -> Awaitable<void> {
          // 37 does not divide 2048, so pieces get cut at buffer ends: 55 of them make 2035 bytes,
          // and the next has room for only 13.
          std::string piece(37, static_cast<char>('a' + t));
          for (int i = 0; i < kPieces; ++i) {
            co_await w.Write(Bytes(piece));
            if (i % 50 == 0) co_await w.Flush();
          }
        },
        asio::use_future));
  }
  // All writers must be done before Close, whose flush brings out the last held bytes; a later
  // write could leave some behind and the totals would fall short.
  for (auto& f : done) f.get();
  std::promise<Error> closed;
  asio::co_spawn(
      pool.Next(), [&]() -> Awaitable<void> { closed.set_value(co_await w.Close()); },
      asio::detached);
  // Waiting here also orders the pool's writes before the plain read of `bytes` below.
  EXPECT_FALSE(closed.get_future().get());
  pool.Stop();
  EXPECT_FALSE(under->overlapped);
  EXPECT_EQ(under->total, int64_t{kWriters} * kPieces * 37);
  // Each piece went in whole: every run of one letter is a multiple of 37 bytes long... unless a
  // flush cut it, so check the counts per letter instead.
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_EQ(std::count(under->bytes.begin(), under->bytes.end(), 'a' + t), kPieces * 37);
  }
}

TEST(DiscardTest, TakesEverything) {
  auto d = Discard();
  EXPECT_FALSE(RunSync(d->WriteMultiBuffer(MakeMulti({"abc"}))));
  EXPECT_EQ(RunSync(d->Write(Bytes("12345"))).n, 5u);
  // With 2048 bytes of storage the 5000 arrive as 2048, 2048 and 904; the last two come together
  // with the end of the stream and must still be counted.
  ScriptedReader src({{std::string(5000, 'x'), {}}, {"yz", EndOfStream()}});
  auto [n, err] = RunSync(d->ReadFrom(src));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 5002);
  Error boom = Error::Foreign("boom");
  ScriptedReader failing({{"ab", boom}});
  auto [n2, err2] = RunSync(d->ReadFrom(failing));
  EXPECT_EQ(err2, boom);
  EXPECT_EQ(n2, 2);
}

TEST(BufferedWriterTest, ReadFromCopiesUnbuffered) {
  auto under = std::make_shared<RecordingWriter>();
  BufferedWriter w(under);
  RunSync(w.Write(Bytes("hdr")));
  ScriptedReader src({{"body1", {}}, {"body2", {}}});
  auto [n, err] = RunSync(w.ReadFrom(src));
  EXPECT_FALSE(err);
  // The count covers the source only, 5 + 5; the three held bytes of "hdr" go out first and are
  // not part of it.
  EXPECT_EQ(n, 10);
  EXPECT_EQ(under->All(), "hdrbody1body2");
}

}  // namespace
}  // namespace norrix::buf
