#include "core/app/proxyman/inbound/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app/proxyman/inbound/testing.h"
#include "core/common/task/loops.h"
#include "core/proxy/session.h"
#include "core/transport/internet/testing.h"

namespace norrix::app::proxyman::inbound {
namespace {

using testing::Counter;
using testing::FakeInbound;
using testing::Socket;
using transport::internet::testing::ScopedCapture;

WorkerSettings Settings(std::shared_ptr<proxy::Inbound> proxy) {
  task::DefaultLoops().Start();
  WorkerSettings s;
  s.tag = "in";
  s.address = net::LocalHostIP();
  s.port = net::Port(0);
  s.proxy = std::move(proxy);
  return s;
}

transport::internet::StreamSettings WithTProxy(transport::internet::SocketConfig::TProxyMode mode) {
  transport::internet::StreamConfig config;
  config.mutable_socket_settings()->set_tproxy(mode);
  return *transport::internet::ToMemoryStreamConfig(&config);
}

TEST(TcpWorkerTest, ServesEachConnectionWithItsSessionContextAndClosesIt) {
  ScopedCapture capture;
  auto proxy =
      std::make_shared<FakeInbound>(std::vector{net::Network::TCP}, errors::New("proxy failed"));
  auto sniffing = std::make_shared<SniffingConfig>();
  sniffing->set_enabled(true);
  sniffing->add_destination_override("http");
  WorkerSettings s = Settings(proxy);
  s.uplink_counter = std::make_shared<Counter>();
  s.downlink_counter = std::make_shared<Counter>();
  auto worker = std::make_shared<TcpWorker>(s, false, sniffing);
  ASSERT_FALSE(worker->Start());
  const uint16_t port = worker->Addr().port.Value();
  ASSERT_NE(port, 0);

  Socket client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(client.RecvN(5), "hello");
  ASSERT_TRUE(proxy->WaitSessions(1));
  // The proxy's error reaches the log only; the client sees a normal end of the stream.
  client.ShutdownWrite();
  EXPECT_EQ(client.Recv(), "");

  const testing::Seen seen = proxy->Sessions()[0];
  EXPECT_EQ(seen.network, net::Network::TCP);
  EXPECT_NE(seen.id, 0u);
  ASSERT_TRUE(seen.inbound);
  EXPECT_EQ(seen.inbound->source.String(), "tcp:127.0.0.1:" + std::to_string(client.LocalPort()));
  EXPECT_EQ(seen.inbound->gateway.String(), "tcp:127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(seen.inbound->tag, "in");
  EXPECT_EQ(seen.inbound->user, nullptr);
  EXPECT_EQ(seen.outbound, nullptr);
  EXPECT_TRUE(seen.loop_named);
  ASSERT_TRUE(seen.sniffing);
  EXPECT_EQ(seen.sniffing->SerializeAsString(), sniffing->SerializeAsString());
  EXPECT_EQ(s.uplink_counter->Value(), 5);
  EXPECT_EQ(s.downlink_counter->Value(), 5);

  const std::string line = "[Info] [" + std::to_string(seen.id) +
                           "] norrix/core/app/proxyman/inbound: connection ends > proxy failed";
  EXPECT_TRUE(capture.log->WaitFor(line, 1));
  EXPECT_FALSE(worker->Close());
  EXPECT_EQ(proxy->closes.load(), 1);
}

TEST(TcpWorkerTest, OriginalDestination) {
  using Mode = transport::internet::SocketConfig;
  {
    // Transparent mode: the connection's local address is where the client meant to go.
    auto proxy = std::make_shared<FakeInbound>(std::vector{net::Network::TCP});
    WorkerSettings s = Settings(proxy);
    s.stream = WithTProxy(Mode::TProxy);
    TcpWorker worker(s, true, nullptr);
    ASSERT_FALSE(worker.Start());
    Socket client(SOCK_STREAM);
    ASSERT_TRUE(client.Connect(worker.Addr().port.Value()));
    ASSERT_TRUE(proxy->WaitSessions(1));
    auto seen = proxy->Sessions()[0];
    ASSERT_TRUE(seen.outbound);
    EXPECT_EQ(seen.outbound->target, seen.local);
    EXPECT_EQ(seen.outbound->target.String(),
              "tcp:127.0.0.1:" + std::to_string(worker.Addr().port.Value()));
    EXPECT_FALSE(seen.sniffing);
    worker.Close();
  }
  {
    // Redirect mode without a redirection: the session still runs. Whether the system still
    // names a destination depends on connection tracking; without one the failure is logged.
    ScopedCapture capture;
    auto proxy = std::make_shared<FakeInbound>(std::vector{net::Network::TCP});
    WorkerSettings s = Settings(proxy);
    s.stream = WithTProxy(Mode::Redirect);
    TcpWorker worker(s, true, nullptr);
    ASSERT_FALSE(worker.Start());
    Socket client(SOCK_STREAM);
    ASSERT_TRUE(client.Connect(worker.Addr().port.Value()));
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Recv(), "x");
    auto seen = proxy->Sessions()[0];
    if (seen.outbound) {
      EXPECT_EQ(seen.outbound->target, seen.local);
    } else {
      EXPECT_TRUE(capture.log->WaitFor("[" + std::to_string(seen.id) +
                                           "] norrix/core/app/proxyman/inbound: failed to get "
                                           "original destination > ",
                                       1));
    }
    worker.Close();
  }
}

TEST(TcpWorkerTest, StartAndCloseFailures) {
  auto proxy = std::make_shared<FakeInbound>(std::vector{net::Network::TCP}, Error(),
                                             errors::New("proxy close failed"));
  WorkerSettings s = Settings(proxy);
  TcpWorker first(s, false, nullptr);
  // Never started: nothing to close, not even the proxy.
  EXPECT_FALSE(first.Close());
  EXPECT_EQ(proxy->closes.load(), 0);
  ASSERT_FALSE(first.Start());

  s.port = first.Addr().port;
  TcpWorker second(s, false, nullptr);
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.String().starts_with(
      "norrix/core/app/proxyman/inbound: failed to listen TCP on " + s.port.String() + " > "))
      << err.String();
  EXPECT_EQ(err.Severity(), log::Severity::kWarning);

