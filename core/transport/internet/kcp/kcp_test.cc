// mKCP: settings and their bounds, the datagram protection, segment encodings, the sending and
// receiving windows and the connection's state machine against a clock moved by hand, a scripted
// lossy channel between two connections, and the listener and dialer on loopback.

#include "core/transport/internet/kcp/kcp.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/transport/internet/headers/srtp/config.pb.h"
#include "core/transport/internet/kcp/config.h"
#include "core/transport/internet/kcp/connection.h"
#include "core/transport/internet/kcp/crypt.h"
#include "core/transport/internet/kcp/io.h"
#include "core/transport/internet/kcp/receiving.h"
#include "core/transport/internet/kcp/segment.h"
#include "core/transport/internet/kcp/sending.h"
#include "core/transport/internet/testing.h"

namespace norrix::transport::internet::kcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte and spaces are skipped between bytes, so "00 01" and "0001" give the
// same result. A single digit left at the end is ignored.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Encode(const Segment& s) {
  Bytes b(static_cast<size_t>(ByteSize(s)));
  Serialize(s, b);
  return b;
}

buf::Buffer Payload(const std::string& text) {
  buf::Buffer b = buf::New();
  b.WriteString(text);
  return b;
}

// ---- settings ----

TEST(KcpConfigTest, DefaultsAndDerivedSizes) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    uint32_t sending, receiving, buffer;
  };
  // The expected windows fit capacity in MiB per second, divided by the MTU and by the ticks per
  // second, in whole numbers: for uplink 1, 1048576 / 1350 = 776 and 776 / 20 ticks = 38. A TTI of
  // 30 counts as 33 ticks. An uplink of 4096 is 2^32 bytes, which becomes 0 in 32 bits and lands
  // on the floor of 8.
  const Case cases[] = {
      {"defaults", [](Config&) {}, 194, 776, 1553},
      {"uplink 1", [](Config& c) { c.mutable_uplink_capacity()->set_value(1); }, 38, 776, 1553},
      {"uplink 0", [](Config& c) { c.mutable_uplink_capacity()->set_value(0); }, 8, 776, 1553},
      {"uplink wraps", [](Config& c) { c.mutable_uplink_capacity()->set_value(4096); }, 8, 776,
       1553},
      {"tti 30", [](Config& c) { c.mutable_tti()->set_value(30); }, 117, 470, 1553},
      {"tti 100", [](Config& c) { c.mutable_tti()->set_value(100); }, 388, 1553, 1553},
      // Out of bounds: the floor, never a division by zero.
      {"mtu 0", [](Config& c) { c.mutable_mtu()->set_value(0); }, 8, 8, 0},
      {"tti 0", [](Config& c) { c.mutable_tti()->set_value(0); }, 8, 8, 1553},
      {"tti 5000", [](Config& c) { c.mutable_tti()->set_value(5000); }, 8, 8, 1553},
  };
  for (const Case& c : cases) {
    Config config;
    c.set(config);
    EXPECT_EQ(GetSendingInFlightSize(&config), c.sending) << c.name;
    EXPECT_EQ(GetReceivingInFlightSize(&config), c.receiving) << c.name;
    EXPECT_EQ(GetSendingBufferSize(&config), c.buffer) << c.name;
  }
  // A null config reads as the defaults, as it does when a dial comes without transport settings.
  EXPECT_EQ(GetMTUValue(nullptr), 1350u);
  EXPECT_EQ(GetTTIValue(nullptr), 50u);
  EXPECT_EQ(GetSendingInFlightSize(nullptr), 194u);
  Config zero;
  zero.mutable_mtu()->set_value(0);
  EXPECT_EQ(GetMTUValue(&zero), 0u);  // a present value counts, 0 included
}

TEST(KcpConfigTest, BoundsAreChecked) {
  struct Case {
    uint32_t mtu, tti;
    int32_t header;
    bool ok;
  };
  // The smallest accepted MTU is 25 plus the packet header: 6 bytes of protection, 18 bytes of
  // data segment fields and one byte of payload. That is why 25 passes and 24 fails without a
  // header, and 29 passes and 28 fails with a header of 4. The upper bounds are 2048 for the MTU
  // and 1000 for the TTI, both included.
  const Case cases[] = {{1350, 50, 0, true},   {0, 50, 0, false},     {2048, 50, 0, true},
                        {2049, 50, 0, false},  {25, 1, 0, true},      {24, 50, 0, false},
                        {29, 50, 4, true},     {28, 50, 4, false},    {1350, 0, 0, false},
                        {1350, 1000, 0, true}, {1350, 1001, 0, false}};
  for (const Case& c : cases) {
    Config config;
    config.mutable_mtu()->set_value(c.mtu);
    config.mutable_tti()->set_value(c.tti);
    // CheckConfig returns an error that is true when set, so the negation means the settings were
    // accepted.
    EXPECT_EQ(!CheckConfig(&config, c.header), c.ok) << c.mtu << " " << c.tti << " " << c.header;
  }
}

TEST(KcpConfigTest, OutOfBoundsSettingsRefuseDialAndListen) {
  Config config;
  config.mutable_mtu()->set_value(0);
  auto settings = testing::TestStreamSettings("mkcp", config);
  auto l = ListenKCP(session::Context(), net::LocalHostIP(), net::Port(0), settings,
                     [](std::shared_ptr<internet::Connection>) {});
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find("MTU 0"), std::string::npos) << l.error().String();
  // Nothing needs to listen on the destination port: the dial checks its settings before it opens
  // a socket, so it fails without sending.
  auto d = testing::RunOnPool<Result<ConnectionPtr>>([&]() -> Awaitable<Result<ConnectionPtr>> {
    co_return co_await DialKCP(session::Context(),
                               net::UDPDestination(net::LocalHostIP(), net::Port(9)), settings);
  });
  EXPECT_FALSE(d);
}

