// A relay of two directions between two loopback TCP connections, copied by the pump and by
// splice: both ways must keep the same contract (bytes, ends, failures, activity, budget, cancel).

#include "core/transport/internet/splice.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/common/buf/copy.h"
#include "core/features/policy/policy.h"
#include "core/proxy/relay.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/system_connection.h"

namespace norrix::proxy {
namespace {

using Tcp = asio::ip::tcp;
using transport::internet::Connection;
using transport::internet::TCPConnection;
using namespace std::chrono_literals;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

Tcp::endpoint Loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// client <-> in [relay] out <-> target, all on one loop run by the test.
struct Fixture {
  asio::io_context io{1};
  Tcp::socket client{io};
  Tcp::socket target{io};
  std::shared_ptr<TCPConnection> in;
  std::shared_ptr<TCPConnection> out;
  session::Context ctx = session::Context().WithCancel();
  std::shared_ptr<testing::SocketRelay> relay;
  std::optional<Error> outcome;

  explicit Fixture(bool splice,
                   features::policy::Session policy = features::policy::SessionDefault()) {
    Tcp::acceptor a1(io, Loopback());
    client.connect(a1.local_endpoint());
    Tcp::socket s1(io);
    a1.accept(s1);
    in = TCPConnection::New(std::move(s1));
    Tcp::acceptor a2(io, Loopback());
    Tcp::socket s2(io);
    s2.connect(a2.local_endpoint());
    a2.accept(target);
    out = TCPConnection::New(std::move(s2));

    relay = testing::NewSocketRelay(ctx, io.get_executor(), policy, in, out, /*splice=*/false);
    if (splice) {
      EXPECT_TRUE(relay->request.SpliceBetween(in, out));
      EXPECT_TRUE(relay->response.SpliceBetween(out, in));
    }
  }
  ~Fixture() {
    (void)in->Close();
    (void)out->Close();
    for (int i = 0; i < 3; ++i) {
      io.restart();
      io.poll();
    }
  }
  void Start() {
    asio::co_spawn(io, relay->Run(),
                   [this](const std::exception_ptr&, Error err) { outcome = std::move(err); });
  }
  // Runs the loop until `done` holds (or nothing is left to run, or a bound of time passes).
  template <typename Pred>
  bool RunUntil(Pred done) {
    // The predicate is asked once per turn: it may keep state between calls.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      io.restart();
      io.run_one_for(100ms);
    }
  }
};

struct Mode {
  const char* name;
  bool splice;
};

// The copy pump, and splice unless it is switched off for this run.
std::vector<Mode> Modes() {
  std::vector<Mode> modes{{"copy pump", false}};
  if (transport::internet::SpliceEnabled()) modes.push_back({"splice", true});
  return modes;
}

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

Awaitable<void> SendAndEnd(Tcp::socket& s, const std::string& send) {
  co_await asio::async_write(s, asio::buffer(send), kUseTuple);
  boost::system::error_code ignored;
  s.shutdown(Tcp::socket::shutdown_send, ignored);
}

// Sends `send` and then ends its side, or first reads to the end and then does so.
Awaitable<void> Talk(Tcp::socket& s, std::string send, bool send_first, std::string& got) {
  if (send_first) co_await SendAndEnd(s, send);
  std::string chunk(64 << 10, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseTuple);
    got.append(chunk.data(), n);
    if (ec) break;
  }
  if (!send_first) co_await SendAndEnd(s, send);
}

TEST(SpliceRelayTest, BytesArriveIntactBothWaysAndEachHalfCloseEndsOneDirection) {
  for (bool client_first : {true, false}) {
    for (const Mode& mode : Modes()) {
      SCOPED_TRACE(mode.name);
      SCOPED_TRACE(client_first ? "the client ends first" : "the target ends first");
      Fixture f(mode.splice);
      const std::string up = Bytes(3 << 20, 1);
      const std::string down = Bytes((2 << 20) + 12345, 2);
      std::string got_up;
      std::string got_down;
      f.Start();
      // Whoever ends first reads the whole other stream only after its own end went through.
      int talked = 0;
      auto done = [&talked](const std::exception_ptr&) { ++talked; };
      asio::co_spawn(f.io, Talk(f.client, up, client_first, got_down), done);
      asio::co_spawn(f.io, Talk(f.target, down, !client_first, got_up), done);
      ASSERT_TRUE(f.RunUntil([&] { return f.outcome && talked == 2; }));
      EXPECT_FALSE(*f.outcome) << f.outcome->String();
      EXPECT_TRUE(got_up == up);
      EXPECT_TRUE(got_down == down);
      if (mode.splice) EXPECT_GT(transport::internet::PooledPipes(), 0u);  // it did splice
    }
  }
}

