#include "core/proxy/http/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/buffer.h"

namespace norrix::proxy::http {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HTTPProxyProtocolTest, ParseRequest) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // part of the error's text; empty for a request
    // For a request: method, host, forwarded target, URL, framing and length.
    std::string method, host, path_query, url;
    Framing framing = Framing::kNone;
    uint64_t length = 0;
  };
  const std::vector<Case> cases = {
      {"absolute URL", "GET http://example.test:8080/a/b?q=1#frag HTTP/1.1\r\nHost: other\r\n\r\n",
       "", "GET", "example.test:8080", "/a/b?q=1", "http://example.test:8080/a/b?q=1"},
      {"scheme in capitals, no path", "GET HTTPS://example.test HTTP/1.1\r\n\r\n", "", "GET",
       "example.test", "/", "https://example.test/"},
      {"user information is dropped", "GET http://u:secret@example.test/ HTTP/1.1\r\n\r\n", "",
       "GET", "example.test", "/", "http://example.test/"},
      {"origin form takes the Host field", "GET /index.html HTTP/1.1\r\nHost: h.test:81\r\n\r\n",
       "", "GET", "h.test:81", "/index.html", "/index.html"},
      {"CONNECT", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", "",
       "CONNECT", "example.test:443", "", "//example.test:443"},
      {"HTTP/1.0", "GET http://a.test/ HTTP/1.0\r\n\r\n", "", "GET", "a.test", "/",
       "http://a.test/"},
      {"body of known length", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 12\r\n\r\n", "",
       "POST", "a.test", "/", "http://a.test/", Framing::kLength, 12},
      {"empty body stated", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", "POST",
       "a.test", "/", "http://a.test/", Framing::kLength, 0},
      {"chunked body", "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       "POST", "a.test", "/", "http://a.test/", Framing::kChunked},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), "malformed request"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "malformed request: bad version"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", "malformed request: bad version"},
      {"space in a field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "malformed request"},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "malformed request"},
      {"control byte in a value",
       "GET / HTTP/1.1\r\nX: a\x01"
       "b\r\n\r\n",
       "malformed request"},
      {"length and coding together",
       "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed request"},
      {"coding and length together",
       "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "malformed request"},
      {"coding other than chunked",
       "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer coding: gzip"},
      {"two different lengths",
       "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "malformed request"},
      {"target without scheme", "GET example.test/ HTTP/1.1\r\n\r\n", "invalid request target"},
      {"too many fields", "GET / HTTP/1.1\r\n" + Fields(101) + "\r\n", "too many header fields"},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       "header too large"},
      {"start line too long", "GET /" + std::string(kMaxStartLine, 'a') + " HTTP/1.1\r\n\r\n",
       "start line too long"},
      {"start line too long, incomplete", "GET /" + std::string(kMaxStartLine + 1, 'a'),
       "start line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRequest(Bytes(c.bytes));
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().String().find(c.error), std::string::npos)
          << parsed.error().String();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().String();
    ASSERT_TRUE(parsed->has_value());
    const Request& r = (*parsed)->message;
    EXPECT_EQ((*parsed)->head_size, c.bytes.size());
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.Host(), c.host);
    EXPECT_EQ(r.path_query, c.path_query);
    EXPECT_EQ(r.URL(), c.url);
    EXPECT_EQ(r.framing, c.framing);
    EXPECT_EQ(r.length, c.length);
    // The framing fields are the proxy's to write, not forwarded as they came.
    EXPECT_FALSE(r.header.Has("Content-Length"));
    EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
  }
}

TEST(HTTPProxyProtocolTest, IncompleteRequestHeadWaitsForMore) {
  const std::string full = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\nNEXT";
  for (size_t n = 0; n < full.size() - 4; ++n) {
    auto parsed = ParseRequest(Bytes(std::string_view(full).substr(0, n)));
    ASSERT_TRUE(parsed.has_value()) << n << ": " << parsed.error().String();
    EXPECT_FALSE(parsed->has_value()) << n;
  }
  auto parsed = ParseRequest(Bytes(full));
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  EXPECT_EQ((*parsed)->head_size, full.size() - 4);  // what follows stays for the next request
}

TEST(HTTPProxyProtocolTest, FindHeadEndResumesWhereItStopped) {
  const std::string text = "GET / HTTP/1.1\r\n\r\n";
  // The empty line split over two arrivals is still found when the search resumes.
  EXPECT_FALSE(FindHeadEnd(Bytes(text.substr(0, 16)), 0).has_value());
  EXPECT_EQ(FindHeadEnd(Bytes(text), 16), text.size());
}

TEST(HTTPProxyProtocolTest, ParseResponse) {
  struct Case {
    std::string name;
    std::string method;
    std::string bytes;
    bool ok;
    unsigned status = 0;
    Framing framing = Framing::kNone;
    uint64_t length = 0;
    std::optional<uint64_t> content_length;
  };
  const std::vector<Case> cases = {
      {"known length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200,
       Framing::kLength, 5, 5},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200,
       Framing::kChunked},
      {"to the end", "GET", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", true, 200, Framing::kToEnd},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, Framing::kNone},
      {"not modified keeps its length", "GET",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", true, 304, Framing::kNone, 0, 10},
      {"answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200,
       Framing::kNone, 0, 99},
      {"interim", "POST", "HTTP/1.1 100 Continue\r\n\r\n", true, 100, Framing::kNone},
      {"empty", "GET", "\r\n\r\n", false},
      {"not HTTP", "GET", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"bad status", "GET", "HTTP/1.1 2000 OK\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseResponse(Bytes(c.bytes), c.method);
    ASSERT_EQ(parsed.has_value() && parsed->has_value(), c.ok);
    if (!c.ok) continue;
    const Response& r = (*parsed)->message;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.framing, c.framing);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.content_length, c.content_length);
  }
}

TEST(HTTPProxyProtocolTest, Heads) {
  Request r;
  r.method = "POST";
  r.path_query = "/p?q";
  r.url_host = "a.test:81";
  r.framing = Framing::kChunked;
  r.header.Add("Host", "ignored.test");
  r.header.Add("accept", "*/*");
  r.header.Add("Accept", "text/html");
  r.header.Set("Connection", "close");
  // No User-Agent was sent: none is added.
  EXPECT_EQ(RequestHead(r),
            "POST /p?q HTTP/1.1\r\nHost: a.test:81\r\nTransfer-Encoding: chunked\r\n"
            "Accept: */*\r\nAccept: text/html\r\nConnection: close\r\n\r\n");

  Response resp;
  resp.version = 10;
  resp.status = 404;
  resp.reason = "Not Found";
  resp.header.Add("Server", "x");
  resp.content_length = 3;
  resp.framing = Framing::kLength;
  EXPECT_EQ(ResponseHead(resp, false),
            "HTTP/1.0 404 Not Found\r\nServer: x\r\nContent-Length: 3\r\n\r\n");
  resp.content_length.reset();
  resp.framing = Framing::kToEnd;
  EXPECT_EQ(ResponseHead(resp, true),
            "HTTP/1.0 404 Not Found\r\nServer: x\r\nConnection: close\r\n\r\n");
}

TEST(HTTPProxyProtocolTest, FixedAnswers) {
  EXPECT_EQ(kConnectEstablished.size(), 39u);
  EXPECT_EQ(kAuthenticationRequired.size(), 87u);
}

// Decodes `input` handed over in pieces of `piece` bytes; the data, what was left behind the
// body, and the error.
struct Decoded {
  std::string data;
  std::string rest;
  std::string error;
  bool done = false;
};

Decoded Decode(const std::string& input, size_t piece) {
  ChunkedDecoder decoder;
  Decoded out;
  buf::MultiBuffer pending;
  size_t at = 0;
  for (; at < input.size() && !decoder.Done(); at += piece) {
    buf::MergeBytes(pending, std::string_view(input).substr(at, piece));
    buf::MultiBuffer data;
    Error err = decoder.Decode(pending, data);
    out.data += data.String();
    if (err) {
      out.error = err.String();
      return out;
    }
  }
  out.done = decoder.Done();
  out.rest = pending.String() + input.substr(std::min(at, input.size()));
  return out;
}

TEST(HTTPProxyProtocolTest, ChunkedDecoder) {
  struct Case {
    std::string name;
    std::string input;
    std::string data;
    std::string rest;
    std::string error;  // part of the error's text
    bool done = true;
  };
  const std::string big(5000, 'z');
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", ""},
      {"extensions and trailers", "3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nNEXT", "abc",
       "NEXT"},
      {"large chunk", "1388\r\n" + big + "\r\n0\r\n\r\n", big, ""},
      {"upper-case hex", "1F\r\n" + std::string(31, 'q') + "\r\n0\r\n\r\n", std::string(31, 'q'),
       ""},
      {"no size", "\r\n", "", "", "no chunk size"},
      {"bad size", "xyz\r\n", "", "", "no chunk size"},
      {"size too large", "1000000000000000\r\n", "", "", "chunk too large"},
      {"chunk longer than its size", "2\r\nabc\r\n", "ab", "", "chunk longer than its size"},
      {"bare LF after size", "3\nabc", "", "", "bad chunk size"},
      {"bare LF after data", "3\r\nabc\n", "abc", "", "chunk without CR LF"},
      {"control byte in extension", "3;\x01\r\n", "", "", "control byte"},
      {"endless extension", "3;" + std::string(5000, 'e'), "", "", "size line too long"},
      {"endless trailers", "0\r\n" + std::string(kMaxHeadBytes + 10, 't'), "", "",
       "trailer too large"},
      {"cut short", "5\r\nab", "ab", "", "", false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Decoded d = Decode(c.input, piece);
      EXPECT_EQ(d.data, c.data);
      if (!c.error.empty()) {
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
        continue;
      }
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.done, c.done);
      if (c.done) EXPECT_EQ(d.rest, c.rest);
    }
  }
}

