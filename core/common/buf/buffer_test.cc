/*
 * Exercises the buffer's index arithmetic, its bounds checks, its reads from a source and its
 * block ownership. Most tests build a short text with Make, change the indices and compare what
 * remains visible. Scripted readers supply chosen chunks and errors and count read calls, and
 * RunSync drives the coroutines to their result within the test. Bounds violations abort, so they
 * are checked in death tests.
 */
#include "core/common/buf/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/testing.h"

namespace norrix::buf {
namespace {

using testing::RunSync;
using testing::ScriptedReader;

std::string Text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

Buffer Make(std::string_view s) {
  Buffer b = New();
  b.WriteString(s);
  return b;
}

TEST(BufferTest, FillsUpToItsStorage) {
  Buffer b = New();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.IsFull());
  std::vector<uint8_t> big(3000, 'x');
  // Only the first 2048 of the 3000 bytes fit, and the short count is the sole sign of the loss.
  EXPECT_EQ(b.Write(big), 2048);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.Write(std::span(big).first(10)), 0);
  Error err = b.WriteByte('y');
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "norrix/core/common/buf: buffer full");
  EXPECT_EQ(b.Len(), 2048);
  // Extending a full buffer by zero is legal, because the end stays at 2048 and does not pass the
  // storage.
  EXPECT_TRUE(b.Extend(0).empty());
  // Consumed bytes at the front do not make room at the tail.
  b.Advance(100);
  EXPECT_TRUE(b.IsFull());
}

TEST(BufferTest, NegativePositionsCountFromTheEnd) {
  Buffer b = Make("abcdef");
  // With six bytes of content, -2 resolves to 4, leaving the bytes at 4 and 5.
  EXPECT_EQ(Text(b.BytesFrom(-2)), "ef");
  EXPECT_EQ(Text(b.BytesTo(-2)), "abcd");
  EXPECT_EQ(Text(b.BytesRange(1, -1)), "bcde");
  b.Resize(2, 4);
  EXPECT_EQ(b.String(), "cd");
  Buffer c = Make("abcdef");
  c.Advance(-1);
  EXPECT_EQ(c.String(), "f");
  // Resize may grow the content into the tail; Byte may look past the content.
  Buffer d = Make("abcdef");
  d.Resize(0, 3);
  EXPECT_EQ(d.String(), "abc");
  // Shrinking moved only the end index, so the old bytes still lie in the tail and the next Resize
  // can bring them back.
  EXPECT_EQ(d.Byte(4), 'e');
  d.Resize(1, 6);
  EXPECT_EQ(d.String(), "bcdef");
  d.SetByte(0, 'B');
  EXPECT_EQ(d.String(), "Bcdef");
}

TEST(BufferDeathTest, OutOfBoundsStopsTheProcess) {
  // The threadsafe style re-executes the test binary for each death test instead of continuing in
  // a bare fork, which matters if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Make("abcdef").Resize(4, 2), "Invalid slice");
  EXPECT_DEATH(
      {
        Buffer b = New();
        b.Extend(2048);
        b.Extend(1);
      },
      "extending out of bound");
  EXPECT_DEATH(Make("ab").Extend(-1), "extending out of bound");
  EXPECT_DEATH(Make("abcdef").BytesFrom(7), "outside the content");
  // The length is added once: -7 + 6 is -1, still before the content.
  EXPECT_DEATH(Make("abcdef").BytesRange(-7, 2), "outside the content");
  EXPECT_DEATH(Make("abcdef").Advance(7), "outside the content");
  EXPECT_DEATH(Make("abcdef").Resize(0, 2049), "outside the storage");
  EXPECT_DEATH(Make("abcdef").Byte(2048), "outside the storage");
  // SetByte does not count negative positions from the end, so -1 with the start at 0 falls before
  // the storage.
  EXPECT_DEATH(Make("abcdef").SetByte(-1, 0), "outside the storage");
}

TEST(BufferTest, ReadConsumesAndResetsWhenDrained) {
  Buffer b = Make("abcdef");
  uint8_t dst[4];
  IoResult r = b.Read(dst);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(b.String(), "ef");
  r = b.Read(dst);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(Text(std::span(dst, 2)), "ef");
  // Drained: both indices are back at 0, so the whole storage is free again.
  EXPECT_EQ(b.Extend(2048).size(), 2048u);
  // Extend made the whole block content again; without this Clear the next read would return bytes
  // instead of the end of stream.
  b.Clear();
  r = b.Read(dst);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, EndOfStream());
}

TEST(BufferTest, ReadFullFromChecksRoomBeforeReading) {
  Buffer b = New();
  b.Extend(2040);
  ScriptedReader src({{"0123456789", {}}});
  IoResult r = RunSync(b.ReadFullFrom(src, 10));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.String(), "norrix/core/common/buf: out of bound: 2050");
  // Zero reads shows that the room check came first and the source kept its data.
  EXPECT_EQ(src.reads(), 0);
  EXPECT_EQ(b.Len(), 2040);
}

TEST(BufferTest, ReadFullFromOutcomes) {
  struct Case {
    std::vector<ScriptedReader::Step> script;
    int32_t size;
    std::string content;
    Error err;
  };
  // The table separates an end of stream before the first byte, passed on as it is, from one after
  // some bytes, reported as unexpected. Other errors come through unchanged, and bytes that
  // arrived stay in the buffer.
  Error boom = Error::Foreign("boom");
  std::vector<Case> cases = {
      {{{"ab", {}}, {"cde", {}}}, 5, "abcde", {}},
      {{{"abc", EndOfStream()}}, 5, "abc", UnexpectedEndOfStream()},
      {{}, 5, "", EndOfStream()},
      {{{"ab", boom}}, 5, "ab", boom},
      {{{"abcdef", EndOfStream()}}, 6, "abcdef", {}},  // full: the error is dropped
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Buffer b = New();
    ScriptedReader src(cases[i].script);
    IoResult r = RunSync(b.ReadFullFrom(src, cases[i].size));
    EXPECT_EQ(b.String(), cases[i].content) << i;
    EXPECT_EQ(r.n, cases[i].content.size()) << i;
    EXPECT_EQ(r.err, cases[i].err) << i << " " << r.err.String();
  }
}

TEST(BufferTest, ReadFromIsOneReadCall) {
  Buffer b = Make("x");
  ScriptedReader src({{"abc", {}}, {"def", {}}});
  IoResult r = RunSync(b.ReadFrom(src));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(b.String(), "xabc");
  // The second scripted chunk stays unread although there is room for it.
  EXPECT_EQ(src.reads(), 1);
}

TEST(BufferTest, NullBufferAndOwnership) {
  Buffer null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.Len(), 0);
  EXPECT_TRUE(null.IsEmpty());
  EXPECT_FALSE(null.IsFull());
  null.Release();
  null.Release();

  Buffer a = Make("hello");
  Buffer b = std::move(a);
  EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move): moved-from is null by contract
  EXPECT_EQ(b.String(), "hello");
  b.Release();
  EXPECT_TRUE(b.IsNull());
  b.Release();
  // The storage went back to the pool and is handed out again, old bytes and all.
  Buffer c = New();
  // The new buffer is empty, yet index 0 is within its storage, so Byte can show the leftover 'h'.
  // This relies on the pool handing back the block just released.
  EXPECT_EQ(c.Byte(0), 'h');
}

}  // namespace
}  // namespace norrix::buf
