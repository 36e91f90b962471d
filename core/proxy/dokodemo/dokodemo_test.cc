#include "core/proxy/dokodemo/dokodemo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/proxy/session.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::proxy::dokodemo {
namespace {

using proxy::testing::FakeDispatcher;
using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;
using proxy::testing::TcpPair;
using proxy::testing::UdpPeer;
using transport::internet::Connection;

// A connection that carries nothing; with a name it also answers as a TLS server connection.
class FakeConn : public Connection {
 public:
  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override {
    co_return buf::IoResult{0, buf::EndOfStream()};
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    co_return buf::IoResult{src.size(), {}};
  }
  Error Close() override { return {}; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override {
    return net::TCPDestination(net::LocalHostIP(), net::Port(40000));
  }
  Error SetReadDeadline(transport::internet::TimePoint) override { return {}; }
  Error SetWriteDeadline(transport::internet::TimePoint) override { return {}; }
  // One loop for the connection's life, as a real connection has.
  Executor GetExecutor() const override { return loop_; }
  const Executor loop_ = task::DefaultLoops().Next();
};

class FakeTlsConn final : public FakeConn, public transport::internet::tls::HandshakeAddressConn {
 public:
  explicit FakeTlsConn(net::Address name) : name_(std::move(name)) {}
  Awaitable<net::Address> HandshakeAddress() override { co_return name_; }