TEST(HTTPProxyProtocolTest, EncodeChunk) {
  buf::MultiBuffer data;
  buf::MergeBytes(data, std::string(300, 'a'));
  buf::MultiBuffer out;
  EncodeChunk(std::move(data), out);
  EncodeChunk(buf::MultiBuffer(), out);  // nothing for no data
  EXPECT_EQ(out.String(), "12c\r\n" + std::string(300, 'a') + "\r\n");
}

TEST(HTTPProxyProtocolTest, ParseBasicAuth) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string value;
    std::optional<Pair> want;
  };
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6czNjcmV0", Pair{"alice", "s3cret"}},
      {"Basic Ym9iOnBhOnNz", Pair{"bob", "pa:ss"}},  // only the first ":" separates
      {"Basic OnB3", Pair{"", "pw"}},
      {"Basic YTo=", Pair{"a", ""}},
      {"basic YWxpY2U6czNjcmV0", std::nullopt},   // the scheme word's case counts
      {"Basic  YWxpY2U6czNjcmV0", std::nullopt},  // one space only
      {"Bearer abc", std::nullopt},
      {"Basic YWxpY2U", std::nullopt},           // no padding
      {"Basic YWxp=2U6", std::nullopt},          // padding inside
      {"Basic YWxpY2U*czNjcmV0", std::nullopt},  // outside the alphabet
      {"Basic YWxpY2U=", std::nullopt},          // no ":"
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseBasicAuth(c.value), c.want);
  }
}