// ---- datagram protection ----

TEST(KcpAuthTest, WorkedExampleBothWays) {
  SimpleAuthenticator a;
  const Bytes plain = {0x61, 0x62, 0x63};
  Bytes out(9);
  ASSERT_EQ(a.Seal(out, {}, plain, {}), 9u);
  // Before the transform, bytes 4 to 8 are 00 03 61 62 63: the length 3 and the text. Undoing it
  // shows the chain: the last byte EB xor 88, the byte four places before it, gives 63 again, and
  // 5E xor 3C gives 62.
  EXPECT_EQ(out, Hex("88 40 88 3C 88 43 E9 5E EB"));
  Bytes back(9);
  auto n = a.Open(back, {}, out, {});
  ASSERT_TRUE(n);
  back.resize(*n);
  EXPECT_EQ(back, plain);
}

TEST(KcpAuthTest, EveryChangedByteAndAWrongLengthFail) {
  SimpleAuthenticator a;
  const Bytes sealed = Hex("88 40 88 3C 88 43 E9 5E EB");
  // Tries the 255 other values at each of the nine positions, which covers the checksum, the
  // length and the payload. Each try opens a fresh copy in place, because Open changes the bytes
  // even when it fails.
  for (size_t i = 0; i < sealed.size(); ++i) {
    for (int v = 0; v < 256; ++v) {
      if (v == sealed[i]) continue;
      Bytes b = sealed;
      b[i] = static_cast<uint8_t>(v);
      auto r = a.Open(b, {}, b, {});
      ASSERT_FALSE(r) << i << " " << v;
      EXPECT_EQ(r.error().String(), "norrix/core/transport/internet/kcp: invalid auth");
    }
  }
  // A length field that disagrees with the size, under a matching checksum.
  Bytes wrong = {0, 0, 0, 0, 0x00, 0x05, 0x61, 0x62, 0x63};
  const uint32_t sum = Fnv1a32(std::span(wrong).subspan(4));
  wrong[0] = static_cast<uint8_t>(sum >> 24);
  wrong[1] = static_cast<uint8_t>(sum >> 16);
  wrong[2] = static_cast<uint8_t>(sum >> 8);
  wrong[3] = static_cast<uint8_t>(sum);
  // Open undoes the transform first, so the hand-made front has to go through it as Seal's output
  // does.
  ForwardTransform(wrong);
  EXPECT_FALSE(a.Open(wrong, {}, wrong, {}));
}

// ---- segments ----

TEST(KcpSegmentTest, GoldenEncodings) {
  // The bytes are fixed here because both peers must agree on them. Numbers are big-endian. A data
  // segment is conversation, command 1, option, timestamp, number, sending next, a two-byte
  // payload length and the payload: 18 bytes of fields before the "x".
  DataSegment d;
  d.conv = 0x1234;
  d.number = 1;
  d.timestamp = 2;
  d.Data().WriteString("x");
  EXPECT_EQ(Encode(Segment(std::move(d))),
            Hex("12 34 01 00 00 00 00 02 00 00 00 01 00 00 00 00 00 01 78"));

  // After the common four bytes an acknowledgement carries the window, the next number and the
  // timestamp, then a one-byte count and four bytes for each number. The count of 02 comes from
  // the two PutNumber calls.
  AckSegment a;
  a.conv = 0x0102;
  a.option = OptionClose;
  a.receiving_window = 0x0310;
  a.receiving_next = 0x10;
  a.timestamp = 0xA0B0C0D0;
  a.PutNumber(0x11);
  a.PutNumber(0x12345678);
  EXPECT_EQ(Encode(a), Hex("01 02 00 01 00 00 03 10 00 00 00 10 A0 B0 C0 D0 02 00 00 00 11 "
                           "12 34 56 78"));

  // A command-only segment has a fixed 16 bytes: sending next, receiving next and the peer timeout
  // follow the common four, and 300 appears as 01 2C.
  CmdOnlySegment c;
  c.conv = 0xFFFF;
  c.cmd = CommandTerminate;
  c.sending_next = 7;
  c.receiving_next = 8;
  c.peer_rto = 300;
  EXPECT_EQ(Encode(c), Hex("FF FF 02 00 00 00 00 07 00 00 00 08 00 00 01 2C"));
}

TEST(KcpSegmentTest, ParserAcceptsWholeSegmentsOnly) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // An empty payload is refused in a data segment, but an acknowledgement without numbers is
  // accepted, since it still reports the window and the next number. Lengths and counts that reach
  // past the given bytes fail. A command value without a meaning of its own, such as 7, is parsed
  // as a command-only segment.
  const Case cases[] = {
      {"three bytes", "00 01 02", false},
      {"command 2 without fields", "00 01 02 00", false},
      {"data with empty payload", "00 01 01 00 00000000 00000000 00000000 0000", false},
      {"data with one byte", "00 01 01 00 00000000 00000000 00000000 0001 41", true},
      {"data length beyond the bytes", "00 01 01 00 00000000 00000000 00000000 0003 41 42", false},
      {"ack count 3 with 8 bytes of numbers",
       "00 01 00 00 00000000 00000000 00000000 03 "
       "00000001 00000002",
       false},
      {"ack count 0", "00 01 00 00 00000000 00000000 00000000 00", true},
      {"command 7", "00 01 07 00 00000001 00000002 00000003", true},
  };
  for (const Case& c : cases) {
    Bytes b = Hex(c.hex);
    auto s = ReadSegment(b);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
  }
  Bytes cmd7 = Hex("00 01 07 00 00000001 00000002 00000003");
  auto s = ReadSegment(cmd7);
  ASSERT_TRUE(s);
  const auto& c = std::get<CmdOnlySegment>(s->first);
  EXPECT_EQ(c.cmd, 7);
  EXPECT_EQ(c.peer_rto, 3u);
  // Round trip of a data segment, and the bytes after it.
  Bytes two =
      Hex("12 34 01 00 00 00 00 02 00 00 00 01 00 00 00 00 00 01 78 "
          "12 34 03 00 00000000 00000000 00000064");
  auto first = ReadSegment(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<DataSegment>(first->first).payload().String(), "x");
  // Parsing continues at the rest that the first call returned, the way the packet reader walks
  // through a datagram with several segments.
  auto second = ReadSegment(first->second);
  ASSERT_TRUE(second);
  EXPECT_EQ(CommandOf(second->first), CommandPing);
  EXPECT_TRUE(second->second.empty());
}

