/*
 * Checks the list operations mostly by buffer lengths, since where the cuts fall matters as much
 * as the bytes. Lists are built from lengths or from texts, changed by one operation, and then
 * both the part taken and the rest are compared. Scripted sources cover reading to the end and
 * failing midway, and the last test uses a MultiBufferContainer as both source and sink.
 */
#include "core/common/buf/multi_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/container.h"
#include "core/common/buf/testing.h"

namespace norrix::buf {
namespace {

using testing::Lens;
using testing::MakeMulti;
using testing::RunSync;
using testing::ScriptedReader;

using Lengths = std::vector<int32_t>;

// Fills the first buffer with 'a', the second with 'b' and so on, so a single byte tells which
// buffer it came from. Each length must fit in one buffer.
MultiBuffer OfLengths(const Lengths& lens) {
  MultiBuffer mb;
  char c = 'a';
  for (int32_t n : lens) {
    Buffer b = New();
    b.WriteString(std::string(static_cast<size_t>(n), c++));
    mb.push_back(std::move(b));
  }
  return mb;
}

TEST(MultiBufferTest, SplitSizeNeverCutsBuffersAfterTheFirst) {
  struct Case {
    int32_t size;
    Lengths first;
    Lengths rest;
  };
  // Size 500 cuts the first buffer, while 1500 moves only one, since a second would make 2000.
  // Zero and negative sizes give one empty buffer and leave the rest whole.
  for (const Case& c : std::vector<Case>{{500, {500}, {500, 1000, 1000}},
                                         {1500, {1000}, {1000, 1000}},
                                         {2000, {1000, 1000}, {1000}},
                                         {3000, {1000, 1000, 1000}, {}},
                                         {5000, {1000, 1000, 1000}, {}},
                                         {0, {0}, {1000, 1000, 1000}},
                                         {-5, {0}, {1000, 1000, 1000}}}) {
    MultiBuffer mb = OfLengths({1000, 1000, 1000});
    MultiBuffer first = SplitSize(mb, c.size);
    EXPECT_EQ(Lens(first), c.first) << c.size;
    EXPECT_EQ(Lens(mb), c.rest) << c.size;
    // No byte is lost or duplicated, wherever the split falls.
    EXPECT_EQ(first.Len() + mb.Len(), 3000) << c.size;
  }
  // The cut copies the leading bytes; the rest keeps the others in order.
  MultiBuffer mb = MakeMulti({"abcdef", "gh"});
  MultiBuffer first = SplitSize(mb, 4);
  EXPECT_EQ(first.String(), "abcd");
  EXPECT_EQ(mb.String(), "efgh");
  // Empty buffers move along while the total permits.
  MultiBuffer with_empty = MakeMulti({"ab", "", "cd"});
  // "ab" reaches the limit of 2, the empty buffer adds nothing and still moves, and "cd" would
  // make 4.
  EXPECT_EQ(Lens(SplitSize(with_empty, 2)), (Lengths{2, 0}));
  EXPECT_EQ(Lens(with_empty), (Lengths{2}));
  MultiBuffer none;
  EXPECT_EQ(SplitSize(none, 10).size(), 0u);
}

TEST(MultiBufferTest, SplitBytes) {
  // Empty buffers at the front are released even when the destination has no room.
  MultiBuffer mb = MakeMulti({"", "", "abc", ""});
  EXPECT_EQ(SplitBytes(mb, {}), 0);
  EXPECT_EQ(Lens(mb), (Lengths{3, 0}));

  MultiBuffer two = OfLengths({2048, 452});
  std::vector<uint8_t> dst(2100);
  // All 2048 bytes of the first buffer and 52 of the second, which leaves 452 - 52 = 400.
  EXPECT_EQ(SplitBytes(two, dst), 2100);
  EXPECT_EQ(Lens(two), (Lengths{400}));
  EXPECT_EQ(dst[2047], 'a');
  EXPECT_EQ(dst[2048], 'b');

  MultiBuffer all = MakeMulti({"ab", "cd"});
  std::vector<uint8_t> big(10);
  EXPECT_EQ(SplitBytes(all, big), 4);
  // Drained buffers leave the list, even though dst had room for more.
  EXPECT_EQ(all.size(), 0u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 4), "abcd");
}

TEST(MultiBufferTest, MergeBytesFillsTheLastBufferFirst) {
  MultiBuffer mb = OfLengths({2000});
  MergeBytes(mb, std::string(100, 'z'));
  // 48 bytes fill the last buffer up to 2048 and the other 52 need a new one.
  EXPECT_EQ(Lens(mb), (Lengths{2048, 52}));
  MergeBytes(mb, std::string_view());
  // Appending nothing must not add an empty buffer.
  EXPECT_EQ(mb.size(), 2u);
  MultiBuffer fresh;
  MergeBytes(fresh, std::string(5000, 'q'));
  EXPECT_EQ(Lens(fresh), (Lengths{2048, 2048, 904}));
}

TEST(MultiBufferTest, MergeMultiMovesBuffers) {
  MultiBuffer dest = MakeMulti({"ab"});
  MultiBuffer src = MakeMulti({"cd", "ef"});
  // Taken before the merge, because src has no buffers afterwards.
  const uint8_t* moved = src[0].Bytes().data();
  MergeMulti(dest, src);
  EXPECT_EQ(dest.String(), "abcdef");
  EXPECT_EQ(dest[1].Bytes().data(), moved);  // no bytes copied
  EXPECT_EQ(src.size(), 0u);
  EXPECT_TRUE(src.IsEmpty());
}

TEST(MultiBufferTest, SplitFirstAndRelease) {
  MultiBuffer mb = MakeMulti({"ab", "cd"});
  Buffer first = SplitFirst(mb);
  EXPECT_EQ(first.String(), "ab");
  EXPECT_EQ(mb.String(), "cd");
  SplitFirst(mb);
  // The second buffer was taken and dropped just above, so the list is empty here.
  EXPECT_TRUE(SplitFirst(mb).IsNull());
  MultiBuffer r = MakeMulti({"x", "y"});
  ReleaseMulti(r);
  EXPECT_EQ(r.size(), 0u);
}

TEST(MultiBufferTest, CopyLeavesTheListAlone) {
  MultiBuffer mb = OfLengths({2048, 2048});
  std::vector<uint8_t> dst(3000);
  EXPECT_EQ(mb.Copy(dst), 3000);
  EXPECT_EQ(Lens(mb), (Lengths{2048, 2048}));
  // The first 2048 bytes are 'a', so byte 2999 comes from the second buffer, which was copied only
  // in part.
  EXPECT_EQ(dst[2999], 'b');
  EXPECT_EQ(MakeMulti({"a", "", "bc"}).String(), "abc");
  EXPECT_TRUE(MakeMulti({"", ""}).IsEmpty());
  EXPECT_EQ(MultiBuffer().Len(), 0);
}

TEST(MultiBufferTest, ReadFromSource) {
  // The end of the stream comes along with the last bytes, and none of them may be lost: 5000 =
  // 2048 + 2048 + 904.
  ScriptedReader five({{std::string(5000, 'x'), EndOfStream()}});
  auto [mb, err] = RunSync(ReadFrom(five));
  EXPECT_FALSE(err);
  EXPECT_EQ(Lens(mb), (Lengths{2048, 2048, 904}));

  ScriptedReader empty;
  auto [none, err2] = RunSync(ReadFrom(empty));
  EXPECT_FALSE(err2);
  EXPECT_EQ(none.size(), 0u);

  Error boom = Error::Foreign("boom");
  ScriptedReader failing({{"0123456789", boom}});
  auto [part, err3] = RunSync(ReadFrom(failing));
  EXPECT_EQ(err3, boom);
  // The bytes that arrived before the failure come back beside the error.
  EXPECT_EQ(Lens(part), (Lengths{10}));
}

TEST(MultiBufferTest, ReadAllToBytes) {
  ScriptedReader empty;
  auto none = RunSync(ReadAllToBytes(empty));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Neither step carries an error; the stream ends when the script runs out. The two pieces must
  // join into 3 + 4000 bytes.
  ScriptedReader src({{"abc", {}}, {std::string(4000, 'd'), {}}});
  auto all = RunSync(ReadAllToBytes(src));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4003u);
  EXPECT_EQ((*all)[2], 'c');
  EXPECT_EQ((*all)[4002], 'd');

