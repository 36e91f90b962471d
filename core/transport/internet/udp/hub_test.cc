#include "core/transport/internet/udp/hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/common/task/loops.h"
#include "core/transport/internet/udp/udp.h"

namespace norrix::transport::internet::udp {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class HubTest : public ::testing::Test {
 protected:
  // A hub on 127.0.0.1 with a port of the system's choice; its descriptor is kept in hub_fd_ so
  // the test can see when the hub has taken every waiting datagram.
  std::shared_ptr<Hub> OpenLoopback(size_t capacity = 256) {
    udp::socket s(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    hub_fd_ = s.native_handle();
    hub_ep_ = s.local_endpoint();
    return Hub::Open(std::move(s), HubParams{capacity, false});
  }

  // Runs the loop until the coroutine completes.
  template <typename T>
  T Run(Awaitable<T> a) {
    return Wait(asio::co_spawn(io_, std::move(a), asio::use_future));
  }
  // Runs the loop until the future is ready.
  template <typename T>
  T Wait(std::future<T> f) {
    while (f.wait_for(0s) != std::future_status::ready) {
      // A loop that ran out of work stops; the coroutine spawned above is new work.
      if (io_.stopped()) io_.restart();
      const auto start = std::chrono::steady_clock::now();
      if (io_.run_one_for(10s) == 0 && std::chrono::steady_clock::now() - start >= 10s) {
        ADD_FAILURE() << "nothing happened for 10 s";
        break;
      }
    }
    return f.get();
  }

  // Lets the hub's reader run until the kernel holds no datagram for it any more.
  void DrainSocket() {
    for (;;) {
      int pending = 0;
      ASSERT_EQ(::ioctl(hub_fd_, FIONREAD, &pending), 0);
      // FIONREAD gives the size of the next datagram; the tests send no empty ones here.
      if (pending == 0) break;
      if (io_.stopped()) io_.restart();
      io_.poll();
    }
    io_.poll();
  }

  void Send(std::string_view s) { client_.send_to(asio::buffer(s.data(), s.size()), hub_ep_); }

  std::string NextText(std::shared_ptr<Hub> hub) {
    auto p = Run(hub->Receive());
    return p ? p->content.String() : "<end>";
  }

  asio::io_context io_;
  udp::socket client_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  int hub_fd_ = -1;
  udp::endpoint hub_ep_;
};

TEST_F(HubTest, DeliversDatagramsWithTheirSourceCutTo2048Bytes) {
  auto hub = OpenLoopback();
  Send("");  // an empty datagram is not delivered
  Send("hello");
  Send(std::string(3000, 'a'));

  auto first = Run(hub->Receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content.String(), "hello");
  EXPECT_EQ(first->source, net::DestinationFromAddr(client_.local_endpoint()));
  EXPECT_FALSE(first->original_destination.IsValid());

  auto big = Run(hub->Receive());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->content.String(), std::string(2048, 'a'));
  EXPECT_EQ(hub->Addr(), net::DestinationFromAddr(hub_ep_));
  hub->Close();
}

TEST_F(HubTest, FullQueueDropsAndTheReaderGoesOn) {
  auto hub = OpenLoopback(4);
  for (int i = 0; i < 10; ++i) Send(std::to_string(i));
  DrainSocket();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(NextText(hub), std::to_string(i));
  Send("after");
  EXPECT_EQ(NextText(hub), "after");
  hub->Close();
}

TEST_F(HubTest, CloseEndsTheQueueAfterWhatItHolds) {
  auto hub = OpenLoopback();
  Send("a");
  Send("b");
  DrainSocket();
  EXPECT_FALSE(hub->Close());
  EXPECT_FALSE(hub->Close());  // a second close does nothing
  EXPECT_FALSE(hub->Addr().IsValid());
  EXPECT_EQ(NextText(hub), "a");
  EXPECT_EQ(NextText(hub), "b");
  EXPECT_EQ(NextText(hub), "<end>");
  EXPECT_FALSE(hub->WriteTo(AsBytes("x"), net::DestinationFromAddr(client_.local_endpoint())));
}

TEST_F(HubTest, ReceiveEndsWhenItsContextIsCancelled) {
  auto hub = OpenLoopback();
  session::Context ctx = session::Context().WithCancel();
  auto f = asio::co_spawn(io_, hub->Receive(&ctx), asio::use_future);
  io_.poll();
  ASSERT_NE(f.wait_for(0s), std::future_status::ready);
  ctx.Cancel();
  EXPECT_FALSE(Wait(std::move(f)).has_value());
  hub->Close();
}

TEST_F(HubTest, WriteToSendsOneDatagram) {
  auto hub = OpenLoopback();
  auto n = hub->WriteTo(AsBytes("reply"), net::DestinationFromAddr(client_.local_endpoint()));
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ(*n, 5u);
  char got[16];
  udp::endpoint from;
  size_t len = client_.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::string(got, len), "reply");
  EXPECT_EQ(from, hub_ep_);

