/*
 * Checks the HTTP header disguise against a fake connection that plays scripted reads and records
 * each write separately. Most tests wrap that connection through an HttpAuthenticator, drive one
 * coroutine at a time to its end, and compare the recorded writes or the bytes read. Others call
 * the header builders or ReadHeader directly to pin exact text and size limits. The fixture's
 * io_context is run only where Close is tested, because the error response is written by a task
 * spawned on the connection's executor.
 */
#include "core/transport/internet/headers/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/buf/testing.h"

namespace norrix::transport::internet::headers::http {
namespace {

using buf::testing::RunSync;
using buf::testing::ScriptedReader;

// A connection whose reads play a script and whose writes are recorded one by one.
class FakeConn final : public Connection {
 public:
  explicit FakeConn(Executor ex) : ex_(std::move(ex)) {}
  ScriptedReader script;
  // One entry per Write call, so tests can tell a header sent by itself from one joined with data.
  std::vector<std::string> writes;
  bool closed = false;
  // Stays at the default value until SetWriteDeadline is called, which is how a test sees that
  // Close set a deadline.
  TimePoint write_deadline{};

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override {
    co_return co_await script.Read(dst);
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    // Copies the bytes, because the caller's span need not live beyond the call, and accepts them
    // all at once.
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return buf::IoResult{src.size(), {}};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint t) override {
    write_deadline = t;
    return {};
  }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
};

// The lines of a header up to (not including) its empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    // Text without a closing CR LF is kept as a last line, so a badly ended header shows up in the
    // comparison.
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(at));
      break;
    }
    // A line end right at the start of a line is the empty line. "a\r\n\r\nb" gives just "a".
    if (end == at) break;
    out.emplace_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A date in the form "Sun, 06 Nov 1994 08:49:37 GMT".
bool LooksLikeHttpDate(std::string_view d) {
  // The length is tested first, so the fixed offsets used below are all within the text.
  if (d.size() != 29 || d.substr(3, 2) != ", " || d.substr(25) != " GMT") return false;
  const std::string_view days = "SunMonTueWedThuFriSat";
  const std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  return days.find(d.substr(0, 3)) % 3 == 0 && months.find(d.substr(8, 3)) % 3 == 0 &&
         d[16] == ' ' && d[19] == ':' && d[22] == ':';
}

// Two URIs and two Host values make the picks random, so tests have to accept either. The request
// has no version, which exercises the "1.1" default, and the response has no headers, so a Date
// line is generated.
Config ExampleConfig() {
  Config c;
  auto* req = c.mutable_request();
  req->mutable_method()->set_value("GET");
  req->add_uri("/");
  req->add_uri("/index.html");
  auto* host = req->add_header();
  host->set_name("Host");
  host->add_value("www.example.com");
  host->add_value("www.example.org");
  auto* resp = c.mutable_response();
  resp->mutable_version()->set_value("1.1");
  resp->mutable_status()->set_code("200");
  resp->mutable_status()->set_reason("OK");
  return c;
}

class HttpHeaderTest : public ::testing::Test {
 protected:
  // Declared before inner_, which takes its executor while the fixture is being constructed.
  asio::io_context io_;
  std::shared_ptr<FakeConn> inner_ = std::make_shared<FakeConn>(io_.get_executor());
};

TEST_F(HttpHeaderTest, ClientSendsTheRequestHeaderThenTheDataAsASecondWrite) {
  HttpAuthenticator auth(ExampleConfig());
  auto conn = auth.Client(inner_);
  auto r = RunSync(conn->Write(Bytes("data")));
  ASSERT_FALSE(r.err) << r.err.String();
  // Four is the length of "data" alone; the header bytes must not show in the caller's count.
  EXPECT_EQ(r.n, 4u);
  RunSync(conn->Write(Bytes("more")));
  // Three writes: the header, "data" and "more". A fourth would mean that the header was sent
  // again.
  ASSERT_EQ(inner_->writes.size(), 3u);
  auto lines = Lines(inner_->writes[0]);
  ASSERT_EQ(lines.size(), 2u) << inner_->writes[0];
  EXPECT_TRUE(lines[0] == "GET / HTTP/1.1" || lines[0] == "GET /index.html HTTP/1.1") << lines[0];
  EXPECT_TRUE(lines[1] == "Host: www.example.com" || lines[1] == "Host: www.example.org")
      << lines[1];
  EXPECT_TRUE(inner_->writes[0].ends_with("\r\n\r\n"));  // no Host or Date added on its own
  EXPECT_EQ(inner_->writes[1], "data");
  EXPECT_EQ(inner_->writes[2], "more");
}

