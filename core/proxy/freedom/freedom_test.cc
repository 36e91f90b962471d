/*
 * Runs the outbound over loopback sockets with a fake dialer, DNS client and policy manager, and
 * checks what was dialled, what came back and how the session ended. A Session keeps the far ends
 * of two pipes, so a test plays the client by writing the uplink and reading the downlink. The TCP
 * tests that relay data queue and close the uplink first, let RunProcess block until Process has
 * returned, and then drain the downlink. The UDP test has to answer in the middle of a session, so
 * it spawns Process and waits for it at the end.
 */
#include "core/proxy/freedom/freedom.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/buf/testing.h"
#include "core/common/retry/retry.h"
#include "core/common/task/testing.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"

namespace norrix::proxy::freedom {
namespace {

using proxy::testing::Drain;
using proxy::testing::EchoServer;
using proxy::testing::FakeDialer;
using proxy::testing::FakeDns;
using proxy::testing::FakeDnsWithFamilies;
using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;
using proxy::testing::UdpPeer;

// One outbound session: the test's side writes the uplink and reads the downlink.
struct Session {
  transport::Link outbound;  // what Process gets
  std::shared_ptr<transport::pipe::Writer> uplink;
  std::shared_ptr<transport::pipe::Reader> downlink;

  // The pipes are crossed: the outbound gets the reading end of the uplink and the writing end of
  // the downlink, and the test keeps the other two. With the ends swapped, Process would have no
  // client data to read.
  Session() {
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    outbound = {up_reader, down_writer};
    uplink = up_writer;
    downlink = down_reader;
  }
};

// Runs one session to its end on a loop of the shared pool and returns its error. The lambda holds
// references, which stay valid because the call does not return before Process has finished. Start
// is called on each run, so it has to bear repetition.
Error RunProcess(Handler& h, const session::Context& ctx, const transport::Link& link,
                 transport::internet::Dialer& dialer) {
  task::DefaultLoops().Start();
  return task::testing::RunSync(task::DefaultLoops().Next(),
                                [&]() { return h.Process(ctx, link, dialer); });
}

session::Context TargetContext(const net::Destination& target) {
  return SessionContext({}, {}, target);
}

TEST(FreedomTest, RelaysTcpToTheTargetAndBack) {
  EchoServer echo(8);
  Handler h;
  h.Init(Config(), std::make_shared<FakePolicy>(), std::make_shared<FakeDns>());
  FakeDialer dialer;
  Session s;
  // Written before the session starts, so the pipe has to hold the bytes until Process reads them.
  // They make 4 + 4 = 8 bytes, the number the echo server was given.
  buf::testing::RunSync(s.uplink->WriteMultiBuffer(buf::testing::MakeMulti({"ping", "pong"})));
  s.uplink->Close();

  Error err = RunProcess(h, TargetContext(echo.Dest()), s.outbound, dialer);
  ASSERT_FALSE(err) << err.String();
  auto [data, end] = buf::testing::RunSync(Drain(s.downlink));
  EXPECT_EQ(data, "pingpong");
  EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
  EXPECT_EQ(dialer.Dialed(), std::vector<net::Destination>{echo.Dest()});
}

TEST(FreedomTest, EndOfTheClientReachesTheTargetAtOnce) {
  // A target that answers only once it has read the end of the request, as an HTTP/1.0 server
  // reading a body to its end does.
  asio::io_context io;
  proxy::testing::Tcp::acceptor acceptor(io, proxy::testing::Loopback());
  std::thread target([&] {
    proxy::testing::Tcp::socket s(io);
    acceptor.accept(s);
    std::string request;
    char chunk[256];
    boost::system::error_code ec;
    while (!ec && proxy::testing::WaitReadable(s)) {
      request.append(chunk, s.read_some(asio::buffer(chunk), ec));
    }
    // Only an orderly end of the stream is answered; after a reset, or a wait that gave up,
    // nothing is sent and the check for "read abc" fails. Passing ec keeps write from throwing,
    // which in this thread would end the whole process.
    if (ec == asio::error::eof) asio::write(s, asio::buffer("read " + request), ec);
  });
  // A downlink-only time far beyond the test: the target can only read the end this early when
  // the outbound passes it on by itself.
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.downlink_only = std::chrono::hours(1);
  Handler h;
  h.Init(Config(), policy, std::make_shared<FakeDns>());
  FakeDialer dialer;
  Session s;
  buf::testing::RunSync(s.uplink->WriteMultiBuffer(buf::testing::MakeMulti({"abc"})));
  s.uplink->Close();

  Error err = RunProcess(h, TargetContext(proxy::testing::ToDest(acceptor.local_endpoint())),
                         s.outbound, dialer);
  // Joined before the results are looked at: destroying a thread that is still joinable terminates
  // the process.
  target.join();
  EXPECT_FALSE(err) << err.String();
  auto [data, end] = buf::testing::RunSync(Drain(s.downlink));
  EXPECT_EQ(data, "read abc");
  EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
}

TEST(FreedomTest, WithoutTargetFails) {
  Handler h;
  h.Init(Config(), std::make_shared<FakePolicy>(), std::make_shared<FakeDns>());
  FakeDialer dialer;
  Session s;
  Error err = RunProcess(h, session::Context(), s.outbound, dialer);
  EXPECT_EQ(err.String(), "norrix/core/proxy/freedom: target not specified.");
  EXPECT_TRUE(dialer.Dialed().empty());
}

// Address and port are overridden separately: a part that is missing, zero or the any address
// leaves that part of the target as it was. With "port only", example.com:80 becomes
// example.com:8080.
TEST(FreedomTest, DestinationOverride) {
  EchoServer echo(0);
  const net::Destination target =
      net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));
  struct Case {
    std::string name;
    std::string address;  // empty: no address in the override
    uint32_t port;
    bool override_present;
    std::string want;
  };
  const Case cases[] = {
      {"none", "", 0, false, "tcp:example.com:80"},
      {"any address and port 0 change nothing", "0.0.0.0", 0, true, "tcp:example.com:80"},
      {"port only", "", 8080, true, "tcp:example.com:8080"},
      {"address only", "192.0.2.7", 0, true, "tcp:192.0.2.7:80"},
      {"both", "example.org", 443, true, "tcp:example.org:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    if (c.override_present) {
      auto* server = config.mutable_destination_override()->mutable_server();
      if (!c.address.empty()) {
        *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(c.address));
      }
      server->set_port(c.port);
    }
    Handler h;
    h.Init(config, std::make_shared<FakePolicy>(), std::make_shared<FakeDns>());
    FakeDialer dialer;
    dialer.redirect = echo.Dest();
    Session s;
    s.uplink->Close();
    Error err = RunProcess(h, TargetContext(target), s.outbound, dialer);
    ASSERT_FALSE(err) << err.String();
    ASSERT_EQ(dialer.Dialed().size(), 1u);
    EXPECT_EQ(dialer.Dialed()[0].String(), c.want);
  }
}