TEST(HTTPProxyProtocolTest, ParseHost) {
  struct Case {
    std::string text;
    uint16_t default_port;
    std::string want;  // the destination's text; empty for an error
  };
  const std::vector<Case> cases = {
      {"example.test:8080", 80, "tcp:example.test:8080"},
      {"example.test", 443, "tcp:example.test:443"},
      {"example.test:", 80, "tcp:example.test:80"},
      {"127.0.0.1:65535", 80, "tcp:127.0.0.1:65535"},
      {"[::1]:8080", 80, "tcp:[::1]:8080"},
      {"[::1]", 80, "tcp:[::1]:80"},
      {"::1", 80, ""},                 // an IPv6 address needs brackets
      {"example.test:65979", 80, ""},  // out of range, never cut to 16 bits
      {"example.test:0", 80, ""},
      {"example.test:-1", 80, ""},
      {"example.test:+80", 80, ""},
      {"example.test:0x50", 80, ""},
      {"[::1", 80, ""},
      {"[::1]x", 80, ""},
      {"", 80, ""},
      {"bad host:80", 80, ""},
      {"a/b:80", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<net::Destination> dest = ParseHost(c.text, c.default_port);
    if (c.want.empty()) {
      EXPECT_FALSE(dest.has_value()) << dest->String();
    } else {
      ASSERT_TRUE(dest.has_value()) << dest.error().String();
      EXPECT_EQ(dest->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace norrix::proxy::http
