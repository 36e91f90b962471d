/*
 * Runs the readers over scripted sources and checks what comes out call by call. A source gives
 * out its steps in order and then reports the end of the stream. RunSync drives one coroutine to
 * its result, so a test is a plain sequence of calls in which held data and pending errors carry
 * over to the next line. Where a source counts its reads, the count tells whether an answer came
 * from stored state or from the source.
 */
#include "core/common/buf/readers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>

#include "core/common/buf/container.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/testing.h"

namespace norrix::buf {
namespace {

using testing::CollectingWriter;
using testing::Lens;
using testing::PolledSteps;
using testing::RunSync;
using testing::ScriptedMultiReader;
using testing::ScriptedReader;

using Lengths = std::vector<int32_t>;

// A default step brings neither data nor an error, which is the case the reader's retry counter
// exists for.
std::vector<ScriptedReader::Step> Empties(int n) {
  return std::vector<ScriptedReader::Step>(static_cast<size_t>(n), ScriptedReader::Step{});
}

// Pins both sides of the limit of 64. After 63 empty reads the counter stands at 63, so a 64th
// read is made and finds "12345"; with 64 empty steps the counter reaches 64 and the call fails.
TEST(SingleReaderTest, CutsOffASourceThatKeepsReturningNothing) {
  auto script = Empties(63);
  script.push_back({"12345", {}});
  SingleReader ok(std::make_shared<ScriptedReader>(script));
  auto got = RunSync(ok.ReadMultiBuffer());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->String(), "12345");

  SingleReader stuck(std::make_shared<ScriptedReader>(Empties(64)));
  auto failed = RunSync(stuck.ReadMultiBuffer());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().String(),
            "norrix/core/common/buf: Reader returns too many empty payloads.");
}

TEST(SingleReaderTest, ErrorThatCameWithDataComesNext) {
  // End of stream with data: data first, then the end.
  auto eof_src =
      std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{{"abc", EndOfStream()}});
  SingleReader eof(eof_src);
  EXPECT_EQ(RunSync(eof.ReadMultiBuffer())->String(), "abc");
  EXPECT_EQ(RunSync(eof.ReadMultiBuffer()).error(), EndOfStream());

  // A failure that the source reports only once is not lost behind the data.
  Error boom = Error::Foreign("authentication failed");
  auto src = std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{{"abc", boom}});
  SingleReader r(src);
  EXPECT_EQ(RunSync(r.ReadMultiBuffer())->String(), "abc");
  EXPECT_EQ(RunSync(r.ReadMultiBuffer()).error(), boom);
  // One read so far: the second call took boom from the pending slot without touching the source.
  // Taking it also clears the slot, so the next call reads again and meets the end of the script.
  EXPECT_EQ(src->reads(), 1);
  EXPECT_EQ(RunSync(r.ReadMultiBuffer()).error(), EndOfStream());
}

TEST(NewReaderTest, PicksTheReader) {
  auto container = std::make_shared<MultiBufferContainer>();
  // The container already is a Reader, so the same object must come back even with vectored reads
  // on; a wrapper would have another address.
  EXPECT_EQ(NewReader(container, true).get(), static_cast<Reader*>(container.get()));
  auto plain = std::make_shared<ScriptedReader>();
  // A source that is no RawSocket gets a SingleReader whatever the switch says.
  EXPECT_NE(dynamic_cast<SingleReader*>(NewReader(plain, true).get()), nullptr);
  EXPECT_NE(dynamic_cast<SingleReader*>(NewReader(plain, false).get()), nullptr);
}

// Tests ReadVFlagValue and ReadVOn directly, because ReadVEnabled keeps its first answer for the
// whole process and could not follow the changing environment.
TEST(NewReaderTest, ReadVFlag) {
  struct Case {
    const char* dotted;
    const char* upper;
    std::string want;
  };
  // A null entry means the variable is unset. When both names are set the dotted one wins:
  // "enable" with "off" gives "enable".
  for (const Case& c : std::vector<Case>{{nullptr, nullptr, "NOT_DEFINED_AT_ALL"},
                                         {"auto", nullptr, "auto"},
                                         {nullptr, "enable", "enable"},
                                         {"", "enable", ""},
                                         {"enable", "off", "enable"}}) {
    if (c.dotted) {
      setenv("norrix.buf.readv", c.dotted, 1);
    } else {
      unsetenv("norrix.buf.readv");
    }
    if (c.upper) {
      setenv("NORRIX_BUF_READV", c.upper, 1);
    } else {
      unsetenv("NORRIX_BUF_READV");
    }
    EXPECT_EQ(ReadVFlagValue(), c.want);
  }
  // Clears both names, or the last row would stay in the environment of tests that run later in
  // this process.
  unsetenv("norrix.buf.readv");
  unsetenv("NORRIX_BUF_READV");

  // Vectored reads are the default; only "disable" switches them off.
  for (const auto& [value, on] :
       std::vector<std::pair<std::string, bool>>{{"NOT_DEFINED_AT_ALL", true},
                                                 {"auto", true},
                                                 {"enable", true},
                                                 {"", true},
                                                 {"disable", false}}) {
    EXPECT_EQ(ReadVOn(value), on) << value;
  }
}

// Adds a counted Close to the scripted reader, so a test can see that closing the BufferedReader
// reaches the reader below it.
class ClosableReader : public ScriptedMultiReader, public common::Closable {
 public:
  using ScriptedMultiReader::ScriptedMultiReader;
  int closes = 0;
  Error Close() override {
    ++closes;
    return {};
  }
};

