#include "core/common/crypto/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/cryption.h"

namespace norrix::crypto {
namespace {

using buf::testing::CollectingWriter;
using buf::testing::RecordingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;

std::string Field(uint16_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// Reads to the end; the text, after checking that the end was a clean end of stream.
std::string ReadToEnd(buf::Reader& r) {
  std::string got;
  for (;;) {
    auto mb = RunSync(r.ReadMultiBuffer());
    if (!mb) {
      EXPECT_EQ(mb.error(), buf::EndOfStream());
      return got;
    }
    got += mb->String();
  }
}

TEST(ChunkStreamWriterTest, CutsIntoChunksOfAtMost8192Bytes) {
  auto sink = std::make_shared<RecordingWriter>();
  ChunkStreamWriter w(std::make_shared<PlainChunkSizeParser>(), sink);
  buf::MultiBuffer mb;
  std::vector<std::string> parts;
  for (char c : std::string("abcde")) {
    parts.emplace_back(2000, c);
    buf::MergeMulti(mb, buf::testing::MakeMulti({parts.back()}));
  }
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
  // One downstream write: 1F 40 and four buffers, then 07 D0 and the fifth.
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0], (std::vector<std::string>{Field(8000), parts[0], parts[1], parts[2],
                                                       parts[3], Field(2000), parts[4]}));

  // An empty list is the end marker.
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(buf::MultiBuffer())));
  ASSERT_EQ(sink->writes.size(), 2u);
  EXPECT_EQ(sink->writes[1], (std::vector<std::string>{std::string("\0\0", 2)}));
}

TEST(ChunkStreamReaderTest, ReadsChunksUntilTheEndMarker) {
  auto src = std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{
      {Field(3) + "ab", {}}, {"c" + Field(2) + "de" + Field(0), {}}});
  auto r = NewChunkStreamReader(std::make_shared<PlainChunkSizeParser>(), src);
  EXPECT_EQ(ReadToEnd(*r), "abcde");
}

TEST(ChunkStreamReaderTest, StreamEndingInsideALengthField) {
  struct Case {
    std::string bytes;
    Error want;
  };
  for (const Case& c : std::vector<Case>{{"", buf::EndOfStream()},
                                         {std::string(1, '\0'), buf::UnexpectedEndOfStream()}}) {
    auto r = NewChunkStreamReader(
        std::make_shared<PlainChunkSizeParser>(),
        std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{{c.bytes, {}}}));
    EXPECT_EQ(RunSync(r->ReadMultiBuffer()).error(), c.want);
  }
}

TEST(ChunkStreamReaderTest, ChunkCountOneStopsAfterTheFirstChunk) {
  // The frame's data arrives in pieces; what follows it must stay in the shared reader.
  auto src = std::make_shared<ScriptedReader>(
      std::vector<ScriptedReader::Step>{{Field(5) + "he", {}}, {"llo" + Field(2), {}}, {"xy", {}}});
  auto shared = AsBufferedReader(src);
  EXPECT_EQ(AsBufferedReader(shared), shared);  // a buffered source is used as it is
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), shared, 1);
  EXPECT_EQ(ReadToEnd(*r), "hello");
  // The next frame is untouched: its length field is the next thing the shared reader gives.
  auto next =
      NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), shared, 1);
  EXPECT_EQ(RunSync(next->ReadMultiBuffer())->String(), "xy");
  EXPECT_EQ(RunSync(next->ReadMultiBuffer()).error(), buf::EndOfStream());

  // A frame of length 0 ends at once.
  auto empty = NewChunkStreamReaderWithChunkCount(
      std::make_shared<PlainChunkSizeParser>(),
      std::make_shared<ScriptedReader>(std::vector<ScriptedReader::Step>{{Field(0) + "zz", {}}}),
      1);
  EXPECT_EQ(RunSync(empty->ReadMultiBuffer()).error(), buf::EndOfStream());
}

TEST(CryptionTest, WriterAndReaderApplyTheKeyStream) {
  const std::vector<uint8_t> key(16, 0x11);
  const std::vector<uint8_t> iv(16, 0x22);
  const std::string text = "attack at dawn, then retreat at dusk";
  std::vector<uint8_t> expected(text.begin(), text.end());
  NewAesCTRStream(key, iv)->XORKeyStream(expected, expected);

  // Byte writes and list writes continue one key stream; the caller's bytes stay as they are.
  auto sink = std::make_shared<CollectingWriter>();
  auto w = NewCryptionWriter(NewAesCTRStream(key, iv), sink);
  const std::string head = text.substr(0, 10);
  auto r1 = RunSync(w->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()}));
  EXPECT_EQ(r1.n, head.size());
  EXPECT_FALSE(r1.err);
  EXPECT_EQ(head, text.substr(0, 10));
  EXPECT_FALSE(RunSync(w->WriteMultiBuffer(buf::testing::MakeMulti({text.substr(10)}))));
  EXPECT_EQ(sink->data, std::string(expected.begin(), expected.end()));

  auto failing = std::make_shared<CollectingWriter>();
  failing->fail_after = 3;
  auto wf = NewCryptionWriter(NewAesCTRStream(key, iv), failing);
  auto rf = RunSync(wf->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  EXPECT_EQ(rf.n, 0u);
  EXPECT_EQ(rf.err, failing->err);

  // The reader deciphers what each read brought, across reads.
  auto src = std::make_shared<ScriptedReader>(
      std::vector<ScriptedReader::Step>{{std::string(expected.begin(), expected.begin() + 7), {}},
                                        {std::string(expected.begin() + 7, expected.end()), {}}});
  auto r = NewCryptionReader(NewAesCTRStream(key, iv), src);
  std::string got;
  for (;;) {
    std::vector<uint8_t> chunk(16);
    auto res = RunSync(r->Read(chunk));
    got.append(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) {
      EXPECT_EQ(res.err, buf::EndOfStream());
      break;
    }
  }
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace norrix::crypto
