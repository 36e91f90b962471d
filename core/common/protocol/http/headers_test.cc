/*
 * Checks the header map through its public methods, then runs hop-by-hop removal and
 * X-Forwarded-For parsing over tables. Names and printed addresses are compared as lists, so their
 * order counts too. Table inputs go in through Add, so a repeated name becomes several values of
 * one field.
 */
#include "core/common/protocol/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norrix::protocol::http {
namespace {

std::vector<std::string> Names(const Header& h) {
  std::vector<std::string> out;
  for (const Header::Field& f : h.fields()) out.push_back(f.name);
  return out;
}

TEST(HTTPHeaderTest, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("content-TYPE", "text/plain");
  h.Add("Content-Type", "text/html");
  h.Add("x-forwarded-for", "192.0.2.1");
  // Three Adds leave two names, because both spellings of Content-Type share one field.
  EXPECT_EQ(Names(h), (std::vector<std::string>{"Content-Type", "X-Forwarded-For"}));
  EXPECT_EQ(h.Get("CONTENT-type"), "text/plain");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"text/plain", "text/html"}));
  h.Set("CONTENT-TYPE", "a");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"a"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(HTTPHeaderTest, RemoveHopByHopHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> want;
  };
  // "Te" is removed although the fixed list spells it "TE", since Del canonicalises both to "Te".
  // Keep-Alive is not in the fixed list: it stays in the first case and goes in the second, where
  // Connection names it. In the third case Accept stays because it is named by the second
  // Connection value, yet both values vanish with their field.
  const std::vector<Case> cases = {
      {"fixed names only",
       {{"Proxy-Connection", "keep-alive"},
        {"proxy-authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Te", "trailers"},
        {"Trailers", "X"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Host", "example.test"},
        {"Keep-Alive", "timeout=5"}},
       {"Host", "Keep-Alive"}},
      {"Connection names two more",
       {{"Connection", " keep-alive ,  X-Custom "},
        {"Keep-Alive", "timeout=5"},
        {"X-Custom", "1"},
        {"Accept", "*/*"}},
       {"Accept"}},
      {"only the first Connection value counts",
       {{"Connection", "close"}, {"Connection", "Accept"}, {"Accept", "*/*"}},
       {"Accept"}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [name, value] : c.in) h.Add(name, value);
    RemoveHopByHopHeaders(h);
    EXPECT_EQ(Names(h), c.want) << c.name;
  }
}

TEST(HTTPHeaderTest, ParseXForwardedFor) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;  // printed addresses
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{""}, {}},
      {{"192.0.2.1, 198.51.100.7"}, {"192.0.2.1", "198.51.100.7"}},
      {{"2001:db8::1,proxy.example.test ", "203.0.113.9"}, {"[2001:db8::1]", "proxy.example.test"}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const std::string& v : c.values) h.Add("x-forwarded-for", v);
    std::vector<std::string> got;
    for (const net::Address& a : ParseXForwardedFor(h)) got.push_back(a.String());
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.values);
  }
  Header h;
  h.Add("X-Forwarded-For", "192.0.2.1");
  std::vector<net::Address> addrs = ParseXForwardedFor(h);
  // Stops the test here on a wrong size, before addrs[0] is read.
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].Family(), net::AddressFamily::kIPv4);
}

}  // namespace
}  // namespace norrix::protocol::http