 private:
  net::Address name_;
};

std::shared_ptr<DokodemoDoor> NewDoor(const Config& config,
                                      std::shared_ptr<features::policy::Manager> policy = nullptr) {
  auto door = std::make_shared<DokodemoDoor>();
  Error err = door->Init(config, policy ? policy : std::make_shared<FakePolicy>());
  EXPECT_FALSE(err) << err.String();
  return door;
}

Config TcpConfig(const std::string& address, uint32_t port, bool follow_redirect) {
  Config config;
  if (!address.empty()) *config.mutable_address() = net::NewIPOrDomain(net::ParseAddress(address));
  config.set_port(port);
  config.add_networks(net::Network::TCP);
  config.set_follow_redirect(follow_redirect);
  return config;
}

std::future<Error> StartProcess(std::shared_ptr<DokodemoDoor> door, session::Context ctx,
                                net::Network network, std::shared_ptr<Connection> conn,
                                std::shared_ptr<FakeDispatcher> dispatcher) {
  task::DefaultLoops().Start();
  // A session runs on its connection's loop, as the inbound workers run it.
  return task::testing::Spawn(conn->GetExecutor(),
                              [=]() { return door->Process(ctx, network, conn, dispatcher); });
}

TEST(DokodemoTest, ChoosesTheDestination) {
  struct Case {
    std::string name;
    std::string address;
    uint32_t port;
    bool follow_redirect;
    net::Destination original;            // the Outbound record's target; invalid for none
    std::optional<std::string> tls_name;  // a TLS connection sending this name ("" none)
    std::string want;                     // the dispatched destination; empty: none
    net::Destination gateway = {};        // the inbound's listening address
  };
  const net::Destination original =
      net::UDPDestination(net::ParseAddress("192.0.2.9"), net::Port(5353));
  const auto tcp = [](const char* address, uint16_t port) {
    return net::TCPDestination(net::ParseAddress(address), net::Port(port));
  };
  const net::Destination any_1080 = tcp("0.0.0.0", 1080);
  const Case cases[] = {
      {"fixed", "10.0.0.1", 53, false, {}, std::nullopt, "tcp:10.0.0.1:53"},
      {"fixed ignores the original destination", "10.0.0.1", 53, false, original, std::nullopt,
       "tcp:10.0.0.1:53"},
      {"follow without original destination",
       "10.0.0.1",
       53,
       true,
       {},
       std::nullopt,
       "tcp:10.0.0.1:53"},
      {"follow without anything", "", 53, true, {}, std::nullopt, ""},
      {"follow takes the original destination whole", "10.0.0.1", 53, true, original, std::nullopt,
       "udp:192.0.2.9:5353"},
      {"follow over TLS takes the server name",
       "10.0.0.1",
       443,
       true,
       {},
       "example.com",
       "tcp:example.com:443"},
      {"follow over TLS without a name", "10.0.0.1", 443, true, {}, "", "tcp:10.0.0.1:443"},
      // A client that connected to the inbound itself: its "original destination" is the
      // listening socket, and following it would loop back here for ever.
      {"follow ignores the listening address", "10.0.0.1", 53, true, tcp("127.0.0.1", 1080),
       std::nullopt, "tcp:10.0.0.1:53", any_1080},
      {"follow ignores the listening address, no fixed one", "", 53, true, tcp("127.0.0.1", 1080),
       std::nullopt, "", any_1080},
      {"follow ignores a specific listening address", "", 53, true, tcp("127.0.0.7", 1080),
       std::nullopt, "", tcp("127.0.0.7", 1080)},
      {"follow takes another local port", "", 53, true, tcp("127.0.0.1", 8080), std::nullopt,
       "tcp:127.0.0.1:8080", any_1080},
      {"follow takes another host on the listening port", "", 53, true, tcp("192.0.2.9", 1080),
       std::nullopt, "tcp:192.0.2.9:1080", any_1080},
      {"follow takes another local address than the one listened on", "", 53, true,
       tcp("127.0.0.1", 1080), std::nullopt, "tcp:127.0.0.1:1080", tcp("127.0.0.7", 1080)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto door = NewDoor(TcpConfig(c.address, c.port, c.follow_redirect));
    std::shared_ptr<Connection> conn;
    if (c.tls_name) {
      conn = std::make_shared<FakeTlsConn>(c.tls_name->empty() ? net::Address()
                                                               : net::ParseAddress(*c.tls_name));
    } else {
      conn = std::make_shared<FakeConn>();
    }
    auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kFail);
    Error err = task::testing::Await(StartProcess(door, SessionContext({}, c.gateway, c.original),
                                                  net::Network::TCP, conn, dispatcher));
    if (c.want.empty()) {
      EXPECT_EQ(err.String(), "norrix/core/proxy/dokodemo: unable to get destination");
      EXPECT_TRUE(dispatcher->Dests().empty());
      continue;
    }
    EXPECT_EQ(err.String(), "norrix/core/proxy/dokodemo: failed to dispatch request > no route");
    ASSERT_EQ(dispatcher->Dests().size(), 1u);
    EXPECT_EQ(dispatcher->Dests()[0].String(), c.want);
  }
}

TEST(DokodemoTest, RelaysTcpBothWays) {
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].buffer.per_connection = 12345;
  auto door = NewDoor(TcpConfig("example.com", 80, false), policy);
  TcpPair pair;
  auto dispatcher = std::make_shared<FakeDispatcher>();
  auto done =
      StartProcess(door, SessionContext({}, {}), net::Network::TCP, pair.server, dispatcher);
  pair.Send("hello");
  EXPECT_EQ(pair.Receive(5), "hello");
  // The client's end of the stream travels on; the echo ends the downlink, and the session.
  pair.client.shutdown(asio::socket_base::shutdown_send);
  Error err = task::testing::Await(std::move(done));
  EXPECT_FALSE(err) << err.String();
  pair.server->Close();  // as the inbound worker does
  EXPECT_EQ(pair.ReceiveAll(), "");
  EXPECT_EQ(dispatcher->Dests()[0].String(), "tcp:example.com:80");
  // The session carries the policy's buffer setting.
  EXPECT_EQ(features::policy::BufferPolicyFromContext(dispatcher->ContextAt(0)).per_connection,
            12345);
}

TEST(DokodemoTest, EndOfTheTargetReachesTheClientAtOnce) {
  // An uplink-only time far beyond the test: the client can only read the end this early when
  // the door passes it on by itself.
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.uplink_only = std::chrono::hours(1);
  auto door = NewDoor(TcpConfig("example.com", 80, false), policy);
  TcpPair pair;
  auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  auto done =
      StartProcess(door, SessionContext({}, {}), net::Network::TCP, pair.server, dispatcher);
  ASSERT_TRUE(dispatcher->WaitDispatches(1));
  transport::Link target = dispatcher->HeldAt(0);
  buf::testing::RunSync(target.writer->WriteMultiBuffer(buf::testing::MakeMulti({"bye"})));
  common::Close(target.writer);

  EXPECT_EQ(pair.ReceiveAll(), "bye");
  pair.Send("late");  // the client's side is still carried
  auto late = buf::testing::RunSync(target.reader->ReadMultiBuffer());
  ASSERT_TRUE(late.has_value()) << late.error().String();
  EXPECT_EQ(late->String(), "late");
  pair.client.shutdown(asio::socket_base::shutdown_send);
  Error err = task::testing::Await(std::move(done));
  EXPECT_FALSE(err) << err.String();
}

// A session as the inbound worker makes it; it notes the outcome it is ended with.
struct RecordingSession final : proxy::Session {
  explicit RecordingSession(session::Context ctx)
      : Session(std::move(ctx), task::DefaultLoops().Next()) {}
  void Close(Error err) override {
    ++calls;
    outcome.set_value(std::move(err));
  }
  std::atomic<int> calls{0};
  std::promise<Error> outcome;
};

// Given a session, the door hands it to its relay and returns at once and its relay goes on alone:
// it carries both ways, and its own end ends the session with what Process would have returned.
TEST(DokodemoTest, TakesAnOfferedEndAndEndsTheSessionWhenTheRelayEnds) {
  struct Case {
    std::string name;
    bool target_fails;   // the target's side is interrupted instead of ending
    std::string want;    // the outcome handed to the end
    std::string uplink;  // what reaches the target
  };
  const Case cases[] = {
      {"both sides end", false, "", "late"},
      {"the target fails", true,
       "norrix/core/proxy/dokodemo: connection ends > norrix/core/proxy/dokodemo: failed to "
       "transport response > read/write on closed pipe",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto door = NewDoor(TcpConfig("example.com", 80, false));
    TcpPair pair;
    auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
    auto end = std::make_shared<RecordingSession>(SessionContext({}, {}));
    std::future<Error> ended = end->outcome.get_future();
    session::Context ctx = proxy::WithSession(end->context(), end);
    Error returned =
        task::testing::Await(StartProcess(door, ctx, net::Network::TCP, pair.server, dispatcher));
    EXPECT_FALSE(returned) << returned.String();
    EXPECT_EQ(proxy::TakeOver(ctx), nullptr);  // the relay has it
    transport::Link target = dispatcher->HeldAt(0);

    buf::testing::RunSync(target.writer->WriteMultiBuffer(buf::testing::MakeMulti({"hi"})));
    EXPECT_EQ(pair.Receive(2), "hi");
    if (c.target_fails) {
      transport::pipe::CloseError(target.writer);
    } else {
      common::Close(target.writer);
      EXPECT_EQ(pair.ReceiveAll(), "");  // the target's end reaches the client at once
      pair.Send("late");
      pair.client.shutdown(asio::socket_base::shutdown_send);
    }
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Error err = ended.get();
    EXPECT_EQ(err.String(), c.want);
    // The target sees the client's data and end; a failure interrupts its side instead.
    auto [uplink, uplink_err] = task::testing::Await(task::testing::Spawn(
        task::DefaultLoops().Next(), [r = target.reader] { return proxy::testing::Drain(r); }));
    EXPECT_EQ(uplink, c.uplink);
    EXPECT_EQ(uplink_err, c.target_fails ? transport::pipe::ClosedPipeError() : buf::EndOfStream());
    EXPECT_EQ(end->calls.load(), 1);
    // The relay's context has ended with it.
    EXPECT_TRUE(dispatcher->ContextAt(0).Err());
  }
}

// A UDP flow's connection as the inbound worker hands it over: datagrams to and from `peer`.
std::shared_ptr<Connection> UdpFlow(UdpPeer& peer) {
  asio::ip::udp::socket s(task::DefaultLoops().Next());
  s.open(asio::ip::udp::v4());
  s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.connect(peer.socket.local_endpoint());
  return transport::internet::UDPConnection::New(std::move(s));
}

TEST(DokodemoTest, UdpRepliesLeaveOneDatagramPerBuffer) {
  struct Case {
    std::string name;
    bool transparent;
  };
  const Case cases[] = {{"through the listener", false}, {"transparent", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer client;
    Config config;
    config.add_networks(net::Network::UDP);
    *config.mutable_address() = net::NewIPOrDomain(net::ParseAddress("192.0.2.1"));
    config.set_port(53);
    config.set_follow_redirect(c.transparent);
    auto door = NewDoor(config);
    auto conn = UdpFlow(client);
    // The address the client wrote to before its datagrams were diverted here.
    UdpPeer unused;  // a free port for the original destination
    const net::Destination original =
        net::UDPDestination(net::ParseAddress("127.0.0.5"), unused.Dest().port);
    unused.socket.close();
    auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
    auto done = StartProcess(door, SessionContext(client.Dest(), {}, original), net::Network::UDP,
                             conn, dispatcher);
    ASSERT_TRUE(dispatcher->WaitDispatches(1));
    EXPECT_EQ(dispatcher->Dests()[0],
              c.transparent ? original
                            : net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53)));
    transport::Link outbound = dispatcher->HeldAt(0);
    buf::testing::RunSync(outbound.writer->WriteMultiBuffer(buf::testing::MakeMulti({"a", "bc"})));

    const auto from_listener = conn->LocalAddr();
    for (std::string want : {"a", "bc"}) {
      auto d = client.Receive();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->first, want);
      const net::Destination from = proxy::testing::ToDest(d->second);
      EXPECT_EQ(from, c.transparent ? original : from_listener);
    }
    // The flow ends when the worker closes its connection.
    conn->Close();
    Error err = task::testing::Await(std::move(done));
    EXPECT_NE(err.String().find("connection ends"), std::string::npos) << err.String();
  }
}

