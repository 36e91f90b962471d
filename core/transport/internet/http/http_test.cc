#include "core/transport/internet/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/transport/internet/http/session.h"
#include "core/transport/internet/tcp/tcp.h"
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

// A server session over plain TCP (TLS plays no part in what is tested here): "/ok" is accepted,
// anything else answered 404.
struct PlainServer {
  PlainServer() {
    task::DefaultLoops().Start();
    H2Session::Decide decide = [](const RequestHead& head) {
      return head.path == "/ok" ? 200 : 404;
    };
    auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0),
                       testing::TestStreamSettings("tcp", tcp::Config()),
                       [decide, on_stream = accepted.Handler()](ConnectionPtr c) {
                         std::make_shared<H2Session>(std::move(c), H2Session::Role::kServer)
                             ->Serve(decide, on_stream);
                       });
    EXPECT_TRUE(l) << l.error().String();
    if (l) listener = *l;
  }
  ~PlainServer() {
    if (listener) listener->Close();
  }
  uint16_t Port() const { return listener->Addr().port.Value(); }
  testing::Accepted accepted;
  ListenerPtr listener;
};

// An HTTP/2 client driven by hand over a blocking socket, to send what our own client never would
// and to see every frame the server sends.
class RawClient {
 public:
  struct Stream {
    int status = 0;
    bool response_ended = false;
    bool closed = false;
    int rst = -1;  // the RST_STREAM error code received, -1 for none
    std::string body;
    bool body_end = false;
  };

  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<RawClient*>(user)->streams[f->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          auto* c = static_cast<RawClient*>(user);
          if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++c->pings;
          if (f->hd.type == NGHTTP2_GOAWAY) c->goaway = true;
          if (f->hd.type == NGHTTP2_RST_STREAM) {
            c->streams[f->hd.stream_id].rst = static_cast<int>(f->rst_stream.error_code);
          }
          if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            c->streams[f->hd.stream_id].response_ended = true;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
          static_cast<RawClient*>(user)->streams[id].closed = true;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Headers larger than the server allows are sent anyway.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    // As many streams as it likes until the server's limit arrives.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1 << 20);
    nghttp2_session_client_new2(&ng_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() {
    nghttp2_session_del(ng_);
    ::close(fd_);
  }

  // A request whose body is given later by Body (headers only, the stream left open).
  int32_t Request(const std::string& path, const std::string& extra_value = "") {
    std::vector<nghttp2_nv> nv = {Nv(":method", "PUT"), Nv(":scheme", "https"),
                                  Nv(":authority", "h2.test"), Nv(":path", path)};
    if (!extra_value.empty()) nv.push_back(Nv("x-extra", extra_value));
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* out, size_t length,
                           uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      Stream& st = static_cast<RawClient*>(src->ptr)->streams[id];
      const size_t n = std::min(length, st.body.size());
      std::memcpy(out, st.body.data(), n);
      st.body.erase(0, n);
      if (st.body.empty() && st.body_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return n == 0 && !st.body_end ? NGHTTP2_ERR_DEFERRED : static_cast<ssize_t>(n);
    };
    const int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), &prd, nullptr);
    streams[id];
    return id;
  }
  void Body(int32_t id, const std::string& bytes, bool end) {
    streams[id].body += bytes;
    streams[id].body_end = end;
    nghttp2_session_resume_data(ng_, id);
  }
  void Ping() { nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr); }

  // Sends what is queued.
  void Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = ::send(fd_, data + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
        if (w <= 0) return;
        at += w;
      }
    }
  }
  // Sends, then reads and answers until `done` holds, the server closes, or 10 s pass.
  bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Flush();
    while (!done() && !eof && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t in[16384];
      const ssize_t n = ::recv(fd_, in, sizeof(in), 0);
      if (n <= 0) {
        eof = true;
        break;
      }
      if (nghttp2_session_mem_recv(ng_, in, static_cast<size_t>(n)) < 0) eof = true;
      Flush();
    }
    return done();
  }
  // Pings and waits for the answer: everything the server sent before it has arrived.
  bool Sync() {
    const int want = pings + 1;
    Ping();
    return Until([&] { return pings >= want; });
  }

  std::map<int32_t, Stream> streams;
  int pings = 0;
  bool goaway = false;
  bool eof = false;

 private:
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  int fd_ = -1;
  nghttp2_session* ng_ = nullptr;
};