TEST(KcpSegmentTest, PutTimestampKeepsTheLater) {
  AckSegment a;
  a.PutTimestamp(100);
  a.PutTimestamp(50);
  EXPECT_EQ(a.timestamp, 100u);
  AckSegment w;
  // The clock is 32 bits and wraps: 5 comes 11 ms after 4294967290, so it is the later one
  // although the plain number is smaller.
  w.PutTimestamp(4294967290u);
  w.PutTimestamp(5);
  EXPECT_EQ(w.timestamp, 5u);
}

// ---- workers against a host with a clock moved by hand ----

class FakeHost : public WorkerHost {
 public:
  // The estimate's initializer reads config, so config has to stay declared before rtt: members
  // are initialized in the order of declaration.
  explicit FakeHost(Config c = Config()) : config(std::move(c)), rtt(GetTTIValue(&config)) {}
  uint16_t Conversation() const override { return 7; }
  uint32_t Elapsed() const override { return now; }
  State GetState() const override { return state; }
  const Config* Settings() const override { return &config; }
  RoundTripInfo& RoundTrip() override { return rtt; }
  // Data segments are recorded by number only; a resend shows up as the same number again.
  void Output(const DataSegment& s) override { data.push_back(s.number); }
  void Output(const AckSegment& s) override { acks.push_back(s); }
  void Output(const CmdOnlySegment& s) override { cmds.push_back(s.cmd); }
  void Ping(uint32_t, Command cmd) override { pings.push_back(cmd); }

  Config config;
  RoundTripInfo rtt;
  uint32_t now = 0;
  State state = State::kOpen;
  std::vector<uint32_t> data;
  std::vector<AckSegment> acks;
  std::vector<Command> cmds;
  std::vector<Command> pings;
};

// A failed ASSERT leaves this helper, not the test that called it, so the caller goes on with
// fewer segments queued.
void PushN(SendingWorker& w, int n) {
  for (int i = 0; i < n; ++i) {
    buf::Buffer b = Payload("p");
    ASSERT_TRUE(w.Push(b)) << i;
  }
}

// The window is a sequence number, the end of what the peer accepts, not a count. `next`
// acknowledges everything below it, while `numbers` lists single segments, which may lie beyond a
// gap.
AckSegment Ack(uint32_t window, uint32_t next, std::vector<uint32_t> numbers, uint32_t ts = 0) {
  AckSegment a;
  a.receiving_window = window;
  a.receiving_next = next;
  a.timestamp = ts;
  a.numbers = std::move(numbers);
  return a;
}

TEST(KcpSendingTest, WindowAcceptsBufferSizePlusOne) {
  FakeHost host;
  SendingWorker w(host);
  // The default buffer size is 1553, and the window takes one segment more before it refuses.
  // Acknowledging number 0 frees a place, so the same buffer is accepted afterwards.
  PushN(w, 1554);
  buf::Buffer b = Payload("p");
  EXPECT_FALSE(w.Push(b));
  EXPECT_FALSE(b.IsNull());  // the buffer stays with the caller
  w.ProcessSegment(0, Ack(100, 0, {0}), 100);
  EXPECT_TRUE(w.Push(b));
}

TEST(KcpSendingTest, InFlightIsBoundedBySequenceNumbers) {
  FakeHost host;
  SendingWorker w(host);
  PushN(w, 1000);
  // Before any acknowledgement the peer's window ends at 32.
  w.Flush(0);
  EXPECT_EQ(host.data.size(), 32u);
  // A wide window: the capacity (194 segments) bounds what is in flight, pass after pass.
  w.ProcessSegment(1, Ack(5000, 0, {}), 100);
  host.data.clear();
  // Ten flushes at 1, 11, up to 91. The first 32 segments were sent at 0 and fall due at 100, so
  // none is repeated in this loop and the total afterwards is purely new ones: 194 - 32 = 162.
  for (uint32_t t = 1; t < 100; t += 10) {
    host.now = t;
    w.Flush(t);
    EXPECT_LE(w.InFlight(), 194u) << t;
  }
  EXPECT_EQ(host.data.size(), 194u - 32u);
  // Acknowledging 0..49 lets exactly 50 new ones out.
  std::vector<uint32_t> first50;
  for (uint32_t i = 0; i < 50; ++i) first50.push_back(i);
  w.ProcessSegment(100, Ack(5000, 0, first50), 100);
  EXPECT_EQ(w.FirstUnacknowledged(), 50u);
  host.data.clear();
  w.Flush(100);
  // 50 new (194..243); the rest of 50..193 is resent only when due (sent at 0..91 with rto 100).
  uint32_t fresh = 0;
  // Numbers from 194 up have not been sent before, so counting them separates the new segments
  // from repeats that also fall due at 100. With 50 as the first unacknowledged number, the bound
  // of 194 now ends before 244.
  for (uint32_t n : host.data) fresh += n >= 194;
  EXPECT_EQ(fresh, 50u);
  EXPECT_LE(w.InFlight(), 194u);
}

