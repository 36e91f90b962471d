#include "core/proxy/socks/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/instance.h"
#include "core/proxy/socks/server.h"
#include "core/proxy/testing.h"

namespace norrix::proxy::socks {
namespace {

using proxy::testing::Drain;
using proxy::testing::FakeDialer;
using proxy::testing::FakeDispatcher;
using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;
using proxy::testing::Tcp;
using proxy::testing::UdpPeer;

std::string H(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Answers the first piece of every session's uplink (or, when `at_end`, the whole uplink once it
// has ended) and then ends the session's downlink.
class EchoOnceDispatcher final : public features::routing::Dispatcher {
 public:
  explicit EchoOnceDispatcher(bool at_end = false) : at_end_(at_end) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  Result<transport::Link> Dispatch(session::Context, const net::Destination& dest) override {
    {
      std::lock_guard lock(mu_);
      dests_.push_back(dest);
    }
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    asio::co_spawn(
        task::DefaultLoops().Next(),
        [r = up_reader, w = down_writer, at_end = at_end_]() -> Awaitable<void> {
          buf::MultiBuffer all;
          for (;;) {
            Result<buf::MultiBuffer> mb = co_await r->ReadMultiBuffer();
            if (mb) buf::MergeMulti(all, *mb);
            if (!at_end || !mb) break;
          }
          if (!at_end || !all.IsEmpty()) co_await w->WriteMultiBuffer(std::move(all));
          w->Close();
        },
        asio::detached);
    return transport::Link{down_reader, up_writer};
  }
  std::vector<net::Destination> Dests() {
    std::lock_guard lock(mu_);
    return dests_;
  }

 private:
  const bool at_end_;
  std::mutex mu_;
  std::vector<net::Destination> dests_;
};

// Our own SOCKS inbound on a loopback port, serving each connection as the inbound worker does.
// Its sessions end as soon as the destination's side has ended.
class SocksListener {
 public:
  explicit SocksListener(bool password, bool answer_at_end = false)
      : dispatcher(std::make_shared<EchoOnceDispatcher>(answer_at_end)),
        acceptor_(task::DefaultLoops().Next(), proxy::testing::Loopback()) {
    task::DefaultLoops().Start();
    ServerConfig config;
    if (password) {
      config.set_auth_type(AuthType::PASSWORD);
      (*config.mutable_accounts())["alice"] = "s3cret";
    }
    auto policy = std::make_shared<FakePolicy>();
    policy->levels[0] = features::policy::SessionDefault();
    policy->levels[0].timeouts.uplink_only = std::chrono::seconds(0);
    server_ = std::make_shared<Server>(std::make_shared<const ServerConfig>(config), policy);
    asio::co_spawn(acceptor_.get_executor(), Accept(&acceptor_, server_, dispatcher, Dest()),
                   asio::detached);
  }
  ~SocksListener() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      done.set_value();
    });
    done.get_future().wait();
  }
  net::Destination Dest() const { return proxy::testing::ToDest(acceptor_.local_endpoint()); }

  std::shared_ptr<EchoOnceDispatcher> dispatcher;

 private:
  static Awaitable<void> Accept(Tcp::acceptor* acceptor, std::shared_ptr<Server> server,
                                std::shared_ptr<EchoOnceDispatcher> dispatcher,
                                net::Destination gateway) {
    while (true) {
      Tcp::socket s(task::DefaultLoops().Next());
      auto [ec] = co_await acceptor->async_accept(s, kUseTuple);
      if (ec) co_return;
      auto conn = transport::internet::TCPConnection::New(std::move(s));
      asio::co_spawn(
          conn->GetExecutor(),
          [server, dispatcher, gateway, conn]() -> Awaitable<void> {
            Error err = co_await server->Process(SessionContext(conn->RemoteAddr(), gateway),
                                                 net::Network::TCP, conn, dispatcher);
            (void)err;
            conn->Close();
          },
          asio::detached);
    }
  }

  Tcp::acceptor acceptor_;
  std::shared_ptr<Server> server_;
};

protocol::ServerEndpoint Endpoint(const net::Destination& dest, std::string user = "",
                                  std::string password = "") {
  protocol::ServerEndpoint ep;
  *ep.mutable_address() = net::NewIPOrDomain(dest.address);
  ep.set_port(dest.port.Value());
  if (!user.empty()) {
    AccountMessage account;
    account.set_username(user);
    account.set_password(password);
    auto* u = ep.add_user();
    u->mutable_account()->set_type(AccountMessage::descriptor()->full_name());
    u->mutable_account()->set_value(account.SerializeAsString());
  }
  return ep;
}