  Error closed = first.Close();
  EXPECT_EQ(closed.String(),
            "norrix/core/app/proxyman/inbound: failed to close all resources > proxy close failed");
}

// An inbound proxy that takes the session over and leaves at once, as one whose relay goes on
// without a coroutine does.
class EndTakingInbound final : public proxy::Inbound {
 public:
  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  Awaitable<Error> Process(session::Context ctx, net::Network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher>) override {
    std::shared_ptr<proxy::Session> end = proxy::TakeOver(ctx);
    {
      std::lock_guard lock(mu);
      taken = std::move(end);
      taken_conn = std::move(conn);
      id = session::IDFromContext(ctx);
    }
    cv.notify_all();
    // What a proxy returns once it has taken the session over is not the session's outcome.
    co_return errors::New("left to the relay");
  }
  bool WaitTaken() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken_conn != nullptr; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<proxy::Session> taken;
  std::shared_ptr<transport::internet::Connection> taken_conn;
  session::ID id = 0;
};

TEST(TcpWorkerTest, AProxyThatTakesTheEndEndsTheSessionLater) {
  ScopedCapture capture;
  auto proxy = std::make_shared<EndTakingInbound>();
  auto worker = std::make_shared<TcpWorker>(Settings(proxy), false, nullptr);
  ASSERT_FALSE(worker->Start());

  Socket client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(worker->Addr().port.Value()));
  ASSERT_TRUE(proxy->WaitTaken());
  ASSERT_NE(proxy->taken, nullptr);
  // Process has returned, and the connection is still open: it is written to after that return,
  // on the same loop.
  std::shared_ptr<transport::internet::Connection> conn = proxy->taken_conn;
  asio::co_spawn(
      conn->GetExecutor(),
      [conn]() -> Awaitable<void> {
        buf::IoResult r = co_await conn->Write({reinterpret_cast<const uint8_t*>("alive"), 5});
        EXPECT_FALSE(r.err);
      },
      asio::detached);
  EXPECT_EQ(client.RecvN(5), "alive");

  // The end, when the proxy calls it, does what the worker would have done.
  proxy->taken->End(errors::New("relay failed"));
  EXPECT_EQ(client.Recv(), "");
  const std::string line = "[Info] [" + std::to_string(proxy->id) +
                           "] norrix/core/app/proxyman/inbound: connection ends > relay failed";
  EXPECT_TRUE(capture.log->WaitFor(line, 1));
  EXPECT_TRUE(capture.log->Matching("left to the relay").empty());
  proxy->taken.reset();
  EXPECT_FALSE(worker->Close());
}