TEST(KcpSendingTest, ResendsWhenDueAndSoonerWhenOvertaken) {
  FakeHost host;
  SendingWorker w(host);
  PushN(w, 4);
  w.Flush(0);  // 0..3 due at 100
  ASSERT_EQ(host.data.size(), 4u);
  host.data.clear();
  w.Flush(99);
  EXPECT_TRUE(host.data.empty());
  // 3 is acknowledged: 0..2 become due rto / 3 earlier (at 67).
  w.ProcessSegment(50, Ack(100, 0, {3}, 0), 100);
  w.Flush(67);
  EXPECT_EQ(host.data, (std::vector<uint32_t>{0, 1, 2}));
  // An acknowledgement for the next number, one below the first unacknowledged, or one given
  // twice changes nothing.
  const uint32_t rto = host.rtt.Timeout();
  w.ProcessSegment(70, Ack(100, 0, {4}), 100);
  w.ProcessSegment(70, Ack(100, 0, {3}), 100);
  // Segments 0 to 2 are still held: 4 was not pushed at all, and 3 is already gone.
  EXPECT_EQ(w.Len(), 3u);
  EXPECT_EQ(host.rtt.Timeout(), rto);
}

TEST(KcpSendingTest, RoundTripSamples) {
  FakeHost host;
  SendingWorker w(host);
  PushN(w, 2);
  w.Flush(0);
  // An acknowledgement 12 s old gives no sample.
  w.ProcessSegment(12000, Ack(100, 0, {0}, 0), 100);
  EXPECT_EQ(host.rtt.Timeout(), 100u);
  // The sample is 12000 - 11920 = 80 ms. As the first one it becomes the smoothed time, and half
  // of it, 40, the variation.
  w.ProcessSegment(12000, Ack(100, 0, {1}, 11920), 100);
  EXPECT_EQ(host.rtt.SmoothedTime(), 80u);
  EXPECT_EQ(host.rtt.Timeout(), 300u);  // (80 + 4 * 40) * 5 / 4
  RoundTripInfo big(50);
  // Without a cap the same formula would give (20000 + 4 * 10000) * 5 / 4 = 75000; the expected
  // 12500 is 10000 * 5 / 4.
  big.Update(20000, 1);
  EXPECT_EQ(big.Timeout(), 12500u);
  RoundTripInfo peer(50);
  peer.Update(80, 1000);
  // Our own estimate was updated at 1000. At 3999 it is 2999 ms old and stays; at 4000 the three
  // seconds are complete and the peer's value takes over.
  peer.UpdatePeerRTO(900, 3999);
  EXPECT_EQ(peer.Timeout(), 300u);
  peer.UpdatePeerRTO(900, 4000);
  EXPECT_EQ(peer.Timeout(), 900u);
}

