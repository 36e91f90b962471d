/*
 * Drives NewConnection with scripted readers and recording writers, so what passes through and
 * which parts get closed can be counted. RunSync runs each awaitable to its result, which keeps
 * the tests free of their own event loops. The cases cover copying and buffering of data, repeated
 * Close, closing the write side alone, the default addresses, and the byte forms of source and
 * sink.
 */
#include "core/common/net/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/buf/testing.h"

namespace norrix::net {
namespace {

using buf::testing::RunSync;

// A Writer that records what it is given and whether it was closed.
class ClosableWriter : public buf::testing::RecordingWriter, public common::Closable {
 public:
  // Counts calls and accepts repeated ones, so a test can see that a second Close reaches the
  // writer again.
  Error Close() override {
    ++closes;
    return {};
  }
  int closes = 0;
};

// Returns whatever err the test has set, which shows whether the connection passes the closer's
// result on.
class CountingCloser : public common::Closable {
 public:
  Error Close() override {
    ++closes;
    return err;
  }
  int closes = 0;
  Error err;
};

TEST(ConnectionTest, WriteCopiesBytesIntoBuffersAndReadComesFromTheReader) {
  auto writer = std::make_shared<ClosableWriter>();
  auto reader = std::make_shared<buf::testing::ScriptedMultiReader>(
      std::vector<buf::testing::ScriptedMultiReader::Step>{{{"hello ", "world"}}});
  auto conn = NewConnection({ConnectionInputMulti(writer), ConnectionOutputMulti(reader)});

  // More than two buffers' worth: split over pooled buffers, reported as written whole.
  std::string big(5000, 'x');
  buf::IoResult w =
      RunSync(conn->Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
  EXPECT_EQ(w.n, big.size());
  EXPECT_FALSE(w.err);
  ASSERT_EQ(writer->writes.size(), 1u);
  // If buffers are filled whole, 5000 bytes take three only while a buffer holds 1667 to 2499
  // bytes, so a change of buffer size can break this count.
  EXPECT_EQ(writer->writes[0].size(), 3u);
  EXPECT_EQ(writer->All(), big);

  // Byte reads are served from the buffered reader, keeping what does not fit.
  uint8_t dst[4];
  buf::IoResult r = RunSync(conn->Read(dst));
  // Four of the eleven scripted bytes fit; the other seven must survive for the next read, even
  // though it uses the other read method.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), r.n), "hell");
  Result<buf::MultiBuffer> rest = RunSync(conn->ReadMultiBuffer());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->String(), "o world");
  // The script has a single step, already consumed, so this read has to report the end of the
  // stream.
  Result<buf::MultiBuffer> end = RunSync(conn->ReadMultiBuffer());
  ASSERT_FALSE(end);
  EXPECT_TRUE(buf::IsEndOfStream(end.error()));
}

TEST(ConnectionTest, CloseEndsWritesAndClosesEveryPartEachTime) {
  auto writer = std::make_shared<ClosableWriter>();
  auto closer = std::make_shared<CountingCloser>();
  closer->err = errors::New("closer failed");
  auto conn =
      NewConnection({ConnectionInputMulti(writer),
                     ConnectionOutputMulti(std::make_shared<buf::testing::ScriptedMultiReader>()),
                     ConnectionOnClose(closer)});

  // The second call must act like the first: the done flag does not cut Close short, and the
  // closer's error comes back both times.
  EXPECT_EQ(conn->Close(), closer->err);
  EXPECT_EQ(conn->Close(), closer->err);
  EXPECT_EQ(writer->closes, 2);
  EXPECT_EQ(closer->closes, 2);

  std::string bytes = "late";
  buf::IoResult w =
      RunSync(conn->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  // A refused write reports zero bytes, unlike one handed to the writer, which reports its full
  // size.
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, transport::internet::ClosedError());
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, "late");
  EXPECT_EQ(RunSync(conn->WriteMultiBuffer(std::move(mb))), transport::internet::ClosedError());
  // Neither late write may reach the writer, which shows that the flag is tested before any data
  // is handed over.
  EXPECT_TRUE(writer->writes.empty());
}

TEST(ConnectionTest, CloseWriteEndsTheWriterOnly) {
  auto writer = std::make_shared<ClosableWriter>();
  auto closer = std::make_shared<CountingCloser>();
  auto conn =
      NewConnection({ConnectionInputMulti(writer),
                     ConnectionOutputMulti(std::make_shared<buf::testing::ScriptedMultiReader>(
                         std::vector<buf::testing::ScriptedMultiReader::Step>{{{"in"}}})),
                     ConnectionOnClose(closer)});
  EXPECT_FALSE(conn->CloseWrite());
  // The writer is closed once and the on-close closer not at all, because that one belongs to
  // Close.
  EXPECT_EQ(writer->closes, 1);
  EXPECT_EQ(closer->closes, 0);
  Result<buf::MultiBuffer> read = RunSync(conn->ReadMultiBuffer());  // reads go on
  ASSERT_TRUE(read);
  EXPECT_EQ(read->String(), "in");
  conn->Close();
  // After Close the call is refused with the closed error instead of closing the writer once more.
  EXPECT_EQ(conn->CloseWrite(), transport::internet::ClosedError());
}

// Only the remote address is given, so the local one shows the default and proves that the two are
// set independently.
TEST(ConnectionTest, AddressesDefaultToTheUnspecifiedTCPAddressAndDeadlinesAreIgnored) {
  auto conn =
      NewConnection({ConnectionInputMulti(std::make_shared<buf::testing::RecordingWriter>()),
                     ConnectionOutputMulti(std::make_shared<buf::testing::ScriptedMultiReader>()),
                     ConnectionRemoteAddr(TCPDestination(LocalHostIP(), Port(443)))});
  EXPECT_EQ(conn->LocalAddr().String(), "tcp:0.0.0.0:0");
  EXPECT_EQ(conn->RemoteAddr().String(), "tcp:127.0.0.1:443");
  // A deadline of now would expire at once if it were enforced; no error comes back because the
  // call does nothing.
  EXPECT_FALSE(conn->SetDeadline(transport::internet::Clock::now()));
  EXPECT_FALSE(conn->SetReadDeadline(transport::internet::Clock::now()));
}

// The byte forms go through NewWriter and NewReader, so lists of buffers can be used on a plain
// sink and source.
TEST(ConnectionTest, ByteSourceAndSinkAreWrapped) {
  auto sink = std::make_shared<buf::testing::CollectingWriter>();
  auto source = std::make_shared<buf::testing::ScriptedReader>();
  source->Add("from the source");
  auto conn = NewConnection({ConnectionInput(sink), ConnectionOutput(source)});
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, "to the sink");
  EXPECT_FALSE(RunSync(conn->WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(sink->data, "to the sink");
  Result<buf::MultiBuffer> got = RunSync(conn->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "from the source");
}

}  // namespace
}  // namespace norrix::net
