/*
 * Feeds whole and partial requests to the HTTP sniffer and compares each outcome as one text. A
 * table covers the method test and the rules for reading a host, and a second test reads the
 * returned record. The last test grows one request byte by byte to find where the answer changes.
 */
#include "core/common/protocol/http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/registry.h"

namespace norrix::protocol::http {
namespace {

using namespace std::string_view_literals;

// Passes the text's bytes on without copying them.
Result<SniffHeader> Sniff(std::string_view probe) {
  return SniffHTTP(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()));
}

// "no decision", the error text, or "ok:" and the host.
std::string Outcome(std::string_view probe) {
  Result<SniffHeader> r = Sniff(probe);
  if (r) return "ok:" + r->host;
  if (r.error() == common::NoDecisionError()) return "no decision";
  return r.error().String();
}

TEST(HTTPSniffTest, Table) {
  struct Case {
    // A view can hold a zero byte when its literal ends in sv. Without the suffix the
    // "\x16\x03\x01\x00" probe would stop at 3 bytes, too short for "post", and give no decision.
    std::string_view probe;
    std::string want;
  };
  // A mismatch is final only once the longest method could be compared: "xyzwvu" has 6 bytes and
  // stops at "options", while the 7 bytes of "xyzwvut" fail against all the methods. "Host :" is
  // not matched because the space stays in the name. The Host after the blank line belongs to the
  // body and is not read. An unusable later Host clears a good earlier one, so the "good.test"
  // case gives no decision.
  const std::vector<Case> cases = {
      // The method test.
      {"GE", "no decision"},
      {"PUT", "no decision"},  // "post" is tried before "put" and is longer
      {"put", "no decision"},
      {"xyz", "no decision"},
      {"xyzw", "no decision"},
      {"xyzwvu", "no decision"},
      {"xyzwvut", "not an HTTP method"},
      {"\x16\x03\x01\x00\xc4\x01\x00"sv, "not an HTTP method"},
      {"GET / HTTP/1.1\n", "no decision"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "no decision"},
      // Reading the Host header.
      {"GET / HTTP/1.1\r\nHost: WWW.Example.Test:8080\r\n\r\n", "ok:www.example.test"},
      {"get / HTTP/1.1\nhost: example.test\n\n", "ok:example.test"},
      {"CONNECT example.test:443 HTTP/1.1\r\nHOST:   example.test:443  \r\n\r\n",
       "ok:example.test"},
      {"GET / HTTP/1.1\r\nHost: first.test\r\nHost: second.test\r\n\r\n", "ok:second.test"},
      {"GET / HTTP/1.1\r\nHost : example.test\r\n\r\n", "no decision"},
      {"POST / HTTP/1.1\r\nX: 1\r\n\r\nHost: body.test\r\n", "no decision"},
      {"GET / HTTP/1.1\r\nNoColonLine\r\nHost: example.test\r\n", "ok:example.test"},
      // An IPv6 literal keeps its colons.
      {"GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n", "ok:2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "ok:::1"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "no decision"},
      {"GET / HTTP/1.1\r\nHost: [::1]junk\r\n\r\n", "no decision"},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n", "ok:192.0.2.1"},
      // Names with control characters are not hosts; the last Host line decides.
      {"GET / HTTP/1.1\r\nHost: exa\x01mple.test\r\n\r\n", "no decision"},
      {"GET / HTTP/1.1\r\nHost: exa\x7fmple.test\r\n\r\n", "no decision"},
      {"GET / HTTP/1.1\r\nHost: good.test\r\nHost: b\x1b[2Jad.test\r\n\r\n", "no decision"},
      // A Host line that has not fully arrived is not read.
      {"GET / HTTP/1.1\r\nHost: exam", "no decision"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.probe), c.want) << c.probe;
  }
}

TEST(HTTPSniffTest, ResultRecord) {
  Result<SniffHeader> r = Sniff("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n");
  // Stops the test before a failed result is dereferenced below.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Protocol(), "http1");
  EXPECT_EQ(r->Domain(), "example.test");
  EXPECT_EQ(r->version, 0);
}

TEST(HTTPSniffTest, RequestSplitAcrossReadsNeverGivesACutHost) {
  const std::string request =
      "GET /index.html HTTP/1.1\r\nUser-Agent: t\r\nHost: www.example.test:8080\r\n"
      "Accept: */*\r\n\r\n";
  // find gives the start of "8080\r\n", and its 6 bytes lead just past the newline. A prefix of
  // this length is the first to hold the complete Host line.
  size_t host_line_end = request.find("8080\r\n") + 6;
  // Runs from the empty probe to the whole request, so the answer must change exactly once and the
  // later Accept line must not alter it.
  for (size_t n = 0; n <= request.size(); ++n) {
    std::string prefix = request.substr(0, n);
    std::string want = n < host_line_end ? "no decision" : "ok:www.example.test";
    ASSERT_EQ(Outcome(prefix), want) << "prefix of " << n << " bytes";
  }
}

}  // namespace
}  // namespace norrix::protocol::http
