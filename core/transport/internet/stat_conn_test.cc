/*
 * Checks the counting wrapper against a scripted connection, using atomic counters whose totals
 * can be read back. The first test sends the same sequence of reads and writes through each
 * combination of counters, including bytes that arrive with an error. The second checks that
 * deadlines and closing reach the wrapped connection and that a missing socket is reported as a
 * failure.
 */
#include "core/transport/internet/stat_conn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/buf/testing.h"

namespace norrix::transport::internet {
namespace {

using buf::testing::RunSync;

class TestCounter : public features::stats::Counter {
 public:
  int64_t Value() const override { return v_; }
  // Set returns the previous value, while Add returns the new one.
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  int64_t Add(int64_t d) override { return v_ += d; }

 private:
  std::atomic<int64_t> v_{0};
};

// A connection whose reads hand out 5 bytes and then fail after 3 more; writes take everything,
// or 2 bytes and an error when `fail` is set.
class FakeConn : public Connection {
 public:
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override {
    // Only the byte counts matter, so `dst` is never filled. Every read after the first reports 3
    // bytes together with an error.
    ++reads_;
    if (reads_ == 1) co_return buf::IoResult{5, {}};
    co_return buf::IoResult{3, errors::New("reset")};
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    if (fail) co_return buf::IoResult{2, errors::New("broken")};
    co_return buf::IoResult{src.size(), {}};
  }
  Error Close() override {
    ++closes;
    return {};
  }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline = t;
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return {}; }

  bool fail = false;
  int closes = 0;
  TimePoint read_deadline;

 private:
  int reads_ = 0;
};

TEST(StatCouterConnectionTest, CountsEachDirectionIntoItsCounter) {
  // The uplink total is 11: 5 from the first read, 3 from the failed one and 3 from the buffer
  // read. The downlink total is 16: 10 from the full write, 2 from the broken one and 4 from "ab"
  // and "cd".
  struct Case {
    bool uplink, downlink;
    int64_t want_up, want_down;
  } cases[] = {
      {true, true, 5 + 3 + 3, 10 + 2 + 4},
      {false, true, 0, 10 + 2 + 4},  // only a downlink: reads stay uncounted
      {true, false, 5 + 3 + 3, 0},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeConn>();
    auto up = std::make_shared<TestCounter>();
    auto down = std::make_shared<TestCounter>();
    // Both counters exist in every case, so one that was not passed in must still read 0.
    StatCouterConnection conn(fake, c.uplink ? up : nullptr, c.downlink ? down : nullptr);
    auto body = [&]() -> Awaitable<void> {
      uint8_t b[16];
      co_await conn.Read(b);
      buf::IoResult failed = co_await conn.Read(b);  // bytes that came with an error count too
      EXPECT_EQ(failed.n, 3u);
      std::string ten(10, 'x');
      co_await conn.Write({reinterpret_cast<const uint8_t*>(ten.data()), ten.size()});
      fake->fail = true;
      co_await conn.Write({reinterpret_cast<const uint8_t*>(ten.data()), ten.size()});
      // Reset before the buffer write, because a failed one adds nothing and the 4 bytes would be
      // missing from the total.
      fake->fail = false;
      co_await conn.WriteMultiBuffer(buf::testing::MakeMulti({"ab", "cd"}));
      // The buffer-level read counts too (here the default one, over Read: 3 bytes).
      auto mb = co_await conn.ReadMultiBuffer();
      // The fake's third read brings bytes and an error together; the bytes are expected to come
      // back as a value.
      EXPECT_TRUE(mb);
    };
    RunSync(body());
    EXPECT_EQ(up->Value(), c.want_up) << c.uplink << c.downlink;
    EXPECT_EQ(down->Value(), c.want_down) << c.uplink << c.downlink;
  }
}

TEST(StatCouterConnectionTest, OtherOperationsOnlyForward) {
  auto fake = std::make_shared<FakeConn>();
  StatCouterConnection conn(fake, nullptr, nullptr);
  TimePoint t = Clock::now();
  // The fake does not override SetDeadline, so the time has to arrive through the base class's
  // version, which sets the read deadline.
  EXPECT_FALSE(conn.SetDeadline(t));
  EXPECT_EQ(fake->read_deadline, t);
  conn.Close();
  EXPECT_EQ(fake->closes, 1);
  EXPECT_FALSE(conn.SyscallFd());  // the fake has no socket
}

}  // namespace
}  // namespace norrix::transport::internet