// The reply socket of a transparent flow leaves the client's later datagrams to whoever they are
// addressed to. A socket at the original destination that is connected to the client stands for
// that here: a reply socket connected to the client, with the same address pair and made later,
// would take the datagrams away from it (under a TPROXY rule it takes them from the listener).
TEST(DokodemoTest, TransparentReplySocketTakesNoDatagramsOfTheClient) {
  UdpPeer client;
  UdpPeer original_peer;  // a free address for the original destination
  const auto original_ep = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.5"),
                                                   original_peer.Dest().port.Value());
  original_peer.socket.close();
  asio::ip::udp::socket addressed(original_peer.io);
  addressed.open(asio::ip::udp::v4());
  addressed.set_option(asio::socket_base::reuse_address(true));
  addressed.bind(original_ep);
  addressed.connect(client.socket.local_endpoint());

  Config config;
  config.add_networks(net::Network::UDP);
  config.set_follow_redirect(true);
  auto door = NewDoor(config);
  auto conn = UdpFlow(client);
  auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  auto done =
      StartProcess(door, SessionContext(client.Dest(), {}, proxy::testing::ToDest(original_ep)),
                   net::Network::UDP, conn, dispatcher);
  ASSERT_TRUE(dispatcher->WaitDispatches(1));
  transport::Link outbound = dispatcher->HeldAt(0);
  buf::testing::RunSync(outbound.writer->WriteMultiBuffer(buf::testing::MakeMulti({"reply"})));
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, "reply");
  EXPECT_EQ(reply->second, original_ep);

  // The reply socket is open now; the client's next datagram still reaches its addressee.
  client.SendTo("next", original_ep);
  ASSERT_TRUE(proxy::testing::WaitReadable(addressed));
  std::string got(64, '\0');
  got.resize(addressed.receive(asio::buffer(got)));
  EXPECT_EQ(got, "next");

  conn->Close();
  Error err = task::testing::Await(std::move(done));
  EXPECT_NE(err.String().find("connection ends"), std::string::npos) << err.String();
}