TEST(KcpSendingTest, CongestionWindowFollowsLoss) {
  Config config;
  config.set_congestion(true);
  struct Case {
    std::vector<uint32_t> rates;
    uint32_t want;
  };
  // The window starts at 194. A loss rate of 15 takes it to three quarters, 145; a rate of 5 adds
  // a quarter, 194 + 48 = 242; 10 leaves it alone. Repeated heavy loss stops at the floor of 16,
  // and repeated growth stops at twice the start, 388.
  const Case cases[] = {{{15}, 145},
                        {{5}, 242},
                        {{10}, 194},
                        {{50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, 16},
                        {{0, 0, 0, 0, 0, 0}, 388}};
  for (const Case& c : cases) {
    FakeHost host(config);
    SendingWorker w(host);
    for (uint32_t r : c.rates) w.OnPacketLoss(r);
    EXPECT_EQ(w.ControlWindow(), c.want);
  }
  FakeHost off;
  // With congestion control off, a reported loss leaves the window at its full size.
  SendingWorker w(off);
  w.OnPacketLoss(50);
  EXPECT_EQ(w.ControlWindow(), 194u);
}

TEST(KcpSendingTest, OnePingWhenTheFirstUnacknowledgedMovesOnAnEmptyWindow) {
  FakeHost host;
  SendingWorker w(host);
  PushN(w, 1);
  w.Flush(0);
  // The acknowledgement lists no numbers; its next number 1 alone clears segment 0 and empties the
  // window.
  w.ProcessSegment(10, Ack(100, 1, {}), 100);
  EXPECT_TRUE(w.IsEmpty());
  // With no data left to carry the new position, the first flush sends a ping for it. The second
  // has nothing new to report, so one ping is expected from two flushes.
  w.Flush(20);
  w.Flush(30);
  EXPECT_EQ(host.pings, (std::vector<Command>{CommandPing}));
}

// The conversation matches FakeHost's, and the timestamp equals the number, which keeps segments
// easy to tell apart. A sending next of 0 tells the receiver that nothing has been acknowledged
// yet.
DataSegment Data(uint32_t number, uint32_t sending_next = 0, std::string payload = "d") {
  DataSegment d;
  d.conv = 7;
  d.number = number;
  d.sending_next = sending_next;
  d.timestamp = number;
  d.Data().WriteString(payload);
  return d;
}

TEST(KcpReceivingTest, WindowEdgesAndOrder) {
  FakeHost host;
  ReceivingWorker r(host);
  // Numbers 1 and 2 arrive ahead of 0 and are held, but nothing can be read across the gap. Once 0
  // is there, a single read returns all three.
  r.ProcessSegment(Data(1));
  r.ProcessSegment(Data(2));
  EXPECT_FALSE(r.IsDataAvailable());
  EXPECT_EQ(r.ReadMultiBuffer().size(), 0u);
  r.ProcessSegment(Data(0));
  buf::MultiBuffer mb = r.ReadMultiBuffer();
  ASSERT_EQ(mb.size(), 3u);
  EXPECT_EQ(r.NextNumber(), 3u);
  for (uint32_t i = 3; i < 100; ++i) r.ProcessSegment(Data(i));
  r.ReadMultiBuffer();
  ASSERT_EQ(r.NextNumber(), 100u);
  host.acks.clear();
  r.Flush(0);
  const size_t listed = r.UpdateNecessary();
  (void)listed;
  // The window is 776 wide and starts at 100, so 875 is the last number it takes and 876 is just
  // outside. Number 99 was already read. One segment is therefore held. The sending next of 100
  // retires the acknowledgements below it, which leaves 875 as the only one listed.
  r.ProcessSegment(Data(100 + 775, 100));
  r.ProcessSegment(Data(100 + 776, 100));
  r.ProcessSegment(Data(99, 100));
  EXPECT_EQ(r.Held(), 1u);
  host.acks.clear();
  r.Flush(1000);
  ASSERT_EQ(host.acks.size(), 1u);
  EXPECT_EQ(host.acks[0].numbers, (std::vector<uint32_t>{875}));
  EXPECT_EQ(host.acks[0].receiving_next, 100u);
  // The advertised end of the window is 100 + 776, the first number that would be refused.
  EXPECT_EQ(host.acks[0].receiving_window, 876u);
}

TEST(KcpReceivingTest, DuplicatesAreAcknowledgedAgainButListedOnce) {
  FakeHost host;
  ReceivingWorker r(host);
  r.ProcessSegment(Data(5));
  // This flush sends the first acknowledgement, so what goes out at 1 is caused by the duplicates.
  // They mean that the sender may have missed it.
  r.Flush(0);
  for (int i = 0; i < 1000; ++i) r.ProcessSegment(Data(5));
  EXPECT_EQ(r.Held(), 1u);
  host.acks.clear();
  r.Flush(1);  // due again at once, although 20 ms have not passed
  ASSERT_EQ(host.acks.size(), 1u);
  EXPECT_EQ(host.acks[0].numbers, (std::vector<uint32_t>{5}));
}

TEST(KcpReceivingTest, AcknowledgementsRepeatAndSplit) {
  FakeHost host;
  ReceivingWorker r(host);
  // One acknowledgement lists at most 128 numbers, so 300 are split into 128, 128 and 44.
  for (uint32_t i = 0; i < 300; ++i) r.ProcessSegment(Data(i));
  r.Flush(0);
  ASSERT_EQ(host.acks.size(), 3u);
  EXPECT_EQ(host.acks[0].numbers.size(), 128u);
  EXPECT_EQ(host.acks[1].numbers.size(), 128u);
  EXPECT_EQ(host.acks[2].numbers.size(), 44u);
  // rto 100: repeated after 50 ms, not before.
  host.acks.clear();
  r.Flush(49);
  EXPECT_TRUE(host.acks.empty());
  r.Flush(50);
  EXPECT_EQ(host.acks.size(), 3u);
  // The sender's sending next passes everything: one empty acknowledgement, then none.
  r.ProcessSendingNext(300);
  host.acks.clear();
  r.Flush(200);
  r.Flush(400);
  ASSERT_EQ(host.acks.size(), 1u);
  EXPECT_TRUE(host.acks[0].numbers.empty());
}

TEST(KcpReceivingTest, ByteReadsKeepTheRest) {
  FakeHost host;
  ReceivingWorker r(host);
  // 1326 bytes is the largest payload at the default MTU: 1350 less 6 bytes of protection and 18
  // of segment fields. The first read takes 10 bytes, and the other 1316 must wait for the next
  // one.
  r.ProcessSegment(Data(0, 0, std::string(1326, 'a')));
  uint8_t area[10];
  EXPECT_EQ(r.Read(area), 10u);
  size_t total = 10;
  uint8_t big[2048];
  total += r.Read(big);
  EXPECT_EQ(total, 1326u);
}

// ---- connections over a scripted channel, clock moved by hand ----

struct Pair {
  // Datagrams in flight: due time, destination side, bytes.
  struct Datagram {
    // On the hand-moved clock, in milliseconds.
    uint32_t due;
    int to;
    Bytes bytes;
  };

  // The random generator has a fixed seed, so a given set of rates loses, repeats and delays the
  // same datagrams on each run as long as the traffic is the same.
  explicit Pair(double loss = 0, double dup = 0, double reorder = 0, uint32_t delay = 15,
                Config config = Config())
      : loss_(loss), dup_(dup), reorder_(reorder), delay_(delay), rng_(42) {
    for (int side = 0; side < 2; ++side) {
      auto auth = std::make_shared<SimpleAuthenticator>();
      readers_.emplace_back(nullptr, auth);
      // The sinks and the clock capture this, so a Pair must stay where it was built. Both sides
      // use conversation 9, as Input ignores segments of another one.
      auto writer = std::make_unique<KCPPacketWriter>(
          nullptr, auth, [this, side](std::span<const uint8_t> b) -> Error {
            Send(1 - side, b);
            return {};
          });
      conns[side] = Connection::New(ioc_.get_executor(), {{}, {}, 9}, std::move(writer), nullptr,
                                    config, [this] { return now; });
    }
  }

  void Send(int to, std::span<const uint8_t> b) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < loss_) return;
    uint32_t due = now + delay_;
    // A reordered datagram takes three times the delay, 45 ms instead of 15, so datagrams sent up
    // to 30 ms later can arrive with it or before it.
    if (u(rng_) < reorder_) due += 2 * delay_;
    const int copies = u(rng_) < dup_ ? 2 : 1;
    for (int i = 0; i < copies; ++i) flight_.push_back({due, to, Bytes(b.begin(), b.end())});
  }

  // Moves the clock by 1 ms: delivers what is due and flushes both sides every TTI.
  void Step() {
    ++now;
    // The due datagrams are taken out and flight_ is replaced before any is delivered. Input may
    // send, which appends to flight_; doing that during the walk would invalidate the loop, and
    // assigning flight_ afterwards would lose the new datagrams.
    std::deque<Datagram> later;
    std::deque<Datagram> due;
    for (auto& d : flight_) (d.due <= now ? due : later).push_back(std::move(d));
    flight_ = std::move(later);
    for (auto& d : due) {
      auto segs = readers_[static_cast<size_t>(d.to)].Read(d.bytes);
      conns[d.to]->Input(segs);
    }
    // Timed work such as resends and acknowledgements gets its turn here every tenth millisecond,
    // on both sides at the same clock value.
    if (now % 10 == 0) {
      conns[0]->Flush();
      conns[1]->Flush();
    }
  }

  asio::io_context ioc_;  // never run: updaters stay idle, the test flushes by hand
  double loss_, dup_, reorder_;
  uint32_t delay_;
  std::mt19937 rng_;
  std::vector<KCPPacketReader> readers_;
  std::deque<Datagram> flight_;
  uint32_t now = 0;
  // Declared last and so destroyed first, while the queue their sinks write to and the io_context
  // behind their timers still exist.
  std::shared_ptr<Connection> conns[2];
};

