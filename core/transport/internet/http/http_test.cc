#include "core/transport/internet/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/transport/internet/http/session.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/testing.h"

namespace norrix::transport::internet::http {
namespace {

using testing::RunOnPool;
using testing::SendAcross;

const tls::Config& ServerTls() { return tls::testing::SelfSignedServer("h2.test"); }
tls::Config ClientTls() {
  tls::Config c;
  c.set_server_name("h2.test");
  return c;
}

Config Settings(std::vector<std::string> hosts, std::string path) {
  Config c;
  for (auto& h : hosts) c.add_host(h);
  c.set_path(std::move(path));
  return c;
}

struct Server : testing::ListeningServer {
  explicit Server(const Config& config)
      : ListeningServer(testing::TestStreamSettings("http", config, &ServerTls())) {
    EXPECT_FALSE(error) << error.String();
  }
};

Result<ConnectionPtr> DialNow(net::Destination dest, const Config& config,
                              const tls::Config* security) {
  auto settings = testing::TestStreamSettings("http", config, security);
  return RunOnPool<Result<ConnectionPtr>>(
      [=] { return internet::Dial(session::Context(), dest, settings); });
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(HTTP2Test, HostsAndPaths) {
  Config none = Settings({}, "");
  EXPECT_EQ(GetHosts(none), std::vector<std::string>{std::string(kPlaceholderHost)});
  EXPECT_EQ(GetRandomHost(none), kPlaceholderHost);
  EXPECT_TRUE(IsValidHost(none, kPlaceholderHost));
  EXPECT_EQ(GetNormalizedPath(none), "/");
  Config two = Settings({"a.test", "b.test"}, "p");
  EXPECT_EQ(GetNormalizedPath(two), "/p");
  EXPECT_EQ(GetNormalizedPath(Settings({}, "/p/q")), "/p/q");
  EXPECT_TRUE(IsValidHost(two, "b.test"));
  EXPECT_FALSE(IsValidHost(two, "B.test"));
  EXPECT_FALSE(IsValidHost(two, "a.test:443"));
  EXPECT_FALSE(IsValidHost(two, kPlaceholderHost));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(IsValidHost(two, GetRandomHost(two)));
}

TEST(HTTP2Test, TlsIsRequired) {
  auto settings = testing::TestStreamSettings("http", Config());
  auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0), settings,
                     [](ConnectionPtr) {});
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find("TLS must be enabled for http transport."), std::string::npos);
  auto d = DialNow(net::TCPDestination(net::LocalHostIP(), net::Port(1)), Config(), nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().String(),
            "norrix/core/transport/internet/http: TLS must be enabled for http transport.");
}

TEST(HTTP2Test, ListenFailsWhenThePortIsTaken) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  testing::Accepted accepted;
  auto l = ListenTCP(
      session::Context(), net::LocalHostIP(), net::Port(taken.local_endpoint().port()),
      testing::TestStreamSettings("http", Settings({}, "/"), &ServerTls()), accepted.Handler());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find("failed to listen"), std::string::npos) << l.error().String();
}