  auto bad = hub->WriteTo(AsBytes("x"),
                          net::UDPDestination(net::DomainAddress("example.com"), net::Port(53)));
  EXPECT_FALSE(bad);
  hub->Close();
}

// Control-message bytes as the kernel lays them out: a header, the data, padding to alignment.
std::vector<uint8_t> Cmsg(int level, int type, std::vector<uint8_t> data) {
  std::vector<uint8_t> out(CMSG_SPACE(data.size()), 0);
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(data.size());
  h.cmsg_level = level;
  h.cmsg_type = type;
  std::memcpy(out.data(), &h, sizeof(h));
  std::memcpy(out.data() + CMSG_LEN(0), data.data(), data.size());
  return out;
}

// A network namespace of the test's own, removed when the test ends. Commands run inside it;
// sockets are opened inside it by switching the calling thread there for a moment.
class TestNetns {
 public:
  TestNetns() : name_("norrix-udp-" + std::to_string(::getpid())) {}
  ~TestNetns() {
    if (made_) Sh("ip netns del " + name_);
  }
  // Creates the namespace; false with the reason when the system refuses.
  bool Create(std::string& why) {
    if (!Sh("ip netns add " + name_)) {
      why = "cannot create a network namespace (needs CAP_SYS_ADMIN)";
      return false;
    }
    made_ = true;
    return Exec("ip link set lo up", why);
  }
  // Runs a command inside the namespace.
  bool Exec(const std::string& cmd, std::string& why) {
    if (Sh("ip netns exec " + name_ + " " + cmd)) return true;
    why = "the kernel refused: " + cmd;
    return false;
  }
  // Runs f with this thread inside the namespace.
  template <typename F>
  void Inside(F f) {
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    f();
    ASSERT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(ns);
    ::close(self);
  }

 private:
  static bool Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_;
  bool made_ = false;
};

// A datagram that a TPROXY rule diverted to the hub carries the address the client sent it to.
TEST_F(HubTest, TransparentDatagramKeepsItsOriginalDestination) {
  task::DefaultLoops().Start();  // the system listener's sockets live on the process's I/O pool
  TestNetns ns;
  std::string why;
  if (!ns.Create(why)) GTEST_SKIP() << why;
  // Marked packets are delivered locally, where the TPROXY rule hands them to the hub's socket.
  for (const char* cmd :
       {"ip rule add fwmark 1 lookup 100", "ip route add local 0.0.0.0/0 dev lo table 100",
        "ip route add 10.20.30.0/24 dev lo src 127.0.0.1"}) {
    if (!ns.Exec(cmd, why)) GTEST_SKIP() << why;
  }
  // The hub opens through the system listener, whose socket options ask the kernel for
  // transparent delivery and for the original destination of each datagram.
  auto settings = std::make_shared<MemoryStreamConfig>();
  auto sockopt = std::make_shared<SocketConfig>();
  sockopt->set_tproxy(SocketConfig::TProxy);
  sockopt->set_receive_original_dest_address(true);
  settings->socket_settings = sockopt;
  std::shared_ptr<Hub> hub;
  udp::socket client(io_);
  uint16_t port = 0;
  ns.Inside([&] {
    auto h = ListenUDP(session::Context(), net::LocalHostIP(), net::Port(0), settings);
    ASSERT_TRUE(h) << h.error().String();
    hub = *h;
    port = hub->Addr().port.Value();
    client.open(udp::v4());
  });
  ASSERT_TRUE(hub);
  const std::string rules = ::testing::TempDir() + "norrix_tproxy.nft";
  std::ofstream(rules) << "table ip norrix_test {\n"
                          "  chain pre { type filter hook prerouting priority mangle;\n"
                          "    ip daddr 10.20.30.40 udp dport 9999 tproxy to 127.0.0.1:"
                       << port
                       << " meta mark set 1 accept; }\n"
                          "  chain out { type route hook output priority mangle;\n"
                          "    ip daddr 10.20.30.40 udp dport 9999 meta mark set 1; }\n"
                          "}\n";
  if (!ns.Exec("nft -f " + rules, why)) GTEST_SKIP() << "nftables TPROXY unavailable: " << why;

  client.send_to(asio::buffer("query", 5),
                 udp::endpoint(asio::ip::make_address_v4("10.20.30.40"), 9999));
  auto p = Run(hub->Receive());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->content.String(), "query");
  EXPECT_EQ(p->original_destination,
            net::UDPDestination(net::ParseAddress("10.20.30.40"), net::Port(9999)));
  // The client's socket was bound by the send; the route gave it 127.0.0.1 as source.
  EXPECT_EQ(p->source,
            net::UDPDestination(net::LocalHostIP(), net::Port(client.local_endpoint().port())));
  hub->Close();
}