// A refused request is answered at once, and its stream is not reset before the client sent its
// body: curl drops an answer it already has when it meets the reset while still sending.
TEST(HTTP2Test, RefusedRequestMaySendItsBody) {
  PlainServer server;
  RawClient client(server.Port());
  const int32_t id = client.Request("/other");
  ASSERT_TRUE(client.Until([&] { return client.streams[id].response_ended; }));
  EXPECT_EQ(client.streams[id].status, 404);
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(client.streams[id].rst, -1);
  EXPECT_FALSE(client.streams[id].closed);
  client.Body(id, "not quorm", true);
  ASSERT_TRUE(client.Until([&] { return client.streams[id].closed; }));
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(client.streams[id].rst, -1);

  // A body beyond what a refused request may send ends with a reset (no error), and the
  // connection goes on.
  const int32_t big = client.Request("/other");
  client.Body(big, std::string(256 << 10, 'x'), false);
  ASSERT_TRUE(client.Until([&] { return client.streams[big].rst >= 0; }));
  EXPECT_EQ(client.streams[big].rst, NGHTTP2_NO_ERROR);
  const int32_t ok = client.Request("/ok");
  client.Body(ok, "hi", false);
  ASSERT_TRUE(client.Until([&] { return client.streams[ok].status != 0; }));
  EXPECT_EQ(client.streams[ok].status, 200);
  EXPECT_NE(server.accepted.Next(), nullptr);
}

// A header list beyond the server's limit resets its stream; a flood of streams gets no more than
// kMaxStreams accepted, the rest refused. Neither disturbs the connection's other streams.
TEST(HTTP2Test, OversizedHeadersAndStreamFloodsAreRefused) {
  PlainServer server;
  RawClient client(server.Port());
  const int32_t big = client.Request("/ok", std::string(kMaxHeaderBytes + 1, 'h'));
  ASSERT_TRUE(client.Until([&] { return client.streams[big].closed; }));
  EXPECT_EQ(client.streams[big].status, 0);
  EXPECT_GE(client.streams[big].rst, 0);
  EXPECT_EQ(server.accepted.Next(std::chrono::milliseconds(0)), nullptr);

  // All sent before the client reads the server's limit (as a hostile client would).
  RawClient flood(server.Port());
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < kMaxStreams + 72; ++i) ids.push_back(flood.Request("/ok"));
  ASSERT_TRUE(flood.Until([&] {
    int answered = 0;
    for (int32_t id : ids) answered += flood.streams[id].status != 0 || flood.streams[id].closed;
    return answered == static_cast<int>(ids.size());
  }));
  int accepted = 0, refused = 0;
  for (int32_t id : ids) {
    accepted += flood.streams[id].status == 200;
    refused += flood.streams[id].rst == NGHTTP2_REFUSED_STREAM;
  }
  EXPECT_EQ(accepted, static_cast<int>(kMaxStreams));
  EXPECT_EQ(refused, 72);
  for (uint32_t i = 0; i < kMaxStreams; ++i) ASSERT_NE(server.accepted.Next(), nullptr) << i;
  EXPECT_EQ(server.accepted.Next(std::chrono::milliseconds(0)), nullptr);
  // The first connection goes on: its oversized request ended that stream only, and the flood on
  // the other connection did not reach it.
  const int32_t ok = client.Request("/ok");
  ASSERT_TRUE(client.Until([&] { return client.streams[ok].status != 0; }));
  EXPECT_EQ(client.streams[ok].status, 200);
}

}  // namespace
}  // namespace norrix::transport::internet::http