TEST(BufferedReaderTest, ReadAtMostHoldsTheRest) {
  auto src = std::make_shared<ClosableReader>(
      std::vector<ScriptedMultiReader::Step>{{{std::string(2048, 'a')}}, {{"tail"}}});
  BufferedReader r(src);
  auto first = RunSync(r.ReadAtMost(100));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Len(), 100);
  // One underlying read brought 2048 bytes; 100 were split off and 1948 stay held.
  EXPECT_EQ(r.BufferedBytes(), 1948);
  auto rest = RunSync(r.ReadMultiBuffer());
  EXPECT_EQ(rest->Len(), 1948);
  // Still one read: the held rest was handed out whole, without asking the source for more.
  EXPECT_EQ(src->reads(), 1);
  EXPECT_EQ(RunSync(r.ReadMultiBuffer())->String(), "tail");
  auto end = RunSync(r.ReadAtMost(10));
  // With nothing held, ReadAtMost has to read, and passes on the error of that read.
  EXPECT_EQ(end.error(), EndOfStream());
  EXPECT_FALSE(r.Close());
  EXPECT_EQ(src->closes, 1);
}

TEST(BufferedReaderTest, ByteReads) {
  auto src = std::make_shared<ScriptedMultiReader>(
      std::vector<ScriptedMultiReader::Step>{{{"abc", "def"}}, {{"g"}}});
  BufferedReader r(src);
  EXPECT_EQ(*RunSync(r.ReadByte()), 'a');
  // Asking for one byte pulled in the whole first list of six bytes, of which five are left.
  EXPECT_EQ(r.BufferedBytes(), 5);
  uint8_t dst[4];
  IoResult got = RunSync(r.Read(dst));
  // The four bytes cross from the first buffer into the second, so a read is not bounded by one
  // buffer.
  EXPECT_EQ(got.n, 4u);
  EXPECT_EQ(std::string(dst, dst + 4), "bcde");
  got = RunSync(r.Read(dst));
  // A short read: only "f" was held, and held data is returned without a further read to fill the
  // other three places.
  EXPECT_EQ(got.n, 1u);
  EXPECT_EQ(dst[0], 'f');
  EXPECT_EQ(*RunSync(r.ReadByte()), 'g');
  EXPECT_EQ(RunSync(r.ReadByte()).error(), EndOfStream());
  EXPECT_EQ(RunSync(r.Read(dst)).err, EndOfStream());
}

TEST(BufferedReaderTest, SkipConsumesHeldBytesAcrossBuffers) {
  // Empty buffers in the held list are passed over; skipping more than is held empties it.
  auto src = std::make_shared<ScriptedMultiReader>(
      std::vector<ScriptedMultiReader::Step>{{{"abc", "", "def", "gh"}}, {{"ij"}}});
  BufferedReader r(src);
  EXPECT_EQ(*RunSync(r.ReadByte()), 'a');
  // "bc" uses up two of the three and the empty buffer none, so both are drained. "def" is longer
  // than the one that remains, so it is advanced by one and stays.
  r.Skip(3);  // "bc", "", "d"
  EXPECT_EQ(r.Held().size(), 2u);
  EXPECT_EQ(r.Held().String(), "efgh");
  // A count of zero stops at the first non-empty buffer and must leave the list as it is.
  r.Skip(0);
  EXPECT_EQ(r.Held().String(), "efgh");
  r.Skip(100);
  EXPECT_EQ(r.BufferedBytes(), 0);
  EXPECT_EQ(RunSync(r.ReadMultiBuffer())->String(), "ij");
}

TEST(BufferedReaderTest, WriteToSendsHeldDataFirst) {
  auto src = std::make_shared<ScriptedMultiReader>(
      std::vector<ScriptedMultiReader::Step>{{{"abc", "def"}}, {{"gh"}}});
  BufferedReader r(src);
  uint8_t one;
  // Takes "a" away, so that WriteTo starts with "bcdef" held from a half-used list.
  RunSync(r.Read(std::span(&one, 1)));
  CollectingWriter sink;
  auto [n, err] = RunSync(r.WriteTo(sink));
  EXPECT_FALSE(err);
  // The counter starts at the five held bytes and the copy adds the two of "gh".
  EXPECT_EQ(n, 7);
  EXPECT_EQ(sink.data, "bcdefgh");

  Error boom = Error::Foreign("boom");
  auto failing = std::make_shared<ScriptedMultiReader>(
      std::vector<ScriptedMultiReader::Step>{{{"ab"}}, {{}, boom}});
  // Nothing is held here, so both the count and the error come from the copy alone.
  BufferedReader fr(failing);
  CollectingWriter sink2;
  auto [n2, err2] = RunSync(fr.WriteTo(sink2));
  // Compares the root cause, so the check holds even if the copy puts its own error around boom.
  EXPECT_EQ(errors::Cause(err2), boom);
  // The two bytes written before the failure are still counted.
  EXPECT_EQ(n2, 2);
}

TEST(BufferedReaderTest, PolledReadsGiveHeldDataFirst) {
  auto src =
      std::make_shared<PolledSteps>(std::vector<ScriptedMultiReader::Step>{{{"cd"}}, {{"ef"}}});
  MultiBuffer held;
  MergeBytes(held, "ab");
  BufferedReader r(src, std::move(held));
  // The poller has to be r itself. Polling src directly would pass by the held "ab", and the copy
  // below would lose it.
  ASSERT_EQ(r.Poller(), static_cast<PollReader*>(&r));
  testing::RecordingWriter sink;
  EXPECT_FALSE(RunSync(Copy(r, sink)));
  EXPECT_EQ(sink.All(), "abcdef");
  EXPECT_EQ(src->waits, 3);  // none for the held data, one per piece and one for the end

  // Over a reader without polled reads, neither has them.
  BufferedReader plain(std::make_shared<ScriptedMultiReader>());
  EXPECT_EQ(plain.Poller(), nullptr);
}

}  // namespace
}  // namespace norrix::buf
