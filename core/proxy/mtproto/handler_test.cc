/*
 * Runs the MTProto server and client against fakes, with real header cryptography and real
 * loopback sockets. In the server tests a SecretClient seals a header, Serve starts Process on the
 * connection's executor, and a FakeDispatcher records the session and answers with the bytes it
 * was sent. In the client tests the request and answer travel through pipes, while the test itself
 * plays the service on an accepted socket. Both ends keep running cipher streams, so bytes must be
 * encrypted and decrypted in the order they cross the wire.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/proxy/mtproto/client.h"
#include "core/proxy/mtproto/server.h"
#include "core/proxy/mtproto/testing.h"
#include "core/proxy/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::mtproto {
namespace {

using proxy::testing::Drain;
using proxy::testing::FakeDialer;
using proxy::testing::FakeDispatcher;
using proxy::testing::FakePolicy;
using proxy::testing::Tcp;
using proxy::testing::TcpPair;
using testing::SecretClient;

// Gives each secret a user of its own, in the order of the arguments, so the position of the
// secret that opens a header also selects the user.
std::shared_ptr<Server> MakeServer(std::vector<std::string> secrets) {
  std::vector<Server::UserEntry> users;
  for (std::string& s : secrets) {
    auto account = std::make_shared<const Account>(std::move(s));
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = account;
    users.push_back({user, account});
  }
  // The session ends as soon as the client has ended its side.
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.downlink_only = std::chrono::seconds(0);
  return std::make_shared<Server>(std::move(users), policy);
}

// Works on its own copy of the text and serves both directions, since CTR mode XORs with the key
// stream either way. Each call advances the cipher by the length of the text.
std::string Crypt(crypto::StreamCipher& c, std::string s) {
  std::span<uint8_t> b{reinterpret_cast<uint8_t*>(s.data()), s.size()};
  c.XORKeyStream(b, b);
  return s;
}

// Returns while the session is still running; the future yields what Process returned.
std::future<Error> Serve(std::shared_ptr<Server> server, TcpPair& pair,
                         std::shared_ptr<FakeDispatcher> dispatcher) {
  return task::testing::Spawn(pair.server->GetExecutor(),
                              [server, conn = pair.server, dispatcher]() {
                                return server->Process(proxy::testing::SessionContext({}, {}),
                                                       net::Network::TCP, conn, dispatcher);
                              });
}

TEST(MTProtoServerTest, RelaysToTheHeadersDatacenter) {
  auto server = MakeServer({"first", "second"});
  TcpPair pair;
  auto dispatcher = std::make_shared<FakeDispatcher>();
  std::future<Error> done = Serve(server, pair, dispatcher);
  // The header is sealed with the second secret, so the server must get past the first one to open
  // it. The id -2 is stored low byte first as FE FF and comes out as datacenter index 1: the sign
  // is dropped, then one is subtracted.
  SecretClient client("second", -2, kIntermediate);
  pair.Send({reinterpret_cast<const char*>(client.wire.data()), client.wire.size()});
  // The constructor already ran this stream over the header, so the text continues right after it,
  // where the server's request stream stands too.
  pair.Send(Crypt(*client.encrypt, "hello, datacenter"));
  // The text is 17 bytes long. The answer has no header before it, so the decrypt stream is still
  // at its first byte.
  EXPECT_EQ(Crypt(*client.decrypt, pair.Receive(17)), "hello, datacenter");
  ASSERT_TRUE(dispatcher->WaitDispatches(1));
  EXPECT_EQ(dispatcher->Dests()[0].String(), "tcp:149.154.167.51:443");
  SessionContext sc = SessionContextFromContext(dispatcher->ContextAt(0));
  EXPECT_EQ(sc.connection_type, kIntermediate);
  EXPECT_EQ(sc.datacenter_id, 1);
  // Ending only the sending side gives the server an end of stream to finish on, and whatever the
  // session then returns is ignored.
  pair.client.shutdown(Tcp::socket::shutdown_send);
  (void)task::testing::Await(std::move(done));
}

// Each refused header must make Process fail before anything is dispatched. Id 0 minus one wraps
// to 65535 in 16 bits, and four bytes of 0xDD print as 221.
TEST(MTProtoServerTest, RefusedHeadersGetNothing) {
  struct Case {
    std::string secret;
    int16_t dc;
    ConnectionType type;
    std::string error;
  } cases[] = {
      {"s", 0, kAbridged, "invalid datacenter id: 65535"},
      {"s", 1, {0xDD, 0xDD, 0xDD, 0xDD}, "invalid connection type: [221 221 221 221]"},
      {"other", 1, kAbridged, "invalid connection type: ["},
  };
  for (const Case& c : cases) {
    auto server = MakeServer({"s"});
    TcpPair pair;
    auto dispatcher = std::make_shared<FakeDispatcher>();
    std::future<Error> done = Serve(server, pair, dispatcher);
    SecretClient client(c.secret, c.dc, c.type);
    pair.Send({reinterpret_cast<const char*>(client.wire.data()), client.wire.size()});
    Error err = task::testing::Await(std::move(done));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix is needed for the wrong secret, where the tag decrypts to different bytes for
    // every random header.
    EXPECT_EQ(err.String().rfind("norrix/core/proxy/mtproto: " + c.error, 0), 0U) << err.String();
    // No relay took the session over, so Process leaves the connection open and the test closes it
    // in the worker's place.
    pair.server->Close();
    EXPECT_TRUE(pair.ServerClosed());
    EXPECT_TRUE(dispatcher->Dests().empty());
  }
}

TEST(MTProtoClientTest, DrawsAHeaderTheServiceOpens) {
  task::DefaultLoops().Start();
  asio::io_context io;
  Tcp::acceptor acceptor(io, proxy::testing::Loopback());
  FakeDialer dialer;
  // Connections land on the local acceptor, while the dialer still records the destination it was
  // asked for.
  dialer.redirect = proxy::testing::ToDest(acceptor.local_endpoint());

  auto [up_reader, up_writer] = transport::pipe::New();
  auto [down_reader, down_writer] = transport::pipe::New();
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::string_view("request bytes"));
  // The whole request is queued and its writer closed before the client starts, so the client
  // reads the data and then the end of the stream.
  buf::testing::RunSync(up_writer->WriteMultiBuffer(std::move(mb)));
  up_writer->Close();

  const net::Destination target =
      net::TCPDestination(net::ParseAddress("149.154.167.91"), net::Port(443));
  session::Context ctx = ContextWithSessionContext(proxy::testing::SessionContext({}, {}, target),
                                                   SessionContext{kIntermediate, 3});
  auto client = std::make_shared<Client>();
  // The task holds the dialer by reference, so it must be awaited before this test returns.
  std::future<Error> done = task::testing::Spawn(
      task::DefaultLoops().Next(), [client, ctx, link = transport::Link{up_reader, down_writer},
                                    &dialer]() { return client->Process(ctx, link, dialer); });

  Tcp::socket s(io);
  // Accepting blocks this thread until the client dials, which is why Process has to run on one of
  // the default loops.
  acceptor.accept(s);
  testing::Header header{};
  asio::read(s, asio::buffer(header));
  // The service's side: raw keys, no secret.
  std::unique_ptr<Authentication> dc = ServerAuthentication(header);
  auto decrypt = crypto::NewAesCTRStream(dc->decoding_key, dc->decoding_nonce);
  auto encrypt = crypto::NewAesCTRStream(dc->encoding_key, dc->encoding_nonce);
  testing::Header plain{};
  // Decrypting the full header reveals the connection type at bytes 56 to 59 and also moves the
  // stream to where the request body begins.
  decrypt->XORKeyStream(plain, header);
  EXPECT_TRUE(std::equal(kIntermediate.begin(), kIntermediate.end(), plain.begin() + 56));
  std::string got(13, '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(Crypt(*decrypt, got), "request bytes");
  asio::write(s, asio::buffer(Crypt(*encrypt, "answer")));
  // Closing the service's socket ends the downlink, which lets Process finish.
  s.close();

  Error err = task::testing::Await(std::move(done));
  EXPECT_FALSE(err) << err.String();
  auto [data, end] = buf::testing::RunSync(Drain(down_reader));
  EXPECT_EQ(data, "answer");
  EXPECT_EQ(dialer.Dialed(), std::vector<net::Destination>{target});
}

// An empty context carries no target and the second one names a UDP target; both must fail with
// the exact text and without a dial.
TEST(MTProtoClientTest, RefusesWhatItCannotCarry) {
  auto client = std::make_shared<Client>();
  FakeDialer dialer;
  auto [up_reader, up_writer] = transport::pipe::New();
  auto [down_reader, down_writer] = transport::pipe::New();
  transport::Link link{up_reader, down_writer};
  const net::Destination udp = net::UDPDestination(net::LocalHostIP(), net::Port(53));
  struct Case {
    session::Context ctx;
    std::string error;
  } cases[] = {
      {session::Context(), "norrix/core/proxy/mtproto: unknown destination."},
      {proxy::testing::SessionContext({}, {}, udp),
       "norrix/core/proxy/mtproto: not TCP trafficudp:127.0.0.1:53"},
  };
  task::DefaultLoops().Start();
  for (const Case& c : cases) {
    Error err =
        task::testing::Await(task::testing::Spawn(task::DefaultLoops().Next(), [&, ctx = c.ctx]() {
          return client->Process(ctx, link, dialer);
        }));
    EXPECT_EQ(err.String(), c.error);
  }
  EXPECT_TRUE(dialer.Dialed().empty());
}

}  // namespace
}  // namespace norrix::proxy::mtproto
