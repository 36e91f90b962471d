/*
 * Sends sessions from the client through a real loopback server and checks what comes back, then
 * checks failures of dialing and of configuration. A Session gives the client a link whose uplink
 * is already filled and closed, and RunClient drives Process on the default loops until it ends.
 * The Listener echoes the session through its FakeDispatcher, which records the destinations it
 * was asked for. The downlink is drained only after Process has returned.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/instance.h"
#include "core/proxy/shadowsocks/client.h"
#include "core/proxy/shadowsocks/server.h"
#include "core/proxy/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::shadowsocks {
namespace {

using proxy::testing::Drain;
using proxy::testing::FakeDialer;
using proxy::testing::FakeDispatcher;
using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;

// The account is packed as a type name plus serialized bytes. The name is the descriptor's full
// name, the same key that Register() uses for the account factory.
protocol::User UserOf(CipherType type, std::string password = "s3cret") {
  AccountMessage account;
  account.set_password(std::move(password));
  account.set_cipher_type(type);
  // With one-time authentication disabled, the server rejects a stream-cipher request that carries
  // the OTA flag.
  account.set_ota(AccountMessage::Disabled);
  protocol::User user;
  user.mutable_account()->set_type(AccountMessage::descriptor()->full_name());
  user.mutable_account()->set_value(account.SerializeAsString());
  return user;
}

// Our inbound on a loopback port, with every dispatched session echoed.
struct Listener {
  explicit Listener(CipherType type) : dispatcher(std::make_shared<FakeDispatcher>()) {
    ServerConfig config;
    *config.mutable_user() = UserOf(type);
    auto instance = core::Instance::NewEmpty();
    auto policy = std::make_shared<FakePolicy>();
    policy->levels[0] = features::policy::SessionDefault();
    policy->levels[0].timeouts.uplink_only = std::chrono::seconds(0);
    EXPECT_FALSE(instance->AddFeature(policy));
    listener.emplace(*NewServer(instance->CreatorContext(), config), dispatcher);
  }
  net::Destination Dest() const { return listener->Dest(); }

  std::shared_ptr<FakeDispatcher> dispatcher;
  // Optional because it can be built only in the constructor body, once the config and the policy
  // are ready.
  std::optional<proxy::testing::InboundListener> listener;
};

// Leaving out `type` gives an AES_128_GCM user; passing nullopt gives an endpoint with no user at
// all, as the "no user" case needs.
protocol::ServerEndpoint Endpoint(const net::Destination& dest,
                                  std::optional<CipherType> type = CipherType::AES_128_GCM) {
  protocol::ServerEndpoint ep;
  *ep.mutable_address() = net::NewIPOrDomain(dest.address);
  ep.set_port(dest.port.Value());
  if (type) *ep.add_user() = UserOf(*type);
  return ep;
}

std::shared_ptr<Client> MakeClient(std::vector<protocol::ServerEndpoint> servers) {
  ClientConfig config;
  for (auto& s : servers) *config.add_server() = std::move(s);
  auto instance = core::Instance::NewEmpty();
  EXPECT_FALSE(instance->AddFeature(std::make_shared<FakePolicy>()));
  auto client = NewClient(instance->CreatorContext(), config);
  // The message is streamed only when the expectation fails, so error() is not called on a client
  // that was built.
  EXPECT_TRUE(client) << client.error().String();
  return *client;
}

// One outbound session whose uplink carries `sent` and then ends.
struct Session {
  transport::Link outbound;
  std::shared_ptr<transport::pipe::Writer> uplink;
  std::shared_ptr<transport::pipe::Reader> downlink;

  // Each pipe serves one direction. The client gets the reader of the first and the writer of the
  // second; the test keeps the opposite ends.
  explicit Session(std::string sent) {
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    outbound = {up_reader, down_writer};
    uplink = up_writer;
    downlink = down_reader;
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, sent);
    // This write has to finish before any client is reading, even for the 100000-byte payload.
    // Closing afterwards puts the end of stream behind the data.
    buf::testing::RunSync(uplink->WriteMultiBuffer(std::move(mb)));
    uplink->Close();
  }
};

Error RunClient(std::shared_ptr<Client> client, const net::Destination& target,
                const transport::Link& link, FakeDialer& dialer) {
  task::DefaultLoops().Start();
  Error err =
      task::testing::Await(task::testing::Spawn(task::DefaultLoops().Next(), [=, &dialer]() {
        // The lambda copies the client, target and link but refers to the caller's dialer, which
        // stays alive because Await holds this function until Process has ended.
        return client->Process(SessionContext({}, {}, target), link, dialer);
      }));
  // As the outbound handler does.
  if (err) transport::pipe::CloseError(link.writer);
  return err;
}

const net::Destination kTarget =
    net::TCPDestination(net::DomainAddress("example.com"), net::Port(443));

TEST(ShadowsocksHandlerTest, OurClientThroughOurServer) {
  std::string payload(100000, '\0');
  // Since 7 is odd, i * 7 modulo 256 takes each byte value once before repeating: index 37 gives
  // 259, stored as 3. Lost or shifted data therefore shows up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // An empty session too: a target that ends without data still gets the client its IV, and
  // the session ends cleanly.
  for (CipherType type : {CipherType::AES_128_CFB, CipherType::CHACHA20_IETF,
                          CipherType::AES_256_GCM, CipherType::CHACHA20_POLY1305, CipherType::NONE})
    for (const std::string& sent : {payload, std::string()}) {
      SCOPED_TRACE(CipherType_Name(type) + " " + std::to_string(sent.size()));
      Listener upstream(type);
      // Two servers, the first refusing: the next attempt takes the second.
      auto client =
          MakeClient({Endpoint(net::TCPDestination(net::LocalHostIP(), net::Port(9)), type),
                      Endpoint(upstream.Dest(), type)});
      FakeDialer dialer;
      dialer.fail_first = 1;
      Session s(sent);
      Error err = RunClient(client, kTarget, s.outbound, dialer);
      EXPECT_FALSE(err) << err.String();
      auto [data, end] = buf::testing::RunSync(Drain(s.downlink));
      // The echo must match and be followed by a plain end of stream, which tells it apart from
      // the error RunClient puts on the link when Process fails.
      EXPECT_TRUE(data == sent) << data.size();
      EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      // The target travels only inside the request header, so finding it here shows that the
      // header was encoded and decoded correctly.
      EXPECT_EQ(upstream.dispatcher->Dests(), std::vector<net::Destination>{kTarget});
      // One refused dial plus one that succeeded. This is an ASSERT because the next line reads
      // index 1.
      ASSERT_EQ(dialer.Dialed().size(), 2U);
      EXPECT_EQ(dialer.Dialed()[1], upstream.Dest());
    }
}

TEST(ShadowsocksHandlerTest, ClientFailures) {
  Listener upstream(CipherType::AES_128_GCM);
  // `fail_first` is the number of dials to refuse: 100 is beyond the 5 attempts, so none succeeds.
  // Without a user the first dial succeeds and the session then fails on the account, which is not
  // retried, hence a single dial.
  struct Case {
    std::string name;
    protocol::ServerEndpoint endpoint;
    int fail_first;
    std::string error_prefix;
    size_t dials;
  } cases[] = {
      {"no user", Endpoint(upstream.Dest(), std::nullopt), 0,
       "norrix/core/proxy/shadowsocks: user account is not valid", 1},
      {"every dial refused", Endpoint(upstream.Dest()), 100,
       "norrix/core/proxy/shadowsocks: failed to find an available destination > ", 5},
  };
  for (Case& c : cases) {
    auto client = MakeClient({c.endpoint});
    FakeDialer dialer;
    dialer.fail_first = c.fail_first;
    Session s("x");
    Error err = RunClient(client, kTarget, s.outbound, dialer);
    // rfind from position 0 can match only at the start, so this is a prefix test; the dialer's
    // own error text after it is not compared.
    EXPECT_EQ(err.String().rfind(c.error_prefix, 0), 0U) << c.name << ": " << err.String();
    EXPECT_EQ(dialer.Dialed().size(), c.dials) << c.name;
  }
  EXPECT_TRUE(upstream.dispatcher->Dests().empty());
}

TEST(ShadowsocksHandlerTest, Configuration) {
  auto instance = core::Instance::NewEmpty();
  const session::Context ctx = instance->CreatorContext();
  struct Case {
    std::string name;
    ServerConfig config;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no user", ServerConfig(), "norrix/core/proxy/shadowsocks: user is not specified"});
  ServerConfig unknown;
  *unknown.mutable_user() = UserOf(CipherType::UNKNOWN);
  // Errors are printed outermost first, joined by " > ", so this expects the whole chain from the
  // server down to the cipher lookup.
  cases.push_back({"unknown cipher", unknown,
                   "norrix/core/proxy/shadowsocks: failed to parse user account > "
                   "norrix/core/proxy/shadowsocks: failed to get cipher > "
                   "norrix/core/proxy/shadowsocks: Unsupported cipher."});
  for (const Case& c : cases) {
    Result<std::shared_ptr<Server>> server = NewServer(ctx, c.config);
    ASSERT_FALSE(server.has_value()) << c.name;
    EXPECT_EQ(server.error().String(), c.error) << c.name;
  }
  // An empty server list already fails on construction, before any session exists.
  Result<std::shared_ptr<Client>> client = NewClient(ctx, ClientConfig());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().String(), "norrix/core/proxy/shadowsocks: 0 server");

  // The networks served: the configured list (TCP when empty), and UDP when enabled.
  struct Networks {
    std::vector<net::Network> configured;
    bool udp;
    std::vector<net::Network> want;
  } networks[] = {
      {{}, false, {net::Network::TCP}},
      {{}, true, {net::Network::TCP, net::Network::UDP}},
      {{net::Network::TCP, net::Network::UDP},
       true,
       {net::Network::TCP, net::Network::UDP, net::Network::UDP}},
  };
  for (const Networks& n : networks) {
    ServerConfig config;
    *config.mutable_user() = UserOf(CipherType::AES_128_GCM);
    config.set_udp_enabled(n.udp);
    for (net::Network x : n.configured) config.add_network(x);
    // UDP is appended to the configured list without removing duplicates: TCP and UDP with
    // udp_enabled gives TCP, UDP, UDP.
    EXPECT_EQ((*NewServer(ctx, config))->Network(), n.want);
  }
}

}  // namespace
}  // namespace norrix::proxy::shadowsocks