std::string Transfer(Pair& p, size_t size, uint32_t limit_ms) {
  // Random bytes from a fixed seed, so a piece that is missing, repeated or out of place shows in
  // the comparison.
  std::string sent(size, '\0');
  std::mt19937 rng(7);
  for (char& c : sent) c = static_cast<char>(rng());
  size_t offered = 0;
  std::string got;
  while (got.size() < size && p.now < limit_ms) {
    if (offered < size) {
      // Offers at most 8192 bytes per millisecond. Without a result the window took only part of
      // them and the rest is still in mb, so the offset moves by what was taken and the remainder
      // is offered again on the next turn.
      buf::MultiBuffer mb;
      const size_t n = std::min<size_t>(size - offered, 8192);
      buf::MergeBytes(mb, std::string_view(sent).substr(offered, n));
      const int32_t before = mb.Len();
      auto r = p.conns[0]->TryWriteMultiBuffer(mb);
      offered += static_cast<size_t>(before - (r ? 0 : mb.Len()));
    }
    p.Step();
    auto r = p.conns[1]->TryReadMultiBuffer();
    if (r && *r) got += r->value().String();
  }
  EXPECT_EQ(got.size(), size);
  // Compared inside EXPECT_TRUE so that a failure prints a short message rather than both strings.
  EXPECT_TRUE(got == sent) << "data differ";
  return got;
}

TEST(KcpPairTest, DeliversInOrderThroughLossReorderingAndDuplication) {
  struct Case {
    double loss, dup, reorder;
  };
  // From a clean channel to one that loses every fifth datagram on average while repeating and
  // delaying others. The limit of 120000 is in clock milliseconds, so a stalled transfer ends the
  // loop and fails the size check.
  const Case cases[] = {{0, 0, 0}, {0.05, 0, 0}, {0.2, 0.1, 0.2}, {0, 0.5, 0.5}};
  for (const Case& c : cases) {
    Pair p(c.loss, c.dup, c.reorder);
    Transfer(p, 300 * 1000, 120000);
    EXPECT_LE(p.conns[0]->Sending().InFlight(), GetSendingInFlightSize(nullptr));
  }
}

TEST(KcpPairTest, CloseDrainsThenBothSidesTerminate) {
  Pair p(0.1);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::string(20000, 'z'));
  // A result without an error means the window took the whole 20000 bytes, so the close that
  // follows has a full queue to drain through the loss.
  ASSERT_EQ(p.conns[0]->TryWriteMultiBuffer(mb), Error{});
  EXPECT_EQ(p.conns[0]->Close(), Error{});
  EXPECT_EQ(errors::Cause(p.conns[0]->Close()), ClosedError());  // "Connection closed."
  auto w = p.conns[0]->TryWriteMultiBuffer(mb);
  std::string got;
  while (p.now < 60000 && p.conns[1]->GetState() != State::kTerminated) {
    p.Step();
    auto r = p.conns[1]->TryReadMultiBuffer();
    if (r && *r) got += r->value().String();
    // The receiving side closes only once its read reports the end, which comes after the queued
    // data was read. Closing earlier could cut off bytes that are still on their way.
    if (r && !*r && p.conns[1]->GetState() == State::kPeerClosing) p.conns[1]->Close();
  }
  EXPECT_EQ(got.size(), 20000u);
  // The first side may still be waiting out its closing states when the peer is done, so it gets
  // more clock time of its own.
  for (int i = 0; i < 20000 && p.conns[0]->GetState() != State::kTerminated; ++i) p.Step();
  EXPECT_EQ(p.conns[0]->GetState(), State::kTerminated);
  EXPECT_EQ(p.conns[1]->GetState(), State::kTerminated);
}