// An inbound proxy whose processing runs on without waiting, as that of a forwarded connection
// whose data is already there and whose dial completes at once: the first connection's processing
// holds its loop until a second connection's processing has started.
class BusyInbound final : public proxy::Inbound {
 public:
  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  Awaitable<Error> Process(session::Context, net::Network,
                           std::shared_ptr<transport::internet::Connection>,
                           std::shared_ptr<features::routing::Dispatcher>) override {
    std::unique_lock lock(mu);
    const int n = ++started;
    cv.notify_all();
    if (n == 1) {
      first_saw_second = cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= 2; });
      first_done = true;
      cv.notify_all();
    }
    co_return Error();
  }

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool first_saw_second = false;
  bool first_done = false;
};

// Each event loop accepts on a socket of its own: a session whose set-up holds its loop stops
// neither the other loops' accepts nor their sessions.
TEST(TcpWorkerTest, ConnectionsAreAcceptedWhileALoopIsBusy) {
  if (task::DefaultLoops().size() < 2) GTEST_SKIP() << "needs two event loops";
  auto proxy = std::make_shared<BusyInbound>();
  auto worker = std::make_shared<TcpWorker>(Settings(proxy), false, nullptr);
  ASSERT_FALSE(worker->Start());

  // The kernel spreads connections over the loops by their addresses: among a few, some land on
  // another loop than the first.
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
    ASSERT_TRUE(clients.back()->Connect(worker->Addr().port.Value()));
  }
  {
    std::unique_lock lock(proxy->mu);
    ASSERT_TRUE(
        proxy->cv.wait_for(lock, std::chrono::seconds(10), [&] { return proxy->first_done; }));
    EXPECT_TRUE(proxy->first_saw_second);
  }
  EXPECT_FALSE(worker->Close());
}

// A UDP worker on loopback whose session clock the test moves.
struct UdpFixture {
  explicit UdpFixture(std::shared_ptr<FakeInbound> p) : proxy(std::move(p)) {
    WorkerSettings s = Settings(proxy);
    s.uplink_counter = uplink;
    s.downlink_counter = downlink;
    UdpWorker::Timing timing;
    timing.check_interval = std::chrono::hours(1);  // passes are run by the test
    timing.clock = [now = now] { return now->load(); };
    worker = std::make_shared<UdpWorker>(s, timing);
  }
  uint16_t Port() const { return worker->Addr().port.Value(); }

  std::shared_ptr<FakeInbound> proxy;
  std::shared_ptr<Counter> uplink = std::make_shared<Counter>();
  std::shared_ptr<Counter> downlink = std::make_shared<Counter>();
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);
  std::shared_ptr<UdpWorker> worker;
};

TEST(UdpWorkerTest, OneSessionPerSourceWithItsOwnContext) {
  UdpFixture f(std::make_shared<FakeInbound>(std::vector{net::Network::UDP}));
  ASSERT_FALSE(f.worker->Start());
  Socket a(SOCK_DGRAM), b(SOCK_DGRAM);
  ASSERT_TRUE(a.SendTo("one", f.Port()));
  EXPECT_EQ(a.Recv(), "one");
  ASSERT_TRUE(a.SendTo("two", f.Port()));
  EXPECT_EQ(a.Recv(), "two");
  ASSERT_TRUE(b.SendTo("three", f.Port()));
  EXPECT_EQ(b.Recv(), "three");
  ASSERT_TRUE(f.proxy->WaitSessions(2));
  EXPECT_EQ(f.worker->ActiveSessions(), 2u);
  EXPECT_TRUE(f.worker->CleanupRunning());

  auto seen = f.proxy->Sessions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].id, seen[1].id);
  const std::string gateway = "udp:127.0.0.1:" + std::to_string(f.Port());
  EXPECT_EQ(seen[0].inbound->source.String(), "udp:127.0.0.1:" + std::to_string(a.LocalPort()));
  EXPECT_EQ(seen[1].inbound->source.String(), "udp:127.0.0.1:" + std::to_string(b.LocalPort()));
  for (const auto& s : seen) {
    EXPECT_EQ(s.network, net::Network::UDP);
    EXPECT_EQ(s.inbound->gateway.String(), gateway);
    EXPECT_EQ(s.inbound->tag, "in");
    EXPECT_EQ(s.local.String(), gateway);
    EXPECT_EQ(s.remote, s.inbound->source);
    EXPECT_EQ(s.outbound, nullptr);
    EXPECT_FALSE(s.sniffing);
    EXPECT_EQ(s.udp_read_error, "not implemented");
    EXPECT_TRUE(s.loop_named);
  }
  EXPECT_EQ(f.uplink->Value(), 11);
  EXPECT_TRUE(testing::Eventually([&] { return f.downlink->Value() == 11; }))
      << f.downlink->Value();
  EXPECT_FALSE(f.worker->Close());
  EXPECT_EQ(f.proxy->closes.load(), 1);
  // With the hub gone the sessions could never hear from their clients again: they end.
  EXPECT_TRUE(f.proxy->WaitEnded(2));
  EXPECT_EQ(f.worker->ActiveSessions(), 0u);
}