TEST_F(HttpHeaderTest, ServerResponseGainsADateLineUnlessOneIsConfigured) {
  Config c = ExampleConfig();
  HttpAuthenticator plain(c);
  // String only looks at the prepared header and sends nothing, so no connection is needed.
  std::string text = plain.GetServerWriter().String();
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
  ASSERT_TRUE(lines[1].starts_with("Date: ")) << lines[1];
  EXPECT_TRUE(LooksLikeHttpDate(lines[1].substr(6))) << lines[1];

  auto* date = c.mutable_response()->add_header();
  // The lower-case name checks that the search ignores letter case. If it did not, a second,
  // generated date would follow this one.
  date->set_name("date");
  date->add_value("Thu, 01 Jan 1970 00:00:00 GMT");
  HttpAuthenticator dated(c);
  EXPECT_EQ(dated.GetServerWriter().String(),
            "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n");
}

// A present sub-message is used as it stands, even with empty text; an absent one takes defaults.
TEST_F(HttpHeaderTest, DefaultsOnlyForAbsentParts) {
  RequestConfig req;
  // The two spaces stand around the empty URI, since none is configured.
  EXPECT_EQ(BuildRequest(req).String(), "GET  HTTP/1.1\r\n\r\n");
  req.mutable_method()->set_value("");
  req.mutable_version()->set_value("2");
  req.add_uri("/x");
  // The method is present but empty, so the line starts with the space that follows it instead of
  // falling back to GET.
  EXPECT_EQ(BuildRequest(req).String(), " /x HTTP/2\r\n\r\n");
  ResponseConfig resp;
  resp.mutable_status();
  auto* d = resp.add_header();
  d->set_name("DATE");
  // The status is present with an empty code and reason, which leaves both separating spaces. The
  // DATE header has no value, yet it still keeps a generated date out.
  EXPECT_EQ(BuildResponse(resp).String(), "HTTP/1.1  \r\nDATE: \r\n\r\n");
}

TEST_F(HttpHeaderTest, ReadStripsThePeerHeaderAndServesWhatFollows) {
  HttpAuthenticator auth(ExampleConfig());
  auto conn = auth.Server(inner_);
  inner_->script.Add("POST /x HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(100, 'z'));
  inner_->script.Add("tail");
  std::string got;
  // Smaller than the 100 bytes behind the header, so the rest is served in pieces of 30, 30, 30
  // and 10.
  uint8_t small[30];
  while (got.size() < 100) {
    auto r = RunSync(conn->Read(small));
    ASSERT_FALSE(r.err) << r.err.String();
    got.append(reinterpret_cast<char*>(small), r.n);
  }
  EXPECT_EQ(got, std::string(100, 'z'));
  EXPECT_EQ(inner_->script.reads(), 1);  // the rest of the first segment came from the buffer
  // The buffer is used up by now, so this call has to reach the inner connection. It also shows
  // that the header is not looked for a second time.
  auto mb = RunSync(conn->ReadMultiBuffer());
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->String(), "tail");
}

TEST_F(HttpHeaderTest, EmptyLineSplitAcrossReads) {
  // The first read ends one byte short of the empty line. ReadHeader keeps "K\r\n\r", and the next
  // read's "\n" completes it.
  inner_->script.Add("HTTP/1.1 200 OK\r\n\r");
  inner_->script.Add("\n");
  inner_->script.Add("data");
  auto r = RunSync(ReadHeader(inner_->script));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_TRUE(r->IsNull());  // the header ended exactly at the end of what was read
  uint8_t dst[8];
  // Reading the script directly proves that ReadHeader took nothing beyond the header.
  auto d = RunSync(inner_->script.Read(dst));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), d.n), "data");
}

// The cases sit on both sides of the discard limit. Four bytes are always held back, so 8196 bytes
// count as 8192 and fail, while 8195 count as 8191 and lead to one more read, which meets the end
// of the script.
TEST_F(HttpHeaderTest, HeaderTooLong) {
  struct Case {
    const char* name;
    size_t header_bytes;
    bool empty_line;
    const char* want;  // the error text, or "" for success
  } cases[] = {
      {"8196 bytes fail as soon as they are in", 8196, false, "Header too long."},
      {"8195 bytes wait for more", 8195, false, "EOF"},
      {"8000 bytes and an empty line succeed", 8000, true, ""},
  };
  for (const auto& c : cases) {
    ScriptedReader s;
    std::string text(c.header_bytes, 'h');
    // In reads of 1000 bytes, the way a socket may hand them over.
    for (size_t at = 0; at < text.size(); at += 1000) s.Add(text.substr(at, 1000));
    // The empty line arrives in a read of its own, behind the four kept 'h' bytes. The match is
    // then at offset 4, and skipping 8 bytes leaves "body".
    if (c.empty_line) s.Add("\r\n\r\nbody");
    auto r = RunSync(ReadHeader(s));
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().String();
      EXPECT_EQ(r->String(), "body") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the end is compared, so text put in front of the message does not matter.
      EXPECT_TRUE(r.error().String().ends_with(c.want)) << c.name << ": " << r.error().String();
    }
  }
}

