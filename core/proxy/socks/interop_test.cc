// The SOCKS handshakes against independent peers (curl, PySocks) and against each other, over
// loopback sockets on port 0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/common/buf/readers.h"
#include "core/common/buf/socket.h"
#include "core/common/buf/testing.h"
#include "core/proxy/socks/protocol.h"

namespace norrix::proxy::socks {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";

bool HavePySocks() {
  if (access(kPython, X_OK) != 0) return false;
  std::string cmd = std::string(kPython) + " -c 'import socks' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 512> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
  int status = pclose(p);
  return {out, status};
}

std::shared_ptr<ServerConfig> Config(bool password, bool udp = false) {
  auto cfg = std::make_shared<ServerConfig>();
  if (password) {
    cfg->set_auth_type(AuthType::PASSWORD);
    (*cfg->mutable_accounts())["alice"] = "s3cret";
  }
  cfg->set_udp_enabled(udp);
  return cfg;
}

// What the loopback server saw of one connection.
struct Served {
  Result<protocol::RequestHeader> header = std::unexpected(Error::Foreign("not served"));
  std::string datagram;  // the first UDP payload, for UDP ASSOCIATE
};

// Serves one connection: the handshake alone, then, for CONNECT, a tiny HTTP answer after the
// request's head (read from the same buffered reader); for UDP ASSOCIATE, one echoed datagram.
Awaitable<void> ServeOne(tcp::acceptor& acceptor, udp::socket* relay,
                         std::shared_ptr<const ServerConfig> cfg, net::Port port, Served& out) {
  auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
  if (ec) co_return;
  auto stream = std::make_shared<buf::TcpStream>(std::move(sock));
  buf::BufferedReader reader(buf::NewReader(stream));
  ServerSession session(cfg, port);
  out.header = co_await session.Handshake(reader, *stream);
  if (!out.header) co_return;

  if (out.header->command == protocol::RequestCommand::kTCP) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto b = co_await reader.ReadByte();
      if (!b) co_return;
      head.push_back(static_cast<char>(*b));
    }
    std::string_view answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await buf::WriteAllBytes(*stream,
                                {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    co_return;
  }

  buf::Buffer b = buf::New();
  std::span<uint8_t> room = b.Extend(buf::kSize);
  udp::endpoint from;
  auto [uec, n] =
      co_await relay->async_receive_from(asio::buffer(room.data(), room.size()), from, kUseTuple);
  if (uec) co_return;
  b.Resize(0, static_cast<int32_t>(n));
  auto request = DecodeUDPPacket(b);
  if (!request) co_return;
  out.datagram = b.String();
  std::string reply = "pong:" + b.String();
  auto datagram =
      EncodeUDPPacket(*request, {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  if (!datagram) co_return;
  co_await relay->async_send_to(asio::buffer(datagram->Bytes().data(), datagram->Len()), from,
                                kUseTuple);
  // Hold the association until the client lets it go.
  co_await reader.ReadByte();
}

class SocksInteropTest : public ::testing::Test {
 protected:
  // Serves one connection on a loopback port while `command` (with every "PORT" replaced by the
  // port) runs; returns the command's output.
  std::pair<std::string, int> Run(std::shared_ptr<const ServerConfig> cfg, std::string command,
                                  Served& served) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket relay(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string port = std::to_string(acceptor.local_endpoint().port());
    for (size_t at; (at = command.find("PORT")) != std::string::npos;) {
      command.replace(at, 4, port);
    }
    // UDP ASSOCIATE replies announce the relay socket's port.
    net::Port announced(relay.local_endpoint().port());
    std::promise<void> finished;
    asio::co_spawn(ctx, ServeOne(acceptor, &relay, cfg, announced, served),
                   [&finished](std::exception_ptr) { finished.set_value(); });
    std::thread loop([&ctx] { ctx.run(); });
    auto result = RunCommand(command);
    // The client is done; give the server the moment it may need to record the outcome, and end
    // whatever it still waits for (a client that never connected) with the loop.
    finished.get_future().wait_for(std::chrono::seconds(10));
    ctx.stop();
    loop.join();
    return result;
  }
};

TEST_F(SocksInteropTest, Curl) {
  if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed (" << kCurl << ")";
  struct Case {
    std::string name;
    bool password;
    std::string proxy;  // curl's proxy argument
    std::string url;
    std::string dest;  // the request the server must see, or empty for a refused one
    uint8_t version;
    std::string error;  // the server's error for a refused one
  };
  const Case cases[] = {
      {"socks5h", false, "socks5h://127.0.0.1:PORT", "http://example.test/a", "tcp:example.test:80",
       5, ""},
      {"socks5h-password", true, "socks5h://alice:s3cret@127.0.0.1:PORT",
       "http://example.test:8080/", "tcp:example.test:8080", 5, ""},
      {"socks5-ip", false, "socks5://127.0.0.1:PORT", "http://192.0.2.9:81/", "tcp:192.0.2.9:81", 5,
       ""},
      {"socks4a", false, "socks4a://127.0.0.1:PORT", "http://example.test/", "tcp:example.test:80",
       4, ""},
      {"socks4", false, "socks4://127.0.0.1:PORT", "http://127.0.0.1:9/", "tcp:127.0.0.1:9", 4, ""},
      {"wrong-password", true, "socks5h://alice:nope@127.0.0.1:PORT", "http://example.test/", "", 0,
       "norrix/core/proxy/socks: invalid username or password"},
      {"socks4-to-password-server", true, "socks4a://127.0.0.1:PORT", "http://example.test/", "", 0,
       "norrix/core/proxy/socks: socks 4 is not allowed when auth is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    std::string cmd = std::string(kCurl) + " -sS --max-time 10 --noproxy '' -x '" + c.proxy +
                      "' '" + c.url + "' 2>/dev/null";
    auto [out, status] = Run(Config(c.password), cmd, served);
    if (c.dest.empty()) {
      EXPECT_NE(status, 0);
      ASSERT_FALSE(served.header);
      EXPECT_EQ(served.header.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(served.header) << served.header.error().String();
    EXPECT_EQ(served.header->Destination().String(), c.dest);
    EXPECT_EQ(served.header->version, c.version);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ok");
  }
}

TEST_F(SocksInteropTest, PySocks) {
  if (!HavePySocks()) GTEST_SKIP() << "python3-socks is not installed for " << kPython;
  const std::string tcp_script = R"(
import socks, sys
s = socks.socksocket()
s.settimeout(10)
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]), username="alice", password="s3cret")
s.connect(("example.test", 80))
s.sendall(b"GET / HTTP/1.0\r\nHost: example.test\r\n\r\n")
print(s.recv(4096).decode().split("\r\n\r\n")[1], end="")
)";
  const std::string udp_script = R"(
import socks, sys
s = socks.socksocket(socks.socket.AF_INET, socks.socket.SOCK_DGRAM)
s.settimeout(10)
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]), username="alice", password="s3cret")
s.sendto(b"ping", ("dns.test", 53))
data, addr = s.recvfrom(2048)
host = addr[0].decode() if isinstance(addr[0], bytes) else addr[0]
print(data.decode(), host, addr[1], end="")
s.close()
)";
  {
    Served served;
    auto [out, status] =
        Run(Config(true), std::string(kPython) + " -c '" + tcp_script + "' PORT", served);
    ASSERT_TRUE(served.header) << served.header.error().String();
    EXPECT_EQ(served.header->Destination().String(), "tcp:example.test:80");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ok");
  }
  {
    Served served;
    auto [out, status] =
        Run(Config(true, true), std::string(kPython) + " -c '" + udp_script + "' PORT", served);
    ASSERT_TRUE(served.header) << served.header.error().String();
    EXPECT_EQ(served.header->command, protocol::RequestCommand::kUDP);
    EXPECT_EQ(served.datagram, "ping");
    EXPECT_EQ(status, 0);
    // The reply's header names the destination the client asked for.
    EXPECT_EQ(out, "pong:ping dns.test 53");
  }
}