TEST(DokodemoTest, Networks) {
  Config old_form;
  old_form.mutable_network_list()->add_network(net::Network::UDP);
  EXPECT_EQ(NewDoor(old_form)->Network(), std::vector<net::Network>{net::Network::UDP});

  Config both = old_form;
  both.add_networks(net::Network::TCP);
  EXPECT_EQ(NewDoor(both)->Network(), std::vector<net::Network>{net::Network::TCP});

  DokodemoDoor door;
  EXPECT_EQ(door.Init(Config(), std::make_shared<FakePolicy>()).String(),
            "norrix/core/proxy/dokodemo: no network specified");
}

TEST(DokodemoTest, PolicyTimeoutAppliesAtLevelZeroOnly) {
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[1] = features::policy::SessionDefault();
  policy->levels[1].timeouts.connection_idle = std::chrono::seconds(600);
  struct Case {
    uint32_t level;
    uint32_t timeout;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {{0, 0, std::chrono::seconds(300)},
                        {0, 30, std::chrono::seconds(30)},
                        {0, 4294967295u, std::chrono::seconds(4294967295LL)},
                        {1, 30, std::chrono::seconds(600)}};
  for (const Case& c : cases) {
    Config config = TcpConfig("", 0, false);
    config.set_user_level(c.level);
    config.set_timeout(c.timeout);
    EXPECT_EQ(NewDoor(config, policy)->Policy().timeouts.connection_idle, c.want)
        << c.level << " " << c.timeout;
  }
}

}  // namespace
}  // namespace norrix::proxy::dokodemo