std::shared_ptr<Client> MakeClient(std::vector<protocol::ServerEndpoint> servers,
                                   std::shared_ptr<FakePolicy> policy = nullptr) {
  ClientConfig config;
  for (auto& s : servers) *config.add_server() = std::move(s);
  auto instance = core::Instance::NewEmpty();
  EXPECT_FALSE(instance->AddFeature(policy ? policy : std::make_shared<FakePolicy>()));
  auto client = NewClient(instance->CreatorContext(), config);
  EXPECT_TRUE(client) << client.error().String();
  return *client;
}

// One outbound session whose uplink carries `sent` and then ends.
struct Session {
  transport::Link outbound;
  std::shared_ptr<transport::pipe::Writer> uplink;
  std::shared_ptr<transport::pipe::Reader> downlink;

  explicit Session(std::vector<std::string_view> sent, bool end = true) {
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    outbound = {up_reader, down_writer};
    uplink = up_writer;
    downlink = down_reader;
    if (!sent.empty()) {
      buf::testing::RunSync(uplink->WriteMultiBuffer(buf::testing::MakeMulti(sent)));
    }
    if (end) uplink->Close();
  }
};

std::future<Error> StartProcess(std::shared_ptr<Client> client, const net::Destination& target,
                                const transport::Link& link, FakeDialer& dialer) {
  task::DefaultLoops().Start();
  return task::testing::Spawn(task::DefaultLoops().Next(), [=, &dialer]() {
    return client->Process(SessionContext({}, {}, target), link, dialer);
  });
}

const net::Destination kTarget =
    net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));

TEST(SocksOutboundTest, TcpThroughTheServer) {
  struct Case {
    std::string name;
    bool password;
    std::string user;
    std::string pass;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {"no authentication", false, "", "", ""},
      {"password", true, "alice", "s3cret", ""},
      {"wrong password", true, "alice", "guess", "server rejects account: 255"},
      {"no account for a server that wants one", true, "", "", "auth method not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocksListener upstream(c.password);
    auto client = MakeClient({Endpoint(upstream.Dest(), c.user, c.pass)});
    FakeDialer dialer;
    Session s({"hello"});
    Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
    if (err) transport::pipe::CloseError(s.outbound.writer);  // as the outbound handler does
    auto [data, end] = buf::testing::RunSync(Drain(s.downlink));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(data, "hello");
      EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      EXPECT_EQ(upstream.dispatcher->Dests(), std::vector<net::Destination>{kTarget});
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.String().rfind(
                    "norrix/core/proxy/socks: failed to establish connection to server > ", 0),
                0u)
          << err.String();
      EXPECT_NE(err.String().find(c.error), std::string::npos) << err.String();
      EXPECT_EQ(err.Severity(), log::Severity::kWarning);
      EXPECT_TRUE(upstream.dispatcher->Dests().empty());
    }
    EXPECT_EQ(dialer.Dialed(), std::vector<net::Destination>{upstream.Dest()});
  }
}

TEST(SocksOutboundTest, EndOfTheClientReachesTheServerAtOnce) {
  // The upstream answers only once it has read the end of the uplink; with a downlink-only time
  // far beyond the test, that end can only reach it through the client passing it on.
  SocksListener upstream(false, /*answer_at_end=*/true);
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.downlink_only = std::chrono::hours(1);
  auto client = MakeClient({Endpoint(upstream.Dest())}, policy);
  FakeDialer dialer;
  Session s({"ab", "c"});
  Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
  EXPECT_FALSE(err) << err.String();
  auto [data, end] = buf::testing::RunSync(Drain(s.downlink));
  EXPECT_EQ(data, "abc");
  EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
}

TEST(SocksOutboundTest, TakesTheNextServerWhenOneRefuses) {
  SocksListener upstream(false);
  net::Destination closed;
  {
    asio::io_context io;
    Tcp::acceptor a(io, proxy::testing::Loopback());
    closed = proxy::testing::ToDest(a.local_endpoint());
  }
  auto client = MakeClient({Endpoint(closed), Endpoint(upstream.Dest())});
  FakeDialer dialer;
  Session s({"hi"});
  Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(dialer.Dialed(), (std::vector<net::Destination>{closed, upstream.Dest()}));
}

TEST(SocksOutboundTest, AllDialsFailing) {
  auto client = MakeClient({Endpoint(net::TCPDestination(net::LocalHostIP(), net::Port(9)))});
  FakeDialer dialer;
  dialer.fail_first = 100;
  Session s({});
  Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
  EXPECT_EQ(
      err.String().rfind("norrix/core/proxy/socks: failed to find an available destination > ", 0),
      0u)
      << err.String();
  EXPECT_EQ(dialer.Dialed().size(), 5u);
}

