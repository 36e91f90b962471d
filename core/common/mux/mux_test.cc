/*
 * Pins the wire format to exact bytes and the session table to its rules. The writing tests send
 * through a Writer into a RecordingWriter and compare the recorded frames; the reading tests feed
 * hand-written hex through WireReader to ReadMetadata and the payload readers. RunSync runs each
 * coroutine to its result, so the tests set up no loop of their own. The last test works on a
 * SessionManager alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/readers.h"
#include "core/common/buf/testing.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/reader.h"
#include "core/common/mux/session.h"
#include "core/common/mux/writer.h"
#include "core/common/net/address.h"
#include "core/common/testing/hex.h"

namespace norrix::mux {
namespace {

using buf::testing::RecordingWriter;
using buf::testing::RunSync;
using norrix::testing::SpacedHex;
using norrix::testing::UnhexString;

// Each frame the writer handed over, as spaced hex.
std::vector<std::string> Frames(const RecordingWriter& w) {
  std::vector<std::string> out;
  for (const auto& parts : w.writes) {
    std::string frame;
    // One write may hold a frame in several buffers, so they are joined before comparing.
    for (const auto& p : parts) frame += p;
    out.push_back(SpacedHex(frame));
  }
  return out;
}

buf::MultiBuffer Bytes(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, s);
  return mb;
}

// The whole wire arrives in one step and then the stream ends, which the cut-short cases rely on.
std::shared_ptr<buf::BufferedReader> WireReader(const std::string& wire) {
  auto src = std::make_shared<buf::testing::ScriptedMultiReader>(
      std::vector<buf::testing::ScriptedMultiReader::Step>{{{wire}, {}}});
  return std::make_shared<buf::BufferedReader>(src);
}

// The lengths can be counted by hand: the domain case has 4 bytes of ID, status and option, 1 of
// network, 2 of port, 1 of type, 1 of name length and 11 of name, 20 in all (00 14). IPv4 gives 12
// (00 0C) and IPv6 24 (00 18). The option byte is 01 when data follows, and the data length lies
// outside the metadata's count.
TEST(MuxFrameTest, GoldenFrames) {
  const std::string name = "example.com";  // 11 bytes
  struct Case {
    const char* name;
    net::Destination dest;
    protocol::TransferType type;
    std::string data;  // empty: a frame without data
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new domain with data", net::TCPDestination(net::DomainAddress(name), net::Port(443)),
       protocol::TransferType::kStream, "hello",
       "00 14 00 01 01 01 01 01 BB 02 0B " + SpacedHex(name) + " 00 05 " + SpacedHex("hello")},
      {"new ipv4 without data", net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(80)),
       protocol::TransferType::kStream, "", "00 0C 00 01 01 00 01 00 50 01 C0 00 02 01"},
      {"new ipv6 with data", net::TCPDestination(net::ParseAddress("2001:db8::1"), net::Port(8080)),
       protocol::TransferType::kStream, "x",
       "00 18 00 01 01 01 01 1F 90 03 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 01 78"},
      {"new udp datagram", net::UDPDestination(net::ParseAddress("127.0.0.1"), net::Port(53)),
       protocol::TransferType::kPacket, "dns",
       "00 0C 00 01 01 01 02 00 35 01 7F 00 00 01 00 03 64 6E 73"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<RecordingWriter>();
    Writer w(1, c.dest, conn, c.type);
    // An empty write on a fresh Writer still sends the New frame, so a session can open before it
    // has data.
    EXPECT_FALSE(RunSync(w.WriteMultiBuffer(Bytes(c.data))));
    ASSERT_EQ(Frames(*conn), std::vector<std::string>{c.want});
  }
}

// A Writer made without a target opens nothing: its frames start at Keep. The empty write gives a
// bare Keep frame, and SetError before Close turns the End frame's option from 00 to 02.
TEST(MuxFrameTest, KeepAndEndFrames) {
  auto conn = std::make_shared<RecordingWriter>();
  Writer w(7, conn, protocol::TransferType::kStream);
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer(Bytes("ab"))));
  EXPECT_FALSE(RunSync(w.WriteMultiBuffer({})));
  w.SetError();
  RunSync(w.Close());
  Writer plain(7, conn, protocol::TransferType::kStream);
  RunSync(plain.Close());
  EXPECT_EQ(Frames(*conn), (std::vector<std::string>{
                               "00 04 00 07 02 01 00 02 61 62",  // Keep with data
                               "00 04 00 07 02 00",              // Keep without data
                               "00 04 00 07 03 02",              // End with error
                               "00 04 00 07 03 00",              // End
                           }));
}

// 20000 bytes make two full frames and a rest of 20000 - 2 * 8192 = 3616. Only the first frame is
// New; the others are Keep.
TEST(MuxFrameTest, StreamDataIsCutAt8192AndDatagramsGoOnePerFrame) {
  auto conn = std::make_shared<RecordingWriter>();
  Writer w(1, net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(80)), conn,
           protocol::TransferType::kStream);
  buf::MultiBuffer mb;
  for (int sent = 0; sent < 20000;) {
    const int n = std::min(2048, 20000 - sent);
    buf::MergeMulti(mb, Bytes(std::string(static_cast<size_t>(n), 'a')));
    sent += n;
  }
  ASSERT_FALSE(RunSync(w.WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(conn->writes.size(), 3U);
  std::vector<int> data_lens;
  std::vector<uint8_t> statuses;
  for (const auto& parts : conn->writes) {
    std::string frame;
    for (const auto& p : parts) frame += p;
    // The metadata length excludes itself, so the data is what remains after its 2 bytes, the
    // metadata and the 2-byte data length. Byte 4, after the session ID, is the status.
    const size_t meta_len = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
    statuses.push_back(static_cast<uint8_t>(frame[4]));
    data_lens.push_back(static_cast<int>(frame.size() - 2 - meta_len - 2));
  }
  EXPECT_EQ(data_lens, (std::vector<int>{8192, 8192, 3616}));
  EXPECT_EQ(statuses, (std::vector<uint8_t>{1, 2, 2}));

  auto udp = std::make_shared<RecordingWriter>();
  Writer u(2, net::UDPDestination(net::ParseAddress("127.0.0.1"), net::Port(53)), udp,
           protocol::TransferType::kPacket);
  buf::MultiBuffer datagrams = buf::testing::MakeMulti({"one", "two", "three"});
  ASSERT_FALSE(RunSync(u.WriteMultiBuffer(std::move(datagrams))));
  // Three datagrams stay three frames though they would fit in one: joining them would lose their
  // boundaries.
  EXPECT_EQ(udp->writes.size(), 3U);
}

// The cases stop at different depths. 02 01 is 513, one over the limit, and is refused before any
// metadata is read; lengths 2 and 6 are too short for the fields their status needs; the frame
// that claims 12 bytes but holds 4 must give the unexpected end, not a clean one.
TEST(MuxFrameTest, MetadataDecoding) {
  struct Case {
    const char* name;
    std::string wire;
    std::string err;  // empty: decoded
    std::string target;
  };
  const std::vector<Case> cases = {
      {"metalen 513", "02 01", "invalid metalen 513", ""},
      {"keep with extra metadata", "00 06 00 05 02 00 AA BB", "", ""},
      {"metadata shorter than 4", "00 02 00 05", "insufficient buffer: 2", ""},
      {"new shorter than 8", "00 06 00 05 01 00 01 00", "insufficient buffer: 6", ""},
      {"unknown network", "00 0C 00 01 01 00 03 00 50 01 7F 00 00 01", "unknown network type: 3",
       ""},
      {"bad address type", "00 0C 00 01 01 00 01 00 50 09 7F 00 00 01",
       "failed to parse address and port", ""},
      {"metadata length beyond the frame", "00 0C 00 01 01 00", "unexpected EOF", ""},
      {"new udp", "00 0C 00 01 01 00 02 00 35 01 7F 00 00 01", "", "udp:127.0.0.1:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = WireReader(UnhexString(c.wire));
    Result<FrameMetadata> meta = RunSync(ReadMetadata(*reader));
    if (c.err.empty()) {
      ASSERT_TRUE(meta) << meta.error().String();
      if (!c.target.empty()) EXPECT_EQ(meta->target.String(), c.target);
    } else {
      ASSERT_FALSE(meta);
      EXPECT_NE(meta.error().String().find(c.err), std::string::npos) << meta.error().String();
    }
  }
}

TEST(MuxFrameTest, PayloadReaders) {
  // A datagram over the limit is refused; stream data ends with its frame and the next frame's
  // metadata follows intact.
  auto reader = WireReader(UnhexString("08 01"));
  // A session without a manager is enough here, since NewReader looks only at its transfer type.
  // The length 08 01 is 2049, one over the limit, and is refused before any data is read.
  Session s(nullptr, 1);
  s.transfer_type = protocol::TransferType::kPacket;
  Result<buf::MultiBuffer> got = RunSync(NewReader(s, reader)->ReadMultiBuffer());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "norrix/core/common/mux: packet size too large: 2049");

  reader = WireReader(UnhexString("00 03 61 62 63 00 04 00 09 02 00"));
  std::shared_ptr<buf::Reader> data = NewStreamReader(reader);
  std::string text;
  for (;;) {
    Result<buf::MultiBuffer> mb = RunSync(data->ReadMultiBuffer());
    if (!mb) {
      EXPECT_TRUE(buf::IsEndOfStream(mb.error()));
      break;
    }
    text += mb->String();
  }
  EXPECT_EQ(text, "abc");
  Result<FrameMetadata> next = RunSync(ReadMetadata(*reader));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->session_id, 9);

  // Data cut short by the end of the connection is no clean end.
  reader = WireReader(UnhexString("00 05 61"));
  data = NewStreamReader(reader);
  // Of five promised bytes one arrives: the first read returns it, and only the next one meets the
  // end.
  EXPECT_TRUE(RunSync(data->ReadMultiBuffer()));
  got = RunSync(data->ReadMultiBuffer());
  ASSERT_FALSE(got);
  EXPECT_FALSE(buf::IsEndOfStream(got.error()));
}

TEST(MuxSessionManagerTest, IdsCloseAndReplacement) {
  SessionManager m;
  auto a = m.Allocate();
  auto b = m.Allocate();
  EXPECT_EQ(a->ID(), 1);
  EXPECT_EQ(b->ID(), 2);
  EXPECT_EQ(m.Size(), 2U);
  EXPECT_FALSE(m.CloseIfNoSession());

  // A session replaced under its ID leaves its successor in the table when it goes.
  auto again = std::make_shared<Session>(&m, 1);
  EXPECT_EQ(m.Add(again), a);
  a->Close();
  EXPECT_EQ(m.Get(1), again);
  again->Close();
  b->Close();
  EXPECT_EQ(m.Size(), 0U);
  // Succeeds only now that the table is empty, and shuts it for good: Allocate then gives null.
  EXPECT_TRUE(m.CloseIfNoSession());
  EXPECT_EQ(m.Allocate(), nullptr);
  EXPECT_EQ(m.Get(2), nullptr);
}

}  // namespace
}  // namespace norrix::mux