TEST(KcpPairTest, IdleConversationClosesItselfAndATerminatedPeerEndsReads) {
  Pair p;
  p.conns[1]->Abort();  // the peer vanishes without a word
  // Thirty idle seconds: Open -> LocalClosing -> Terminating (empty window) -> Terminated.
  while (p.now < 45000 && p.conns[0]->GetState() != State::kTerminated) {
    // Whatever was sent since the last step is thrown away, so neither side hears from the other
    // and the idle time keeps growing.
    p.flight_.clear();
    p.Step();
  }
  EXPECT_EQ(p.conns[0]->GetState(), State::kTerminated);
  EXPECT_GE(p.now, 30000u);

  Pair q;
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, "last words");
  ASSERT_EQ(q.conns[0]->TryWriteMultiBuffer(mb), Error{});
  // The delay is 15 ms, so 100 ms is ample for the data to arrive before the terminate command is
  // injected.
  for (int i = 0; i < 100; ++i) q.Step();
  // A terminate command: the data already received is read, then the end.
  CmdOnlySegment t;
  t.conv = 9;
  t.cmd = CommandTerminate;
  std::vector<Segment> segs;
  segs.emplace_back(t);
  // Given to the connection directly rather than sent by the peer, which stays open. The
  // conversation number has to be the Pair's 9.
  q.conns[1]->Input(segs);
  EXPECT_EQ(q.conns[1]->GetState(), State::kPeerTerminating);
  auto r = q.conns[1]->TryReadMultiBuffer();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value().String(), "last words");
  r = q.conns[1]->TryReadMultiBuffer();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(buf::IsEndOfStream(r->error()));
  EXPECT_EQ(q.conns[1]->Close(), Error{});  // PeerTerminating -> Terminated at once
  EXPECT_EQ(q.conns[1]->GetState(), State::kTerminated);
}

TEST(KcpPairTest, ForeignConversationChangesNothingButTheTime) {
  Pair p;
  DataSegment d = Data(0);
  // The Pair's conversation is 9, so this segment belongs to another one and must neither count as
  // received data nor leave anything to acknowledge.
  d.conv = 10;
  std::vector<Segment> segs;
  segs.emplace_back(std::move(d));
  p.conns[1]->Input(segs);
  EXPECT_FALSE(p.conns[1]->HasReceivedData());
  EXPECT_FALSE(p.conns[1]->Receiving().UpdateNecessary());
}

TEST(KcpPairTest, PassedReadDeadlineTimesOut) {
  Pair p;
  // With a deadline in the past, the non-waiting read has to answer with the timeout error at once
  // instead of reporting that there is nothing yet.
  ASSERT_EQ(p.conns[1]->SetReadDeadline(Clock::now() - std::chrono::seconds(1)), Error{});
  auto r = p.conns[1]->TryReadMultiBuffer();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(errors::Cause(r->error()), TimeoutError());
}

// ---- datagrams ----

TEST(KcpIoTest, ForgedTruncatedAndShortDatagramsGiveNoSegments) {
  ::norrix::core::transport::internet::headers::srtp::Config srtp_config;
  auto header = CreatePacketHeader(srtp_config);
  ASSERT_TRUE(header);
  auto auth = std::make_shared<SimpleAuthenticator>();
  Bytes sent;
  KCPPacketWriter w(*header, auth, [&](std::span<const uint8_t> b) {
    sent.assign(b.begin(), b.end());
    return Error{};
  });
  // Four bytes of packet header and six of protection.
  EXPECT_EQ(w.Overhead(), 10);
  KCPPacketReader r(*header, auth);
  ASSERT_EQ(w.Write(Segment(Data(3, 0, "hello"))), Error{});
  // Read opens the datagram in place, so it works on a copy and `sent` stays intact for the loops
  // below.
  Bytes copy = sent;
  auto segs = r.Read(copy);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(std::get<DataSegment>(segs[0]).payload().String(), "hello");
  for (size_t cut = 0; cut < sent.size(); ++cut) {
    Bytes b(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(r.Read(b).empty()) << cut;
  }
  // Starts at 4 because the reader skips the packet header by its size without looking at it; a
  // changed bit there would not be noticed. From byte 4 on, the checksum covers the change.
  for (size_t i = 4; i < sent.size(); ++i) {
    Bytes b = sent;
    b[i] ^= 0x40;
    EXPECT_TRUE(r.Read(b).empty()) << i;
  }
}

// ---- listener and dialer on loopback ----

// Writes `text` on `from` and reads as many bytes on `to` at the same time, each on its
// connection's own loop; what arrived, or the write error's text.
std::string Across(internet::Connection& from, internet::Connection& to, const std::string& text) {
  // The reader runs on a thread of its own. A text larger than the windows could otherwise block
  // the writer, with nobody taking the data out.
  auto got = std::async(std::launch::async, [&] {
    return testing::RunOnPool<std::string>(
        [&]() -> Awaitable<std::string> {
          std::string b(text.size(), '\0');
          buf::IoResult r =
              co_await buf::ReadFull(to, std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()));
          b.resize(r.n);
          co_return b;
        },
        to.GetExecutor());
  });
  Error written = testing::RunOnPool<Error>(
      [&]() -> Awaitable<Error> {
        co_return co_await buf::WriteAllBytes(from, testing::Bytes(text));
      },
      from.GetExecutor());
  // Waits for the reader even when the write failed, since its task refers to this function's
  // arguments.
  std::string received = got.get();
  return written ? "write failed: " + written.String() : received;
}

class KcpSocketTest : public ::testing::Test {
 protected:
  StreamSettings settings_ = testing::TestStreamSettings("mkcp", Config());
};