TEST_F(HttpHeaderTest, ServerClosedBeforeWritingSendsTheCannedErrorResponse) {
  HttpAuthenticator auth(ExampleConfig());
  auto conn = auth.Server(inner_);
  // Close reports success before anything is sent; the write happens only once the io_context
  // runs.
  EXPECT_FALSE(conn->Close());
  io_.run();  // the response is written by a task of its own, then the inner connection closes
  ASSERT_EQ(inner_->writes.size(), 1u);
  auto lines = Lines(inner_->writes[0]);
  // The status line, the three canned headers and the generated Date.
  ASSERT_EQ(lines.size(), 5u) << inner_->writes[0];
  EXPECT_EQ(lines[0], "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(lines[1], "Connection: close");
  EXPECT_EQ(lines[2], "Cache-Control: private");
  EXPECT_EQ(lines[3], "Content-Length: 0");
  EXPECT_TRUE(lines[4].starts_with("Date: ") && LooksLikeHttpDate(lines[4].substr(6)));
  EXPECT_TRUE(inner_->writes[0].ends_with("\r\n\r\n"));
  EXPECT_TRUE(inner_->closed);
  // Any value other than the default shows that the response was given a limited time.
  EXPECT_NE(inner_->write_deadline, TimePoint{});

  // A client closed before writing sends nothing; a server that wrote sends no error response.
  for (bool server : {false, true}) {
    auto inner = std::make_shared<FakeConn>(io_.get_executor());
    auto c = server ? auth.Server(inner) : auth.Client(inner);
    if (server) RunSync(c->Write(Bytes("x")));
    // Zero for the client; two for the server, whose response header and "x" have already gone
    // out.
    const size_t before = inner->writes.size();
    c->Close();
    // The earlier run() ended for lack of work, and an io_context has to be restarted before it
    // can run again.
    io_.restart();
    io_.run();
    EXPECT_EQ(inner->writes.size(), before) << server;
    EXPECT_TRUE(inner->closed);
  }
}

TEST_F(HttpHeaderTest, NeitherRequestNorResponseLeavesTheConnectionAlone) {
  HttpAuthenticator auth{Config()};
  // Compares the pointers: the very same connection comes back, not a wrapper that passes calls
  // through.
  EXPECT_EQ(auth.Client(inner_), inner_);
  EXPECT_EQ(auth.Server(inner_), inner_);
}

// A header that does not fit one buffer is refused whole: cutting it would lose the empty line,
// and the peer would take the data behind it for header text.
TEST_F(HttpHeaderTest, OversizedHeaderIsAnErrorNotACutHeader) {
  Config c = ExampleConfig();
  auto* big = c.mutable_request()->add_header();
  big->set_name("Cookie");
  // This value alone is longer than the 2048-byte limit, whatever URI and Host are picked.
  big->add_value(std::string(2100, 'c'));
  HttpAuthenticator auth(c);
  auto conn = auth.Client(inner_);
  auto r = RunSync(conn->Write(Bytes("secret payload")));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.String().find("HTTP header too long"), std::string::npos) << r.err.String();
  // The payload must be held back too, as the header error ends the write before the inner
  // connection is reached.
  EXPECT_TRUE(inner_->writes.empty());

  // Exactly 2048 bytes still go out whole.
  RequestConfig exact;
  exact.add_uri("/");
  auto* h = exact.add_header();
  h->set_name("X");
  // The fixed part is 16 + 5 + 2 = 23 bytes, so the value gets 2025 and the total lands exactly on
  // the limit.
  const size_t fixed = std::string("GET / HTTP/1.1\r\nX: \r\n\r\n").size();
  h->add_value(std::string(2048 - fixed, 'x'));
  HeaderWriter w = BuildRequest(exact);
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.String().size(), 2048u);
}

TEST_F(HttpHeaderTest, BuiltThroughTheRegistry) {
  auto auth = CreateConnectionAuthenticator(ExampleConfig());
  ASSERT_TRUE(auth) << auth.error().String();
  // The registry path returns the base type, so the cast confirms that Config is tied to this
  // authenticator.
  EXPECT_NE(std::dynamic_pointer_cast<HttpAuthenticator>(*auth), nullptr);
}

}  // namespace
}  // namespace norrix::transport::internet::headers::http