TEST(SocksOutboundTest, WithoutTargetFails) {
  auto client = MakeClient({Endpoint(net::TCPDestination(net::LocalHostIP(), net::Port(9)))});
  FakeDialer dialer;
  Session s({});
  task::DefaultLoops().Start();
  Error err = task::testing::RunSync(task::DefaultLoops().Next(), [&]() {
    return client->Process(session::Context(), s.outbound, dialer);
  });
  EXPECT_EQ(err.String(), "norrix/core/proxy/socks: target not specified.");
  EXPECT_TRUE(dialer.Dialed().empty());
}

TEST(SocksOutboundTest, UdpGoesThroughTheAnnouncedRelay) {
  UdpPeer relay;
  asio::io_context io;
  Tcp::acceptor acceptor(io, proxy::testing::Loopback());
  const net::Destination server = proxy::testing::ToDest(acceptor.local_endpoint());
  const std::string target_field = H("03 0B") + "example.com" + H("00 35");
  const uint16_t relay_port = relay.Dest().port.Value();

  // A scripted upstream: no authentication, then the UDP ASSOCIATE (all zeros: the client's
  // datagram address is not known yet), answered with the relay's address. The connection stays
  // open until the test ends.
  // The request reaches the test through a promise: the sockets order the two threads, but no
  // synchronisation a race detector sees does.
  std::promise<std::string> got_request;
  std::promise<void> finish;
  std::thread upstream([&] {
    Tcp::socket s(io);
    acceptor.accept(s);
    std::string greeting(3, '\0');
    asio::read(s, asio::buffer(greeting));
    asio::write(s, asio::buffer(H("05 00")));
    std::string request(10, '\0');
    asio::read(s, asio::buffer(request));
    got_request.set_value(request);
    std::string reply = H("05 00 00 01 7F 00 00 01");
    reply.push_back(static_cast<char>(relay_port >> 8));
    reply.push_back(static_cast<char>(relay_port & 0xFF));
    asio::write(s, asio::buffer(reply));
    finish.get_future().wait();
  });

  auto client = MakeClient({Endpoint(server)});
  FakeDialer dialer;
  Session s({"d1", "d2"}, /*end=*/false);
  const net::Destination target =
      net::UDPDestination(net::DomainAddress("example.com"), net::Port(53));
  auto done = StartProcess(client, target, s.outbound, dialer);

  // Each buffer becomes one datagram with the header naming the target.
  asio::ip::udp::endpoint from;
  for (std::string want : {"d1", "d2"}) {
    auto d = relay.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, H("00 00 00") + target_field + want);
    from = d->second;
  }
  EXPECT_EQ(got_request.get_future().get(), H("05 03 00 01 00 00 00 00 00 00"));
  relay.SendTo(H("00 00 00 01 C0 00 02 01 00 35") + "r1", from);
  auto mb = buf::testing::RunSync(s.downlink->ReadMultiBuffer());
  ASSERT_TRUE(mb) << mb.error().String();
  EXPECT_EQ(mb->String(), "r1");
  // A fragment from the relay ends the session.
  relay.SendTo(H("00 00 01 01 C0 00 02 01 00 35") + "r2", from);
  Error err = task::testing::Await(std::move(done));
  EXPECT_NE(err.String().find("discarding fragmented payload."), std::string::npos) << err.String();
  transport::pipe::CloseError(s.outbound.reader);  // as the outbound handler does
  EXPECT_EQ(dialer.Dialed(),
            (std::vector<net::Destination>{
                server, net::UDPDestination(net::LocalHostIP(), net::Port(relay_port))}));
  finish.set_value();
  upstream.join();
}

TEST(SocksOutboundTest, Configuration) {
  auto instance = core::Instance::NewEmpty();
  ClientConfig empty;
  auto r = NewClient(instance->CreatorContext(), empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "norrix/core/proxy/socks: 0 target server");

  ClientConfig bad_user;
  auto* ep = bad_user.add_server();
  *ep = Endpoint(net::TCPDestination(net::LocalHostIP(), net::Port(1080)));
  ep->add_user()->mutable_account()->set_type("norrix.no.Such");
  r = NewClient(instance->CreatorContext(), bad_user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String().rfind("norrix/core/proxy/socks: failed to get server spec > ", 0),
            0u)
      << r.error().String();
}

}  // namespace
}  // namespace norrix::proxy::socks