TEST(HTTP2Test, StreamsShareOneTlsConnection) {
  Config config = Settings({"h2.test"}, "/tunnel");
  Server server(config);
  tls::Config client_tls = ClientTls();
  size_t before = internal::ClientConnectionsOpened();
  std::vector<ConnectionPtr> clients, peers;
  for (int i = 0; i < 3; ++i) {
    auto conn = DialNow(server.Dest(), config, &client_tls);
    ASSERT_TRUE(conn) << conn.error().String();
    clients.push_back(*conn);
  }
  EXPECT_EQ(internal::ClientConnectionsOpened() - before, 1u);
  for (int i = 0; i < 3; ++i) {
    // A stream reaches the server with the client's first bytes.
    auto sent = std::async(std::launch::async, [&, i] {
      return RunOnPool<Error>([&, i]() -> Awaitable<Error> {
        co_return co_await buf::WriteAllBytes(*clients[i], testing::Bytes("hi"));
      });
    });
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(peer->RemoteAddr().address, net::LocalHostIP());
    peers.push_back(peer);
  }
  // Each pair carries its own bytes, more than the flow-control windows in both directions.
  for (int i = 0; i < 3; ++i) {
    std::string got(2, '\0');
    RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
      co_return co_await buf::ReadFull(*peers[i],
                                       {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    });
    EXPECT_EQ(got, "hi");
    std::string up = Pattern(3 << 20, i), down = Pattern(3 << 20, i + 7);
    EXPECT_EQ(SendAcross(*clients[i], *peers[i], up), up);
    EXPECT_EQ(SendAcross(*peers[i], *clients[i], down), down);
  }
  // A client's end of its writing reaches the server as the end of the stream; the server's
  // close then ends the client's reading.
  ASSERT_FALSE(clients[0]->CloseWrite());
  auto end = RunOnPool<Result<buf::MultiBuffer>>([&] { return peers[0]->ReadMultiBuffer(); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(buf::IsEndOfStream(end.error())) << end.error().String();
  EXPECT_EQ(SendAcross(*peers[0], *clients[0], "bye"), "bye");
  peers[0]->Close();
  auto client_end =
      RunOnPool<Result<buf::MultiBuffer>>([&] { return clients[0]->ReadMultiBuffer(); });
  ASSERT_FALSE(client_end);
  EXPECT_TRUE(buf::IsEndOfStream(client_end.error())) << client_end.error().String();

  // A client that closes while the server still sends: the server's stream ends too.
  clients[1]->Close();
  Error write_err;
  for (int i = 0; i < 200 && !write_err; ++i) {
    write_err = RunOnPool<Error>([&]() -> Awaitable<Error> {
      co_return co_await buf::WriteAllBytes(*peers[1], testing::Bytes(Pattern(65536, i)));
    });
  }
  EXPECT_TRUE(write_err);
  // The other streams are not affected.
  EXPECT_EQ(SendAcross(*clients[2], *peers[2], "still"), "still");
}

TEST(HTTP2Test, ClientOpensAnotherConnectionAtTheServersStreamLimit) {
  Config config = Settings({"h2.test"}, "/t");
  Server server(config);
  tls::Config client_tls = ClientTls();
  size_t before = internal::ClientConnectionsOpened();
  // The server allows kMaxStreams at once; one more must not wait for one of them to end.
  std::vector<ConnectionPtr> clients;
  for (uint32_t i = 0; i <= kMaxStreams; ++i) {
    auto conn = DialNow(server.Dest(), config, &client_tls);
    ASSERT_TRUE(conn) << i << ": " << conn.error().String();
    clients.push_back(*conn);
  }
  EXPECT_EQ(internal::ClientConnectionsOpened() - before, 2u);
  for (uint32_t i = 0; i <= kMaxStreams; ++i) EXPECT_NE(server.accepted.Next(), nullptr);
}

TEST(HTTP2Test, CloseWhileAReadWaits) {
  Config config = Settings({"h2.test"}, "/t");
  Server server(config);
  tls::Config client_tls = ClientTls();
  for (int round = 0; round < 2; ++round) {
    auto conn = DialNow(server.Dest(), config, &client_tls);
    ASSERT_TRUE(conn) << conn.error().String();
    ConnectionPtr client = *conn;
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    // Each side's reader is waiting when its own side closes (the client's first, then the
    // server's): the read ends, nothing it still uses is freed under it.
    ConnectionPtr reading = round == 0 ? client : peer;
    std::promise<void> started;
    auto read = std::async(std::launch::async, [&] {
      return RunOnPool<Result<buf::MultiBuffer>>([&]() -> Awaitable<Result<buf::MultiBuffer>> {
        started.set_value();
        co_return co_await reading->ReadMultiBuffer();
      });
    });
    started.get_future().wait();
    reading->Close();
    EXPECT_FALSE(read.get());
  }
}

TEST(HTTP2Test, HostAndPathDecide) {
  Server server(Settings({"h2.test"}, "/p"));
  tls::Config client_tls = ClientTls();
  struct Case {
    std::vector<std::string> host;
    std::string path;
    bool ok;
  } cases[] = {
      {{"h2.test"}, "/p", true},     {{"h2.test"}, "/p/x", true},    {{"h2.test"}, "/px", true},
      {{"h2.test"}, "/q", false},    {{"h2.test:443"}, "/p", false}, {{}, "/p", false},
      {{"other.test"}, "/p", false},
  };
  for (const Case& c : cases) {
    auto conn = DialNow(server.Dest(), Settings(c.host, c.path), &client_tls);
    EXPECT_EQ(static_cast<bool>(conn), c.ok) << c.path;
    if (!conn) {
      EXPECT_EQ(conn.error().String(), "norrix/core/transport/internet/http: unexpected status404");
    } else {
      (*conn)->Close();
    }
  }
}

TEST(HTTP2Test, DifferentTlsSettingsNeverShareAClient) {
  Config config = Settings({}, "/");
  Server server(config);
  tls::Config a = ClientTls();
  tls::Config b = ClientTls();
  b.set_disable_session_resumption(true);
  size_t before = internal::ClientConnectionsOpened();
  auto ca = DialNow(server.Dest(), config, &a);
  auto cb = DialNow(server.Dest(), config, &b);
  ASSERT_TRUE(ca) << ca.error().String();
  ASSERT_TRUE(cb) << cb.error().String();
  EXPECT_EQ(internal::ClientConnectionsOpened() - before, 2u);
  // A client whose settings do not verify the server fails on its own.
  tls::Config wrong;
  wrong.set_server_name("not-h2.test");
  auto cw = DialNow(server.Dest(), config, &wrong);
  ASSERT_FALSE(cw);
  EXPECT_NE(cw.error().String().find("failed to dial to " + server.Dest().String()),
            std::string::npos);
}

TEST(HTTP2Test, SlowReaderBoundsWhatTheSenderQueues) {
  Config config = Settings({}, "/");
  Server server(config);
  tls::Config client_tls = ClientTls();
  auto conn = DialNow(server.Dest(), config, &client_tls);
  ASSERT_TRUE(conn) << conn.error().String();
  RunOnPool<Error>([&]() -> Awaitable<Error> {
    co_return co_await buf::WriteAllBytes(**conn, testing::Bytes("x"));
  });
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  const std::string data = Pattern(16 << 20, 3);
  std::atomic<size_t> written{0};
  auto writer = std::async(std::launch::async, [&] {
    return RunOnPool<Error>([&]() -> Awaitable<Error> {
      for (size_t at = 0; at < data.size(); at += 65536) {
        buf::MultiBuffer mb;
        buf::MergeBytes(mb, std::string_view(data).substr(at, 65536));
        if (Error err = co_await peer->WriteMultiBuffer(std::move(mb))) co_return err;
        written += 65536;
      }
      co_return Error();
    });
  });
  // The client reads nothing: the writer stops within the windows and queues.
  while (written.load() < (1u << 20)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(written.load(), size_t{4} << 20);
  // Reading everything lets it finish, nothing lost.
  std::string got(data.size(), '\0');
  auto r = RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
    co_return co_await buf::ReadFull(**conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  });
  EXPECT_FALSE(r.err) << r.err.String();
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(writer.get());
}

}  // namespace
}  // namespace norrix::transport::internet::http