  Error boom = Error::Foreign("boom");
  ScriptedReader failing({{"abc", boom}});
  auto failed = RunSync(ReadAllToBytes(failing));
  // Unlike ReadFrom, the bytes read before the failure are not handed out.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
}

TEST(MultiBufferContainerTest, StandsInForStreams) {
  MultiBufferContainer c;
  auto empty = RunSync(c.ReadMultiBuffer());
  ASSERT_TRUE(empty.has_value());
  // Reading buffers from an empty container gives an empty list without an error, while the
  // byte-level Read below reports the end of the stream.
  EXPECT_EQ(empty->size(), 0u);
  uint8_t dst[4];
  EXPECT_EQ(RunSync(c.Read(dst)).err, EndOfStream());

  std::string_view text = "hello world";
  IoResult w = RunSync(c.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  EXPECT_EQ(w.n, text.size());
  EXPECT_FALSE(RunSync(c.WriteMultiBuffer(MakeMulti({"!"}))));
  EXPECT_EQ(c.String(), "hello world!");
  IoResult r = RunSync(c.Read(dst));
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(c.String(), "o world!");
  auto rest = RunSync(c.ReadMultiBuffer());
  EXPECT_EQ(rest->String(), "o world!");
  // ReadMultiBuffer hands over all the content at once, whereas Read took just the 4 bytes that
  // fit.
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(RunSync(c.WriteMultiBuffer(MakeMulti({"x"}))));
  EXPECT_FALSE(c.Close());
  // Close discards the "x" that was still unread.
  EXPECT_TRUE(c.IsEmpty());
}

}  // namespace
}  // namespace norrix::buf