// The "udp" transport: a hub from ListenUDP, and a UDP destination dialled through the entry point
// of the transports, whatever transport the stream settings name.
TEST(UdpTransportTest, DialedDatagramsReachAHubAndItsRepliesComeBack) {
  task::DefaultLoops().Start();
  auto made =
      ListenUDP(session::Context(), net::LocalHostIP(), net::Port(0), nullptr, {HubCapacity(4)});
  ASSERT_TRUE(made) << made.error().String();
  std::shared_ptr<Hub> hub = *made;
  EXPECT_EQ(hub->capacity(), 4u);
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->protocol_name = "websocket";
  auto run = [](auto a) {
    return asio::co_spawn(task::DefaultLoops().Next(), std::move(a), asio::use_future).get();
  };
  auto conn = run(internet::Dial(
      session::Context(), net::UDPDestination(net::LocalHostIP(), hub->Addr().port), settings));
  ASSERT_TRUE(conn) << conn.error().String();
  ASSERT_FALSE(run((*conn)->Write(AsBytes("ping"))).err);
  auto p = run(hub->Receive());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->content.String(), "ping");
  EXPECT_EQ(p->source, (*conn)->LocalAddr());
  ASSERT_TRUE(hub->WriteTo(AsBytes("pong"), p->source));
  uint8_t b[16];
  auto r = run((*conn)->Read(b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "pong");
  (*conn)->Close();
  hub->Close();
  auto created = CreateTransportConfigByName("udp");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->GetTypeName(), "norrix.core.transport.internet.udp.Config");
}

TEST(RetrieveOriginalDestTest, ReadsTheIPv4OriginalDestination) {
  // sockaddr_in: family, port 9999 (0x270F), 10.20.30.40, zero padding.
  const std::vector<uint8_t> sin = {2, 0, 0x27, 0x0F, 10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto want = net::UDPDestination(net::ParseAddress("10.20.30.40"), net::Port(9999));
  auto other = Cmsg(SOL_SOCKET, SO_TIMESTAMP, std::vector<uint8_t>(16, 7));
  auto orig = Cmsg(SOL_IP, IP_ORIGDSTADDR, sin);
  std::vector<uint8_t> both = other;
  both.insert(both.end(), orig.begin(), orig.end());
  std::vector<uint8_t> cut_len = orig;
  cmsghdr h;
  std::memcpy(&h, cut_len.data(), sizeof(h));
  h.cmsg_len = 4096;  // longer than the bytes: must not be followed
  std::memcpy(cut_len.data(), &h, sizeof(h));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"alone", orig, true},
      {"after another message", both, true},
      {"no such message", other, false},
      {"length past the end", cut_len, false},
      {"too short for a header", {1, 2, 3}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto got = RetrieveOriginalDest(c.bytes);
    EXPECT_EQ(got.IsValid(), c.valid) << c.name;
    if (c.valid) EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace norrix::transport::internet::udp