// Our client against our server over a loopback connection: the credentials are sent only after
// the method choice, and bytes behind the handshake stay for the relay.
TEST(SocksLoopbackTest, ClientAgainstServer) {
  struct Case {
    std::string password;
    protocol::RequestCommand command;
    bool ok;
  };
  const Case cases[] = {
      {"s3cret", protocol::RequestCommand::kTCP, true},
      {"s3cret", protocol::RequestCommand::kUDP, true},
      {"wrong", protocol::RequestCommand::kTCP, false},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client_sock(ctx);
    client_sock.connect(acceptor.local_endpoint());
    auto server = std::make_shared<buf::TcpStream>(acceptor.accept());
    auto client = std::make_shared<buf::TcpStream>(std::move(client_sock));

    protocol::RequestHeader request;
    request.version = 5;
    request.command = c.command;
    request.address = net::DomainAddress("example.test");
    request.port = net::Port(443);
    AccountMessage m;
    m.set_username("alice");
    m.set_password(c.password);
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = AsAccount(m);
    request.user = user;

    Result<protocol::RequestHeader> served = std::unexpected(Error::Foreign("not run"));
    Result<std::optional<protocol::RequestHeader>> relay = std::unexpected(Error::Foreign("x"));
    std::string behind;
    auto server_side = [&]() -> Awaitable<void> {
      buf::BufferedReader reader(buf::NewReader(server));
      ServerSession session(Config(true, true), net::Port(1080));
      served = co_await session.Handshake(reader, *server);
      if (served && served->command == protocol::RequestCommand::kTCP) {
        auto mb = co_await reader.ReadMultiBuffer();
        if (mb) behind = mb->String();
      }
      server->Close();
    };
    auto client_side = [&]() -> Awaitable<void> {
      relay = co_await ClientHandshake(request, *client, *client);
      if (relay && c.command == protocol::RequestCommand::kTCP) {
        std::string_view hello = "hello";
        co_await buf::WriteAllBytes(*client,
                                    {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
      }
    };
    asio::co_spawn(ctx, server_side, asio::detached);
    asio::co_spawn(ctx, client_side, asio::detached);
    ctx.run();

    if (!c.ok) {
      ASSERT_FALSE(served);
      EXPECT_EQ(served.error().String(), "norrix/core/proxy/socks: invalid username or password");
      ASSERT_FALSE(relay);
      EXPECT_EQ(relay.error().String(), "norrix/core/proxy/socks: server rejects account: 255");
      continue;
    }
    ASSERT_TRUE(served) << served.error().String();
    ASSERT_TRUE(relay) << relay.error().String();
    // A UDP ASSOCIATE names no target, only the (not yet known) datagram address: zeros.
    EXPECT_EQ(served->Destination().String(), c.command == protocol::RequestCommand::kUDP
                                                  ? "udp:0.0.0.0:0"
                                                  : "tcp:example.test:443");
    if (c.command == protocol::RequestCommand::kUDP) {
      ASSERT_TRUE(relay->has_value());
      EXPECT_EQ((*relay)->Destination().String(), "udp:127.0.0.1:1080");
    } else {
      EXPECT_FALSE(relay->has_value());
      EXPECT_EQ(behind, "hello");
    }
  }
}

}  // namespace
}  // namespace norrix::proxy::socks
