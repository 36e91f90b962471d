/*
 * Checks ParseURL against a table, and FetchHTTP against real sockets on the loopback interface.
 * Each OneShotServer listens on a port of its own and serves a single connection from a thread,
 * while the test fetches its URL and compares the body or the error text. A server must get its
 * one client, since its destructor joins a thread that may still be waiting in accept.
 */
#include "ext/tools/control/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace norrix::tools::control {
namespace {

TEST(FetchTest, ParsesURLs) {
  struct Case {
    std::string url;
    std::string want;  // scheme|host|port|target, or the error
  };
  // Expected errors are the whole chain: the outer message, then " > " and its cause. The scheme
  // error has no cause.
  const Case cases[] = {
      {"http://127.0.0.1:8080/config.json", "http|127.0.0.1|8080|/config.json"},
      {"HTTPS://example.com", "https|example.com|443|/"},
      {"http://[::1]/a?b=c#frag", "http|::1|80|/a?b=c"},
      {"http://h?x", "http|h|80|/?x"},
      {"ftp://h/x", "norrix/ext/tools/control: invalid scheme: ftp"},
      {"h/x", "norrix/ext/tools/control: invalid URL: h/x > parse h/x: missing protocol scheme"},
      {"http://h:99999/",
       "norrix/ext/tools/control: invalid URL: http://h:99999/ > parse "
       "http://h:99999/: invalid port"},
      {"http:///x",
       "norrix/ext/tools/control: invalid URL: http:///x > parse http:///x: missing "
       "host"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    // Folding success and failure into one string lets a row state either outcome.
    EXPECT_EQ(u ? u->scheme + "|" + u->host + "|" + u->port + "|" + u->target : u.error().String(),
              c.want);
  }
}

// A one-connection server on 127.0.0.1 that reads the request and then writes `reply` (or
// nothing, keeping the connection open until the client leaves).
class OneShotServer {
 public:
  // The socket is listening before the thread starts, so a client may connect at once and wait in
  // the backlog until accept runs.
  explicit OneShotServer(std::string reply, bool answer = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one. It is read back with
    // getsockname, so tests running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The request may arrive in pieces. The blank line ends it, as a GET sent here has no body.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      if (answer) {
        (void)::write(c, reply.data(), reply.size());
      } else {
        // Waits for the client to close, so the silence lasts longer than any deadline the client
        // has.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The thread uses fd_ in accept, so it has to finish before the descriptor is closed.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The request it read, once its one connection is over.
  std::string Request() {
    // The joinable test lets both this and the destructor ask for the join, in whichever order
    // they run.
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/c.json"; }

 private:
  // Written by the thread and read only after the join, which is what makes it visible without a
  // lock.
  std::string request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FetchTest, GetsTheBodyOfA200Response) {
  std::string body = "{\"log\": {}}";
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  // The limit of 1 MiB is far above the 11 bytes of the body, so it plays no part here.
  auto r = FetchHTTP(server.URL(), std::chrono::seconds(10), 1 << 20);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, body);
}

TEST(FetchTest, FollowsARedirectToAnotherServer) {
  // Created first because its port has to be known for the Location header of the other server.
  OneShotServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  OneShotServer first("HTTP/1.1 302 Found\r\nLocation: " + target.URL() +
                      "?x=1\r\nContent-Length: 0\r\n\r\n");
  auto r = FetchHTTP(first.URL(), std::chrono::seconds(10), 1 << 20);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, "ok");
  const std::string request = target.Request();
  // The request line shows that the path and the query of the Location both reach the second
  // server.
  EXPECT_TRUE(request.starts_with("GET /c.json?x=1 HTTP/1.1\r\n")) << request;
}

TEST(FetchTest, FailuresAreBoundedAndNamed) {
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    auto r = FetchHTTP(server.URL(), std::chrono::seconds(10), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "norrix/ext/tools/control: unexpected HTTP status code: 404");
  }
  {
    // A body larger than the limit.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    // The declared 100 bytes exceed the limit of 10 while the header is being read, yet the error
    // must name the response and not the dialling.
    auto r = FetchHTTP(server.URL(), std::chrono::seconds(10), 10);
    ASSERT_FALSE(r);
    // Only the start is compared, since the text after " > " comes from the library.
    EXPECT_TRUE(
        r.error().String().starts_with("norrix/ext/tools/control: failed to read HTTP response > "))
        << r.error().String();
  }
  {
    // A server that never answers: the deadline ends the fetch.
    OneShotServer server("", false);
    // The connection and the request succeed, and the 300 milliseconds run out while waiting for
    // the header, which counts as a failure to dial.
    auto r = FetchHTTP(server.URL(), std::chrono::milliseconds(300), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().String().starts_with("norrix/ext/tools/control: failed to dial to " +
                                               server.URL() + " > "))
        << r.error().String();
  }
}

}  // namespace
}  // namespace norrix::tools::control