TEST(SpliceRelayTest, AResetFailsTheDirectionFromThePeerOnItsReadSideAndTheOneToItOnItsWriteSide) {
  for (bool client_resets : {true, false}) {
    for (const Mode& mode : Modes()) {
      SCOPED_TRACE(mode.name);
      SCOPED_TRACE(client_resets ? "the client resets" : "the target resets");
      Fixture f(mode.splice);
      f.relay->close_at_end = false;  // each direction meets its peer's failure itself
      Tcp::socket& resets = client_resets ? f.client : f.target;
      Tcp::socket& stays = client_resets ? f.target : f.client;
      testing::SocketDirection& from_reset = client_resets ? f.relay->request : f.relay->response;
      testing::SocketDirection& to_reset = client_resets ? f.relay->response : f.relay->request;
      resets.set_option(asio::socket_base::linger(true, 0));
      resets.close();
      f.Start();
      ASSERT_TRUE(f.RunUntil([&] { return from_reset.ended.has_value(); }));
      ASSERT_TRUE(*from_reset.ended);
      EXPECT_FALSE(buf::IsWriteError(*from_reset.ended)) << from_reset.ended->String();
      // Data toward the peer that is gone.
      asio::write(stays, asio::buffer(std::string(4096, 'x')));
      ASSERT_TRUE(f.RunUntil([&] { return to_reset.ended.has_value(); }));
      EXPECT_TRUE(buf::IsWriteError(*to_reset.ended)) << to_reset.ended->String();
      ASSERT_TRUE(f.RunUntil([&] { return f.outcome.has_value(); }));
      EXPECT_TRUE(*f.outcome);
    }
  }
}

TEST(SpliceRelayTest, SplicedDataKeepsTheSessionAliveAndAnIdleOneEndsByItsTimeout) {
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    features::policy::Session policy = features::policy::SessionDefault();
    policy.timeouts.connection_idle = 300ms;
    Fixture f(mode.splice, policy);
    f.Start();
    // One byte every 100 ms for a second: three idle periods that each see data.
    constexpr int kTicks = 10;
    int sent = 0;
    asio::steady_timer tick(f.io);
    std::function<void()> next = [&] {
      if (sent == kTicks) return;
      asio::write(f.client, asio::buffer("x", 1));
      ++sent;
      tick.expires_after(100ms);
      tick.async_wait([&](const boost::system::error_code&) { next(); });
    };
    next();
    ASSERT_TRUE(f.RunUntil([&] { return sent == kTicks || f.outcome; }));
    EXPECT_FALSE(f.outcome) << "ended while data came";
    const auto last_data = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.RunUntil([&] { return f.outcome.has_value(); }));
    EXPECT_TRUE(*f.outcome);  // the idle timer's cancellation
    EXPECT_GE(std::chrono::steady_clock::now() - last_data, 250ms);
    char got[kTicks];
    EXPECT_EQ(asio::read(f.target, asio::buffer(got)), static_cast<size_t>(kTicks));
  }
}

TEST(SpliceRelayTest, ACancelEndsTheRelayAndReleasesItsDescriptors) {
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    transport::internet::DropPooledPipes();
    Fixture f(mode.splice);
    const size_t before = OpenDescriptors();
    // The target takes nothing: the relay comes to a stop with data on its way (in splice's pipe).
    const std::string flood(32 << 20, 'c');
    asio::async_write(f.client, asio::buffer(flood),
                      [](const boost::system::error_code&, size_t) {});
    f.Start();
    int arrived = -1;
    ASSERT_TRUE(f.RunUntil([&] {
      int n = 0;
      ::ioctl(f.target.native_handle(), FIONREAD, &n);
      const bool still = n == arrived && n > 0;
      arrived = n;
      return still && f.io.poll() == 0;
    }));
    // The busy direction holds its pipe, the idle one none.
    EXPECT_EQ(OpenDescriptors(), before + (mode.splice ? 2 : 0));
    f.ctx.Cancel();
    ASSERT_TRUE(f.RunUntil([&] { return f.outcome.has_value(); }));
    EXPECT_TRUE(*f.outcome);
    f.io.restart();
    f.io.poll();
    // The relay's two sockets are closed, and so is the pipe that still held bytes.
    EXPECT_EQ(transport::internet::PooledPipes(), 0u);
    EXPECT_EQ(OpenDescriptors() + 2, before);
  }
}

}  // namespace
}  // namespace norrix::proxy