TEST(FreedomTest, DomainStrategies) {
  EchoServer echo(0);
  const net::Destination target =
      net::TCPDestination(net::DomainAddress("svc.test"), net::Port(443));
  struct Case {
    std::string name;
    Config::DomainStrategy strategy;
    std::string via;  // the dialer's send-through address; empty for none
    bool families;    // the DNS client offers one-family lookups
    std::vector<std::string> answer;
    bool fail;
    std::vector<std::string> want_calls;
    std::string want_dialed;
  };
  const Case cases[] = {
      {"as is", Config::AS_IS, "", true, {"192.0.2.1"}, false, {}, "tcp:svc.test:443"},
      {"any family",
       Config::USE_IP,
       "",
       true,
       {"192.0.2.1"},
       false,
       {"ip svc.test"},
       "tcp:192.0.2.1:443"},
      {"ipv4",
       Config::USE_IP4,
       "",
       true,
       {"192.0.2.1"},
       false,
       {"ip4 svc.test"},
       "tcp:192.0.2.1:443"},
      {"ipv4 without one-family lookups",
       Config::USE_IP4,
       "",
       false,
       {"192.0.2.1"},
       false,
       {"ip svc.test"},
       "tcp:192.0.2.1:443"},
      {"ipv6",
       Config::USE_IP6,
       "",
       true,
       {"2001:db8::1"},
       false,
       {"ip6 svc.test"},
       "tcp:[2001:db8::1]:443"},
      {"ipv6 send-through",
       Config::USE_IP,
       "::1",
       true,
       {"2001:db8::1"},
       false,
       {"ip6 svc.test"},
       "tcp:[2001:db8::1]:443"},
      {"ipv4 send-through wins over ipv6",
       Config::USE_IP6,
       "127.0.0.1",
       true,
       {"192.0.2.1"},
       false,
       {"ip4 svc.test"},
       "tcp:192.0.2.1:443"},
      {"no answer dials the name",
       Config::USE_IP,
       "",
       true,
       {},
       false,
       {"ip svc.test"},
       "tcp:svc.test:443"},
      {"failed lookup dials the name",
       Config::USE_IP,
       "",
       true,
       {"192.0.2.1"},
       true,
       {"ip svc.test"},
       "tcp:svc.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeDns> dns =
        c.families ? std::make_shared<FakeDnsWithFamilies>() : std::make_shared<FakeDns>();
    for (const auto& a : c.answer) dns->answer.push_back(net::ParseAddress(a));
    // The failed case has an answer set as well, so dialling svc.test there shows that the error
    // outranks the address the fake holds.
    if (c.fail) dns->failure = errors::New("SERVFAIL");
    Config config;
    config.set_domain_strategy(c.strategy);
    Handler h;
    h.Init(config, std::make_shared<FakePolicy>(), dns);
    FakeDialer dialer;
    dialer.redirect = echo.Dest();
    if (!c.via.empty()) dialer.via = net::ParseAddress(c.via);
    Session s;
    s.uplink->Close();
    // Made anew for each case, and before the run, so the counts below cover the log lines of this
    // session alone.
    transport::internet::testing::ScopedCapture capture;
    Error err = RunProcess(h, TargetContext(target), s.outbound, dialer);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(dns->Calls(), c.want_calls);
    ASSERT_EQ(dialer.Dialed().size(), 1u);
    EXPECT_EQ(dialer.Dialed()[0].String(), c.want_dialed);
    const bool resolved = c.want_dialed != target.String();
    EXPECT_EQ(capture.log->Matching("dialing to to " + c.want_dialed).size(), resolved ? 1u : 0u);
    EXPECT_EQ(capture.log->Matching("failed to get IP address for domain svc.test").size(),
              c.fail ? 1u : 0u);
  }
}

TEST(FreedomTest, FiveFailedDialsEndTheSession) {
  Handler h;
  h.Init(Config(), std::make_shared<FakePolicy>(), std::make_shared<FakeDns>());
  FakeDialer dialer;
  // Far more than the 5 attempts the handler makes, so no dial succeeds and the list of dialled
  // destinations ends at 5.
  dialer.fail_first = 100;
  Session s;
  const net::Destination target = net::TCPDestination(net::LocalHostIP(), net::Port(9));
  Error err = RunProcess(h, TargetContext(target), s.outbound, dialer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String().rfind("norrix/core/proxy/freedom: failed to open connection to "
                               "tcp:127.0.0.1:9 > ",
                               0),
            0u)
      << err.String();
  EXPECT_EQ(errors::Cause(err), retry::ErrRetryFailed());
  EXPECT_EQ(dialer.Dialed().size(), 5u);
}

TEST(FreedomTest, PolicyTimeoutAppliesAtLevelZeroOnly) {
  auto policy = std::make_shared<FakePolicy>();
  features::policy::Session level1 = features::policy::SessionDefault();
  level1.timeouts.connection_idle = std::chrono::seconds(600);
  policy->levels[1] = level1;
  struct Case {
    uint32_t level;
    uint32_t timeout;
    std::chrono::seconds want;
  };
  // Level 0 has no entry of its own in the fake policy and must come out at 300 s; a timeout of 30
  // replaces that. At level 1 the same 30 is ignored and the 600 s set above stay.
  const Case cases[] = {{0, 0, std::chrono::seconds(300)},
                        {0, 30, std::chrono::seconds(30)},
                        {1, 30, std::chrono::seconds(600)}};
  for (const Case& c : cases) {
    Config config;
    config.set_user_level(c.level);
    config.set_timeout(c.timeout);
    Handler h;
    h.Init(config, policy, std::make_shared<FakeDns>());
    EXPECT_EQ(h.Policy().timeouts.connection_idle, c.want) << c.level << " " << c.timeout;
  }
}

TEST(FreedomTest, UdpBuffersLeaveAsOneDatagramEach) {
  task::DefaultLoops().Start();  // the session runs on the process's I/O pool
  UdpPeer peer;
  // The uplink ends at once; the downlink must not time out while the test answers.
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.downlink_only = std::chrono::seconds(60);
  Handler h;
  h.Init(Config(), policy, std::make_shared<FakeDns>());
  FakeDialer dialer;
  Session s;
  // Three buffers with different content: if the relay joined them, the first Receive would give
  // "onetwo3" instead of "one".
  buf::testing::RunSync(s.uplink->WriteMultiBuffer(buf::testing::MakeMulti({"one", "two", "3"})));
  s.uplink->Close();

  const net::Destination target = net::UDPDestination(net::LocalHostIP(), peer.Dest().port);
  // Spawned and not run to its end here, because the test must receive and answer while Process is
  // at work.
  auto done = task::testing::Spawn(task::DefaultLoops().Next(), [&]() {
    return h.Process(TargetContext(target), s.outbound, dialer);
  });
  std::vector<std::string> got;
  asio::ip::udp::endpoint from;
  for (int i = 0; i < 3; ++i) {
    auto d = peer.Receive();
    ASSERT_TRUE(d);
    got.push_back(d->first);
    // The source address of a datagram is the session's own socket, and the replies below have to
    // go there.
    from = d->second;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "3"}));
  // A reply comes back into the downlink; the session then ends when the peer goes quiet.
  peer.SendTo("reply", from);
  auto mb = buf::testing::RunSync(s.downlink->ReadMultiBuffer());
  ASSERT_TRUE(mb) << mb.error().String();
  EXPECT_EQ(mb->String(), "reply");
  // The next reply cannot be delivered into the interrupted downlink: the session ends.
  s.downlink->CloseError();
  peer.SendTo("late", from);
  Error err = task::testing::Await(std::move(done));
  EXPECT_NE(err.String().find("connection ends > norrix/core/proxy/freedom: failed to process "
                              "response"),
            std::string::npos)
      << err.String();
}

}  // namespace
}  // namespace norrix::proxy::freedom