TEST(UdpWorkerTest, IdleSessionsAreClosedAndTheCleanUpStopsWhenNoneIsLeft) {
  UdpFixture f(std::make_shared<FakeInbound>(std::vector{net::Network::UDP}));
  ASSERT_FALSE(f.worker->Start());
  EXPECT_FALSE(f.worker->CleanupRunning());
  Socket a(SOCK_DGRAM), b(SOCK_DGRAM);
  ASSERT_TRUE(a.SendTo("a", f.Port()));
  EXPECT_EQ(a.Recv(), "a");
  *f.now += 5;
  ASSERT_TRUE(b.SendTo("b", f.Port()));
  EXPECT_EQ(b.Recv(), "b");
  ASSERT_EQ(f.worker->ActiveSessions(), 2u);

  // 8 s idle is still fine; 9 s is too long: a goes, b (4 s) stays.
  *f.now += 3;
  EXPECT_FALSE(f.worker->Cleanup());
  EXPECT_EQ(f.worker->ActiveSessions(), 2u);
  *f.now += 1;
  EXPECT_FALSE(f.worker->Cleanup());
  EXPECT_EQ(f.worker->ActiveSessions(), 1u);

  // a's next datagram opens a new session with a new ID (its old one ended through its proxy).
  ASSERT_TRUE(a.SendTo("again", f.Port()));
  EXPECT_EQ(a.Recv(), "again");
  ASSERT_TRUE(f.proxy->WaitSessions(3));
  auto seen = f.proxy->Sessions();
  EXPECT_EQ(seen[2].inbound->source, seen[0].inbound->source);
  EXPECT_NE(seen[2].id, seen[0].id);

  *f.now += 20;
  EXPECT_FALSE(f.worker->Cleanup());
  EXPECT_EQ(f.worker->ActiveSessions(), 0u);
  EXPECT_TRUE(f.worker->CleanupRunning());
  Error stop = f.worker->Cleanup();
  EXPECT_EQ(stop.String(), "norrix/core/app/proxyman/inbound: no more connections. stopping...");
  EXPECT_FALSE(f.worker->CleanupRunning());

  // A new session starts the clean-up again; its immediate pass keeps the session.
  ASSERT_TRUE(b.SendTo("back", f.Port()));
  EXPECT_EQ(b.Recv(), "back");
  EXPECT_TRUE(f.worker->CleanupRunning());
  EXPECT_EQ(f.worker->ActiveSessions(), 1u);
  f.worker->Close();
}

TEST(UdpWorkerTest, AnEndedSessionDoesNotRemoveItsSuccessor) {
  // The first session is closed by the clean-up but its proxy returns only after a new session of
  // the same source has taken its place in the table; that successor must stay there.
  UdpFixture f(std::make_shared<FakeInbound>(std::vector{net::Network::UDP}));
  f.proxy->hold_end = std::make_shared<signal::done::Instance>();
  ASSERT_FALSE(f.worker->Start());
  Socket a(SOCK_DGRAM);
  ASSERT_TRUE(a.SendTo("1", f.Port()));
  EXPECT_EQ(a.Recv(), "1");
  *f.now += 9;
  EXPECT_FALSE(f.worker->Cleanup());
  ASSERT_TRUE(a.SendTo("2", f.Port()));
  EXPECT_EQ(a.Recv(), "2");
  ASSERT_TRUE(f.proxy->WaitSessions(2));

  f.proxy->hold_end->Close();
  ASSERT_TRUE(f.proxy->WaitEnded(1));
  // The first session's task lets go of its connection only after its last step, the removal of
  // its table entry.
  std::weak_ptr<transport::internet::Connection> first = f.proxy->Sessions()[0].conn;
  for (int i = 0; i < 1000 && !first.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first.expired());
  EXPECT_EQ(f.worker->ActiveSessions(), 1u);
  ASSERT_TRUE(a.SendTo("3", f.Port()));
  EXPECT_EQ(a.Recv(), "3");
  EXPECT_EQ(f.proxy->Sessions().size(), 2u);
  f.worker->Close();
}

}  // namespace
}  // namespace norrix::app::proxyman::inbound