TEST_F(KcpSocketTest, DialedConnectionCarriesDataBothWays) {
  testing::ListeningServer server(settings_);
  ASSERT_TRUE(server.listener) << server.error.String();
  const auto dest = net::UDPDestination(net::LocalHostIP(), server.listener->Addr().port);
  auto dial = [&] {
    return testing::RunOnPool<Result<ConnectionPtr>>([&]() -> Awaitable<Result<ConnectionPtr>> {
      // The destination names TCP, as a caller of a stream transport would; the mKCP dial switches
      // it to UDP.
      co_return co_await Dial(session::Context(), net::TCPDestination(dest.address, dest.port),
                              settings_);
    });
  };
  auto c1 = dial();
  ASSERT_TRUE(c1) << c1.error().String();
  auto c2 = dial();
  ASSERT_TRUE(c2);
  const auto* k1 = dynamic_cast<Connection*>(c1->get());
  const auto* k2 = dynamic_cast<Connection*>(c2->get());
  ASSERT_TRUE(k1 && k2);
  // Consecutive dials take consecutive numbers. The cast makes the comparison hold across the wrap
  // from 65535 to 0.
  EXPECT_EQ(static_cast<uint16_t>(k1->Conversation() + 1), k2->Conversation());
  // The listener learns of a conversation from its first datagram.
  const std::string big(100000, 'q');
  // The listener learns of the conversation from its first datagram.
  Error hello = testing::RunOnPool<Error>(
      [&]() -> Awaitable<Error> {
        co_return co_await buf::WriteAllBytes(**c1, testing::Bytes("hello"));
      },
      (*c1)->GetExecutor());
  ASSERT_EQ(hello, Error{});
  // The accepted side first reads the five bytes of the greeting, so that the stream is at a known
  // place before the large text crosses and "pong" goes back.
  auto accepted_text = std::async(std::launch::async, [&] {
    auto s = server.accepted.Next();
    if (s) {
      std::string h = testing::RunOnPool<std::string>(
          [&]() -> Awaitable<std::string> {
            std::string b(5, '\0');
            buf::IoResult r = co_await buf::ReadFull(
                *s, std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()));
            b.resize(r.n);
            co_return b;
          },
          s->GetExecutor());
      if (h != "hello") return "first bytes: " + h;
    }
    return s ? Across(**c1, *s, big) + "|" + Across(*s, **c1, "pong") : std::string("none");
  });
  EXPECT_EQ(accepted_text.get(), big + "|pong");
  // The second connection has written nothing, so the listener may know of one conversation or of
  // two.
  EXPECT_GE(SessionCount(*server.listener), 1u);
  testing::RunOnPool<int>(
      [&]() -> Awaitable<int> {
        (*c1)->Close();
        (*c2)->Close();
        co_return 0;
      },
      (*c1)->GetExecutor());
}

TEST_F(KcpSocketTest, ListenerOpensConversationsOnlyWithinItsLimits) {
  testing::ListeningServer server(settings_);
  ASSERT_TRUE(server.listener) << server.error.String();
  auto& counters = GlobalCounters();
  // The counters are process-wide and other tests may have moved them, so the checks below compare
  // differences.
  const uint64_t invalid = counters.invalid_datagrams;
  const uint64_t refused = counters.refused_sessions;
  asio::io_context ioc;
  // One sender address for everything: to the listener these conversations differ by their number
  // alone.
  asio::ip::udp::socket s(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                   server.listener->Addr().port.Value());
  auto auth = std::make_shared<SimpleAuthenticator>();
  KCPPacketWriter w(nullptr, auth, [&](std::span<const uint8_t> b) {
    s.send_to(asio::buffer(b.data(), b.size()), to);
    return Error{};
  });
  // Garbage and a terminate command open nothing.
  s.send_to(asio::buffer("abc", 3), to);
  CmdOnlySegment t;
  t.conv = 1;
  t.cmd = CommandTerminate;
  ASSERT_EQ(w.Write(Segment(t)), Error{});
  // Pings of new conversations open half-open ones, up to the limit (one at a time, so that the
  // socket's buffer loses none).
  auto ping = [&](uint16_t conv) {
    CmdOnlySegment p;
    p.conv = conv;
    p.cmd = CommandPing;
    return w.Write(Segment(p));
  };
  for (uint16_t conv = 0; conv < kMaxHalfOpen; ++conv) {
    ASSERT_EQ(ping(conv), Error{});
    // Waiting for each accepted connection shows that the ping was handled before the next one
    // goes out.
    ASSERT_NE(server.accepted.Next(), nullptr) << conv;
  }
  // With 256 half-open conversations already there, the 50 numbers from 256 to 305 are refused and
  // counted.
  for (uint16_t conv = kMaxHalfOpen; conv < kMaxHalfOpen + 50; ++conv) {
    ASSERT_EQ(ping(conv), Error{});
  }
  // A datagram after them all shows that every earlier one was handled.
  DataSegment d = Data(0);
  // This conversation opens with data, so it is not half-open and gets in although that limit is
  // reached. It makes the total 256 + 1.
  d.conv = 60000;
  ASSERT_EQ(w.Write(Segment(std::move(d))), Error{});
  ASSERT_NE(server.accepted.Next(), nullptr);
  EXPECT_EQ(server.accepted.Next(std::chrono::milliseconds(50)), nullptr);
  EXPECT_EQ(counters.invalid_datagrams - invalid, 1u);
  EXPECT_EQ(counters.refused_sessions - refused, 50u);
  EXPECT_EQ(SessionCount(*server.listener), kMaxHalfOpen + 1);
  // Closing the listener ends every conversation.
  server.listener->Close();
  // The conversations end on their own loops, so the count is polled for up to 200 * 10 ms, about
  // two seconds.
  for (int i = 0; i < 200 && SessionCount(*server.listener) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SessionCount(*server.listener), 0u);
}

}  // namespace
}  // namespace norrix::transport::internet::kcp
