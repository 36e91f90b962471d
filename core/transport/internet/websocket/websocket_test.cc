/*
 * Exercises the WebSocket transport from three sides. Some tests dial a real listener with the
 * transport's own client, some speak the wire format by hand over a blocking socket against one
 * real end, and the last ones run a WsConnection over an in-memory connection. Frames are built
 * and taken apart by helpers here, independent of the code under test, so both ends cannot share
 * the same mistake. Blocking test code reaches the coroutines through RunOnPool, which hands back
 * their result, while the in-memory tests drive an io_context of their own.
 */
#include "core/transport/internet/websocket/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>

#include "core/common/buf/copy.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/testing.h"
#include "core/transport/internet/websocket/internal.h"

namespace norrix::transport::internet::websocket {
namespace {

using asio::ip::tcp;
using testing::RunOnPool;
using testing::ScopedCapture;
using testing::SendAcross;

Config WithPath(std::string path) {
  Config c;
  c.set_path(std::move(path));
  return c;
}

// TLS settings of a server for "example.test" (its certificate is trusted by every client of the
// process once configured) and of a client that checks that name.
const tls::Config& ServerTls() { return tls::testing::SelfSignedServer("example.test"); }
tls::Config ClientTls() {
  tls::Config c;
  c.set_server_name("example.test");
  return c;
}

struct Server : testing::ListeningServer {
  explicit Server(const Config& config, const tls::Config* security = nullptr)
      : ListeningServer(testing::TestStreamSettings("websocket", config, security)) {
    // EXPECT records the failure but lets the constructor finish, so a test that needs the
    // listener itself still has to check it for null.
    EXPECT_FALSE(error) << error.String();
  }
};

// Gives the whole Result, not just the connection, because several tests want the dial to fail and
// compare its error text. The lambda copies dest and settings, so it refers to nothing in this
// frame.
Result<ConnectionPtr> DialNow(net::Destination dest, const Config& config,
                              const tls::Config* security = nullptr) {
  auto settings = testing::TestStreamSettings("websocket", config, security);
  return RunOnPool<Result<ConnectionPtr>>(
      [=] { return internet::Dial(session::Context(), dest, settings); });
}

TEST(WebSocketTest, PathsAndURLs) {
  EXPECT_EQ(GetNormalizedPath(WithPath("")), "/");
  EXPECT_EQ(GetNormalizedPath(WithPath("ws")), "/ws");
  EXPECT_EQ(GetNormalizedPath(WithPath("/a/b")), "/a/b");
  struct Case {
    net::Destination dest;
    bool tls;
    std::string url;
  } cases[] = {
      {net::TCPDestination(net::DomainAddress("example.test"), net::Port(80)), false,
       "ws://example.test/p"},
      {net::TCPDestination(net::DomainAddress("example.test"), net::Port(443)), true,
       "wss://example.test/p"},
      {net::TCPDestination(net::DomainAddress("example.test"), net::Port(443)), false,
       "ws://example.test:443/p"},
      {net::TCPDestination(net::LocalHostIPv6(), net::Port(8080)), true, "wss://[::1]:8080/p"},
      {net::TCPDestination(net::LocalHostIPv6(), net::Port(80)), false, "ws://[::1]/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(DialURL(c.dest, c.tls, WithPath("p")), c.url);
}

// The span only views the string, so the string has to outlive every use of it. A temporary is
// enough for a plain call, but writes that run as coroutines are given named strings.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WebSocketTest, RequestHeads) {
  const std::string upgrade =
      "GET /ws%20x?q=1 HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n";
  // Three bytes of a frame follow the head. The parser has to stop at the empty line, so consumed
  // equals upgrade.size() and the caller can still find the frame behind it.
  ParsedHead full = ParseRequestHead(B(upgrade + "\x82\x01z"));
  ASSERT_TRUE(full.head);
  EXPECT_EQ(full.head->path, "/ws x");
  EXPECT_EQ(full.head->target, "/ws%20x?q=1");
  EXPECT_EQ(full.head->consumed, upgrade.size());
  EXPECT_EQ(full.head->Get("x-forwarded-for"), "192.0.2.7");
  ParsedHead absolute = ParseRequestHead(B("GET http://h:1/p/q HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(absolute.head);
  EXPECT_EQ(absolute.head->path, "/p/q");

  // The first row just lacks its empty line, so it is no error and more bytes may complete it. The
  // last two rows differ in whether the oversized head ever ends: both give 431, so a client that
  // never sends the empty line cannot make the head grow without bound.
  struct Case {
    std::string bytes;
    int status;  // 0: incomplete
  } cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET /ws HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"GET /ws%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /ws%2 HTTP/1.1\r\n\r\n", 400},
      {"POST /ws HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"GET /ws HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n", 431},
      {"GET /ws HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), 431},
  };
  for (const Case& c : cases) {
    ParsedHead p = ParseRequestHead(B(c.bytes));
    EXPECT_FALSE(p.head) << c.bytes.substr(0, 40);
    EXPECT_EQ(p.status, c.status) << c.bytes.substr(0, 40);
    // An error accompanies exactly the nonzero statuses. An incomplete head has neither a head nor
    // an error, which is how a caller knows to read on.
    EXPECT_EQ(static_cast<bool>(p.error), c.status != 0) << c.bytes.substr(0, 40);
  }
}

TEST(WebSocketTest, DialAndListenPlainAndTls) {
  tls::Config client_tls = ClientTls();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    Config config = WithPath("ws");
    Server server(config, secure ? &ServerTls() : nullptr);
    ASSERT_NE(server.listener, nullptr);
    auto conn = DialNow(server.Dest(), config, secure ? &client_tls : nullptr);
    ASSERT_TRUE(conn) << conn.error().String();
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(SendAcross(**conn, *peer, "hello"), "hello");
    // 100000 bytes do not fit a 16-bit frame length, so the data needs either the 64-bit form or
    // several messages. The repeating alphabet makes chunks that are swapped or shifted visible in
    // the comparison.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(SendAcross(*peer, **conn, big), big);
    EXPECT_EQ(peer->RemoteAddr().address, net::LocalHostIP());
    // The client's own port on the server side shows that the address comes from the real TCP
    // connection.
    EXPECT_EQ(peer->RemoteAddr().port, (*conn)->LocalAddr().port);

    // Closing one end is the end of the other's stream.
    (*conn)->Close();
    // The lambda holds its own reference to the peer, so the connection lives as long as the read
    // needs it.
    auto end = RunOnPool<Result<buf::MultiBuffer>>([p = peer] { return p->ReadMultiBuffer(); });
    ASSERT_FALSE(end);
    EXPECT_TRUE(buf::IsEndOfStream(end.error())) << end.error().String();
  }
}

TEST(WebSocketTest, ForwardedForNamesTheClientWhenItIsAnIP) {
  struct Case {
    std::string value;
    net::Address want;
  } cases[] = {
      {"203.0.113.9, 10.0.0.1", net::ParseAddress("203.0.113.9")},
      {"2001:db8::5", net::ParseAddress("2001:db8::5")},
      {"client.example, 203.0.113.9", net::LocalHostIP()},
  };
  for (const Case& c : cases) {
    Config config;
    auto* h = config.add_header();
    h->set_key("X-Forwarded-For");
    h->set_value(c.value);
    Server server(config);
    auto conn = DialNow(server.Dest(), config);
    ASSERT_TRUE(conn) << conn.error().String();
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->RemoteAddr().address, c.want) << c.value;
    EXPECT_EQ(peer->RemoteAddr().port, (*conn)->LocalAddr().port);
  }
}

TEST(WebSocketTest, WrongPathIsNotFound) {
  ScopedCapture capture;
  Server server(WithPath("/ws"));
  // "/ws/" is refused by a server for "/ws", so the match is exact and a trailing slash is not
  // trimmed.
  for (std::string path : {"/ws/", "/other"}) {
    auto conn = DialNow(server.Dest(), WithPath(path));
    ASSERT_FALSE(conn);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // What follows the last "> " is left open on purpose of the comparison.
    EXPECT_EQ(conn.error().String().rfind(
                  "norrix/core/transport/internet/websocket: failed to dial WebSocket > "
                  "norrix/core/transport/internet/websocket: failed to dial to (ws://" +
                      server.Dest().NetAddr() + path + "): Not Found > ",
                  0),
              0u)
        << conn.error().String();
  }
  // The dials have already failed by now, so a very short wait is enough to see that neither of
  // them was handed over as an accepted connection.
  EXPECT_EQ(server.accepted.Next(std::chrono::milliseconds(1)), nullptr);
  // The listener keeps serving.
  EXPECT_TRUE(DialNow(server.Dest(), WithPath("ws")));
}

// A client speaking the wire protocol by hand over a blocking socket.
struct RawClient {
  explicit RawClient(uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void Send(const std::string& s) { asio::write(socket, asio::buffer(s)); }
  // The response head (up to the empty line).
  std::string Head() {
    // read_until may take in more than the head, since frames can arrive in the same segment. Only
    // the head is consumed; the surplus stays in rest, where Frame and Ended look first.
    size_t n = asio::read_until(socket, rest, "\r\n\r\n");
    std::string all(asio::buffers_begin(rest.data()), asio::buffers_end(rest.data()));
    rest.consume(n);
    return all.substr(0, n);
  }
  // One frame from the server: opcode and payload.
  std::pair<int, std::string> Frame() {
    // The low seven bits of the second byte are the length itself up to 125. The value 126
    // announces two more length bytes and 127 eight, high byte first: 4464 arrives as 126, 0x11,
    // 0x70, while 65536 needs the eight-byte form. The FIN and mask bits are not looked at.
    uint8_t h[2];
    ReadExact(h, 2);
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t e[2];
      ReadExact(e, 2);
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      uint8_t e[8];
      ReadExact(e, 8);
      len = 0;
      for (uint8_t b : e) len = (len << 8) | b;
    }
    std::string payload(len, '\0');
    ReadExact(reinterpret_cast<uint8_t*>(payload.data()), len);
    return {h[0] & 0x0f, payload};
  }
  // Takes what Head left over before touching the socket; reading the socket first would put the
  // bytes out of order. It blocks until n bytes are there, and asio::read throws if the connection
  // ends earlier.
  void ReadExact(uint8_t* p, size_t n) {
    size_t from_rest = std::min(n, rest.size());
    asio::buffer_copy(asio::buffer(p, from_rest), rest.data());
    rest.consume(from_rest);
    if (n > from_rest) asio::read(socket, asio::buffer(p + from_rest, n - from_rest));
  }
  // Whether the server ended the connection (true) or sent something (false).
  bool Ended() {
    // Any error counts as the end, a reset as well as an orderly shutdown. Leftover bytes in rest
    // mean that the server did send something, so they give false without a read. Otherwise the
    // call blocks until a byte or the end arrives.
    boost::system::error_code ec;
    uint8_t b;
    if (rest.size() > 0) return false;
    socket.read_some(asio::buffer(&b, 1), ec);
    return static_cast<bool>(ec);
  }

  // Declared before the socket because the socket is built on it: members are constructed in this
  // order and destroyed in reverse.
  asio::io_context io;
  tcp::socket socket;
  asio::streambuf rest;
};

// A masked client frame.
std::string ClientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string f;
  // The opcode is merged in unchecked, so a caller can smuggle in other header bits: 0x40 | 2
  // gives the first byte 0xC2, a binary message with a reserved bit set.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // Holds for payloads up to 125 bytes. 126 and 127 would announce a longer length field, and from
  // 128 on the size would run into the mask bit.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  // XOR with the same key undoes itself, so the receiver applies this very step to get the payload
  // back.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

// An unmasked frame with the given first byte (a server's frame, or a client's fault).
std::string PlainFrame(uint8_t first, const std::string& payload) {
  // The second byte has no mask bit, and as in ClientFrame the payload must stay below 126 bytes.
  // A first byte of 0x82 is a complete binary message: FIN plus opcode 2.
  return std::string(1, static_cast<char>(first)) + static_cast<char>(payload.size()) + payload;
}

// The key is fixed, so the expected Sec-WebSocket-Accept is a constant too. The request ends with
// its empty line, so frames can be appended directly. Servers used with it must be configured for
// the path "ws".
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(WebSocketTest, MessagesAreOneByteStream) {
  Server server(WithPath("ws"));
  RawClient raw(server.Dest().port.Value());
  // Frames right behind the request: text and binary messages, one of them in two fragments,
  // and an empty one, all read as one stream.
  raw.Send(kUpgrade + ClientFrame(1, "he") + ClientFrame(2, "l", false) + ClientFrame(0, "l") +
           ClientFrame(2, "") + ClientFrame(2, "o"));
  std::string head = raw.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  // Five bytes are "he" + "l" + "l" + "" + "o". If the empty message were taken for the end of the
  // stream, the read would stop at four.
  std::string got(5, '\0');
  // ReadFull goes on until the buffer is full, as a single read may stop at a message boundary.
  auto r = RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
    co_return co_await buf::ReadFull(*peer, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  });
  EXPECT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(got, "hello");

  // 70000 bytes written as a multi-buffer leave as messages of 65536 and 4464 bytes; a Write of
  // 5000 bytes as one message.
  std::string data(5000, 'd');
  Error err = RunOnPool<Error>([&]() -> Awaitable<Error> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::string(70000, 'm'));
    co_return co_await peer->WriteMultiBuffer(std::move(mb));
  });
  EXPECT_FALSE(err);
  // The two sizes also cover both extended length forms: 65536 is one more than 16 bits can hold
  // and takes the 64-bit form, 4464 the 16-bit one.
  for (size_t want : {65536u, 4464u}) {
    auto [op, payload] = raw.Frame();
    EXPECT_EQ(op, 2);
    EXPECT_EQ(payload.size(), want);
  }
  auto w = RunOnPool<buf::IoResult>([&] { return peer->Write(B(data)); });
  EXPECT_EQ(w.n, data.size());
  auto [op, payload] = raw.Frame();
  EXPECT_EQ(payload, data);

  // Close sends a close message and, with a peer that never answers, ends the connection after
  // a bounded time.
  auto start = std::chrono::steady_clock::now();
  // The raw client never sends a close message back, so the server has to give up waiting by
  // itself. Without such a limit Ended below would block for good.
  peer->Close();
  auto [close_op, reason] = raw.Frame();
  EXPECT_EQ(close_op, 8);
  // The length is given explicitly, and the two bytes are the status code with the high byte
  // first: 3 * 256 + 232 = 1000.
  EXPECT_EQ(reason, std::string("\x03\xe8", 2));  // 1000, normal closure
  EXPECT_TRUE(raw.Ended());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Reads n bytes of the stream from another task.
std::pair<std::string, Error> ReadBytes(Connection& c, size_t n) {
  std::string got(n, '\0');
  auto r = RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
    co_return co_await buf::ReadFull(c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  });
  got.resize(r.n);
  return {got, r.err};
}

TEST(WebSocketTest, PingsAreAnsweredAndThePeersCloseEndsTheStream) {
  Server server(WithPath("ws"));
  RawClient raw(server.Dest().port.Value());
  // Control frames are placed between the data messages to show that they leave no trace in the
  // stream: only "ok" and "!" remain, three bytes.
  raw.Send(kUpgrade + ClientFrame(9, "p1") + ClientFrame(2, "ok") + ClientFrame(10, "unasked") +
           ClientFrame(2, "!") + ClientFrame(8, "\x03\xe9"));
  raw.Head();
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  auto [got, err] = ReadBytes(*peer, 3);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(got, "ok!");
  auto end = RunOnPool<Result<buf::MultiBuffer>>([&] { return peer->ReadMultiBuffer(); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(buf::IsEndOfStream(end.error())) << end.error().String();
  // The ping got its pong, the close its echo (1001); nothing is sent after it.
  EXPECT_EQ(raw.Frame(), std::pair(10, std::string("p1")));
  // This being the very next frame after the pong also shows that the unasked pong (opcode 10) got
  // no answer.
  EXPECT_EQ(raw.Frame(), std::pair(8, std::string("\x03\xe9")));
  const std::string late = "late";
  // Once the close messages are exchanged, no data message may follow, so the write has to report
  // an error.
  auto w = RunOnPool<buf::IoResult>([&] { return peer->Write(B(late)); });
  EXPECT_TRUE(w.err);
}

TEST(WebSocketTest, ProtocolViolationsEndTheConnection) {
  Server server(WithPath("ws"));
  // Each row breaks one framing rule and is otherwise well formed, so the error can only come from
  // that rule.
  struct Case {
    std::string name;
    std::string frames;
  } cases[] = {
      {"unmasked client frame", PlainFrame(0x82, "abc")},
      {"reserved bit", ClientFrame(0x40 | 2, "abc")},
      {"continuation without a message", ClientFrame(0, "abc")},
      {"new message inside a fragmented one", ClientFrame(2, "a", false) + ClientFrame(2, "b")},
      {"fragmented ping", ClientFrame(9, "a", false)},
      {"unknown opcode", ClientFrame(3, "abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server.Dest().port.Value());
    // The frames leave together with a valid request. The handshake therefore succeeds and a peer
    // is accepted, and the fault shows up only when that peer is read.
    raw.Send(kUpgrade + c.frames);
    raw.Head();
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    auto r = RunOnPool<Result<buf::MultiBuffer>>([&]() -> Awaitable<Result<buf::MultiBuffer>> {
      // The payload before the fault may come first.
      for (;;) {
        // The loop ends only with an error. In the row with the fragment "a", for example, that
        // byte may be handed out before the second frame is seen.
        auto got = co_await peer->ReadMultiBuffer();
        if (!got) co_return got;
      }
    });
    ASSERT_FALSE(r);
    // A violation must not look like the normal end, or a reader would take a broken stream for a
    // complete one.
    EXPECT_FALSE(buf::IsEndOfStream(r.error()));
    EXPECT_NE(r.error().String().find("WebSocket protocol error: "), std::string::npos)
        << r.error().String();
    // Ended gives false for any byte received, so this also checks that the server sends nothing
    // after its 101 response, not even a close message.
    EXPECT_TRUE(raw.Ended());
  }
}

// The server side of a client's handshake, by hand: takes the dial and reads its request.
struct HandshakePeer {
  // Starts the client's dial and gives its upgrade request.
  std::string Start(const Config& config) {
    // The dial needs a thread of its own: DialNow blocks until the handshake is over, and the
    // handshake needs this thread to accept and answer. The acceptor has been listening since its
    // construction, so the dial can connect before accept is called.
    dialed = std::async(std::launch::async, [this, config] {
      return DialNow(
          net::TCPDestination(net::LocalHostIP(), net::Port(acc.local_endpoint().port())), config);
    });
    acc.accept(s);
    asio::streambuf b;
    size_t n = asio::read_until(s, b, "\r\n\r\n");
    return std::string(asio::buffers_begin(b.data()), asio::buffers_begin(b.data()) + n);
  }

  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket s{io};
  // Declared last and so destroyed first. The future of std::async waits in its destructor for the
  // task, which still uses acc.
  std::future<Result<ConnectionPtr>> dialed;
};

TEST(WebSocketTest, ClientKeepsFramesBehindTheResponseAndMasksItsOwn) {
  HandshakePeer server;
  std::string req = server.Start(WithPath("p"));
  tcp::socket& s = server.s;
  const std::string key_field = "Sec-WebSocket-Key: ";
  size_t at = req.find(key_field);
  ASSERT_NE(at, std::string::npos) << req;
  // The key is base64 of 16 bytes, which is always 24 characters.
  std::string key = req.substr(at + key_field.size(), 24);
  // RFC 6455 defines the answer as base64 of the SHA-1 of the key's text, not its decoded bytes,
  // followed by this fixed GUID.
  std::string digest = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(digest.data()), digest.size(), sha);
  // The 20 bytes of the digest become 28 characters, and EVP_EncodeBlock adds a terminating zero,
  // which lets the array be used as a C string below.
  char accept[64];
  EVP_EncodeBlock(reinterpret_cast<uint8_t*>(accept), sha, SHA_DIGEST_LENGTH);
  // The answer and the first frames leave in one write.
  asio::write(s, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                              std::string(accept) + "\r\n\r\n" + PlainFrame(0x82, "hel") +
                              PlainFrame(0x82, "lo")));
  // May only be called after the answer has been written: the dial is waiting for it, and get
  // waits for the dial.
  auto conn = server.dialed.get();
  ASSERT_TRUE(conn) << conn.error().String();
  // The frames came in with the response, so the client may already have read them during the
  // handshake. If it dropped what lay behind the head, this read would miss "hello".
  auto [got, err] = ReadBytes(**conn, 5);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(got, "hello");

  const std::string data(3000, 'c');
  auto w = RunOnPool<buf::IoResult>([&] { return (*conn)->Write(B(data)); });
  EXPECT_FALSE(w.err);
  // Two header bytes, two of extended length and four of masking key. 3000 is 0x0BB8, so h[2] and
  // h[3] are 0x0B and 0xB8, and the key is h[4] to h[7].
  uint8_t h[8];
  asio::read(s, asio::buffer(h, 8));
  EXPECT_EQ(h[0], 0x82);
  EXPECT_EQ(h[1], 0x80 | 126);
  EXPECT_EQ((h[2] << 8) | h[3], 3000);
  std::string payload(3000, '\0');
  asio::read(s, asio::buffer(payload));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(h[4 + i % 4]);
  EXPECT_EQ(payload, data);
}

TEST(WebSocketTest, BadHandshakesAreRefused) {
  ScopedCapture capture;
  Server server(WithPath("ws"));
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      // The right path without the upgrade headers: the library refuses it.
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426"},
      {"GET /wsx HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    // A new connection for each row, since a refused request is not followed by another one on the
    // same socket.
    RawClient raw(server.Dest().port.Value());
    raw.Send(c.request);
    std::string head = raw.Head();
    // Only the version and the status code are compared; the wording after the code is free.
    EXPECT_EQ(head.rfind(c.status, 0), 0u) << head;
  }
  EXPECT_TRUE(capture.log->WaitFor(
      "[Info] norrix/core/transport/internet/websocket: failed to convert to WebSocket "
      "connection > ",
      2));
  EXPECT_EQ(server.accepted.Next(std::chrono::milliseconds(1)), nullptr);
}

TEST(WebSocketTest, ClientSendsItsHeaders) {
  // The server answers 101 only after seeing the request; the test checks the request itself.
  Config config = WithPath("p");
  // The repeated X-A has to come out as two fields in the configured order, and the Host entry has
  // to replace the host taken from the address instead of being added to it.
  for (auto [k, v] : {std::pair{"X-A", "1"}, {"X-A", "2"}, {"Host", "cdn.example"}}) {
    auto* h = config.add_header();
    h->set_key(k);
    h->set_value(v);
  }
  HandshakePeer server;
  std::string req = server.Start(config);
  tcp::socket& s = server.s;
  EXPECT_EQ(req.rfind("GET /p HTTP/1.1\r\nHost: cdn.example\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("X-A: 1\r\nX-A: 2\r\n"), std::string::npos) << req;
  // Wrapped in a std::string because asio::buffer over the literal would also send its terminating
  // zero byte.
  asio::write(s, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")));
  auto conn = server.dialed.get();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().String().find("): Forbidden > "), std::string::npos)
      << conn.error().String();
}

// The connection under a WebSocket stream, with polled reads: the bytes arrive in the given
// pieces, one per wait (or per waiting read). A non-waiting write takes at most `take` bytes.
class PolledRaw final : public Connection, public buf::PollReader {
 public:
  PolledRaw(Executor ex, std::vector<std::string> pieces, size_t take = SIZE_MAX)
      : ex_(std::move(ex)), pieces_(std::move(pieces)), take_(take) {}
  // Reading into a span gives just the end of the stream; the pieces are reachable only through
  // the multi-buffer reads.
  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override {
    co_return buf::IoResult{0, buf::EndOfStream()};
  }
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Set first so that the poll below cannot come back empty: it gives the next piece or, after
    // the last one, the end.
    ready_ = true;
    co_return *TryReadMultiBuffer();
  }
  PollReader* Poller() override { return this; }
  // One wait pays for one piece. With the pieces "a" and "b" a poll gives nothing, after a wait
  // "a", then nothing again until the next wait. A consumer is thus forced to stop and resume
  // wherever the pieces were cut, even inside a frame header.
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override {
    if (!ready_) return std::nullopt;
    ready_ = false;
    if (next_ == pieces_.size()) return std::unexpected(buf::EndOfStream());
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, pieces_[next_++]);
    return mb;
  }
  Awaitable<Error> WaitReadable() override {
    ready_ = true;
    co_return Error();
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    written.append(src.begin(), src.end());
    co_return buf::IoResult{src.size(), {}};
  }
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    written += mb.String();
    co_return Error();
  }
  // The budget applies to each call. With take 5, a buffer "abcdefg" puts "abcde" into written and
  // keeps "fg" in mb. The empty result then means that the caller still owns the rest and must
  // send it before anything else.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override {
    size_t budget = take_;
    for (buf::Buffer& b : mb) {
      const size_t n = std::min<size_t>(budget, b.Bytes().size());
      written.append(b.Bytes().begin(), b.Bytes().begin() + static_cast<ptrdiff_t>(n));
      b.Advance(static_cast<int32_t>(n));
      budget -= n;
    }
    // Buffers that were advanced to their end still sit in mb, so they are released before success
    // is reported.
    if (!mb.IsEmpty()) return std::nullopt;
    buf::ReleaseMulti(mb);
    return Error();
  }
  Error Close() override { return {}; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  std::string written;

 private:
  Executor ex_;
  std::vector<std::string> pieces_;
  size_t take_;
  size_t next_ = 0;
  bool ready_ = false;
};

class StringWriter final : public buf::Writer {
 public:
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    got += mb.String();
    co_return Error();
  }
  std::string got;
};

// A masked client frame of any length.
std::string LongClientFrame(int opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | 126));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  const char mask[4] = {9, 8, 7, 6};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

// The messages of a client's (masked) frames: opcode and unmasked payload; their masking keys go
// to `keys` when given.
std::vector<std::pair<int, std::string>> ClientMessages(const std::string& wire,
                                                        std::vector<std::string>* keys = nullptr) {
  std::vector<std::pair<int, std::string>> out;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    // The cast matters because char may be signed: a length byte such as 0xE8 would otherwise turn
    // negative in the shifts and sums.
    const auto b = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
    const int op = b(at) & 0x0f;
    EXPECT_TRUE(b(at + 1) & 0x80) << "unmasked client frame";
    uint64_t len = b(at + 1) & 0x7f;
    at += 2;
    if (len == 126) {
      len = (uint64_t{b(at)} << 8) | b(at + 1);
      at += 2;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(at + i);
      at += 8;
    }
    const size_t key = at;
    if (keys != nullptr) keys->push_back(wire.substr(key, 4));
    at += 4;
    std::string payload = wire.substr(at, len);
    // The masking key starts over with every frame, so its index counts from the start of this
    // payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= wire[key + i % 4];
    at += len;
    out.emplace_back(op, std::move(payload));
  }
  // Position and size agree only if the bytes are whole frames: a stray byte at the end leaves at
  // short of the size, and a payload that was cut off takes it past.
  EXPECT_EQ(at, wire.size());
  return out;
}

TEST(WebSocketTest, PolledReadsGiveTheStreamOfWaitingReadsAtEveryCut) {
  const std::string big(300, 'x');
  const std::string wire = ClientFrame(2, "hello ") + ClientFrame(9, "p1") +
                           ClientFrame(1, "wor", false) + ClientFrame(0, "ld") +
                           LongClientFrame(2, big) + ClientFrame(8, "\x03\xe8");
  // The pong, then the close message echoed, from the server (unmasked).
  const std::string answers = std::string("\x8a\x02p1\x88\x02\x03\xe8", 8);
  std::vector<std::vector<std::string>> cuts;
  // The wire is 353 bytes long, so this gives 352 ways to cut it in two, through each header, key
  // and payload. The byte-by-byte version below makes it 353 inputs, each run once polled and once
  // waiting.
  for (size_t at = 1; at < wire.size(); ++at) cuts.push_back({wire.substr(0, at), wire.substr(at)});
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  cuts.push_back(bytes);
  for (const auto& pieces : cuts) {
    for (bool polled : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "first piece " << pieces[0].size() << " polled " << polled);
      asio::io_context ctx;
      auto raw = std::make_shared<PolledRaw>(ctx.get_executor(), pieces);
      auto conn =
          std::make_shared<WsConnection>(raw, WsConnection::Role::kServer, net::Destination{});
      // The connection offers polled reads itself, given that the one beneath it does.
      ASSERT_EQ(conn->Poller(), conn.get());
      StringWriter out;
      Error end;
      asio::co_spawn(
          ctx,
          [&]() -> Awaitable<void> {
            if (polled) {
              // Copy treats the end of the stream as success, so end stays without an error here,
              // while the loop below gets the end as its error. That is why the two modes are
              // checked differently.
              end = co_await buf::Copy(*conn, out);
              co_return;
            }
            for (;;) {
              Result<buf::MultiBuffer> r = co_await conn->ReadMultiBuffer();
              if (!r) {
                end = r.error();
                co_return;
              }
              out.got += r->String();
            }
          },
          asio::detached);
      ctx.run();
      EXPECT_EQ(out.got, "hello world" + big);
      if (!polled) EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      if (polled) EXPECT_FALSE(end) << end.String();
      // The control frames are answered the same way whatever the cut: one pong and one close,
      // neither lost nor repeated when a frame comes in pieces.
      EXPECT_EQ(raw->written, answers);
    }
  }
}

TEST(WebSocketTest, PartialNonWaitingWritesKeepFramedBytesInOrder) {
  struct Case {
    size_t take;
    bool whole;  // the first write is taken at once
  };
  // The 70000 bytes become 70022 with their two client headers of 14 and 8 bytes. A limit of 5
  // stops the first write almost at once, whereas 1 << 20 lets it through whole.
  for (const Case& c : {Case{5, false}, Case{1 << 20, true}}) {
    SCOPED_TRACE(c.take);
    asio::io_context ctx;
    auto raw = std::make_shared<PolledRaw>(ctx.get_executor(), std::vector<std::string>{}, c.take);
    auto conn =
        std::make_shared<WsConnection>(raw, WsConnection::Role::kClient, net::Destination{});
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          buf::MultiBuffer mb;
          buf::MergeBytes(mb, std::string(70000, 'a'));
          std::optional<Error> tried = conn->TryWriteMultiBuffer(mb);
          EXPECT_EQ(tried.has_value(), c.whole);
          if (tried) EXPECT_FALSE(*tried);
          // What is left to the waiting write: nothing framed twice.
          EXPECT_TRUE(mb.IsEmpty());
          // In the partial case mb is empty, yet the call still has work to do: it sends the
          // framed bytes the connection has kept. Returning early for empty input would lose them.
          Error err = co_await conn->WriteMultiBuffer(std::move(mb));
          EXPECT_FALSE(err);
          buf::MultiBuffer more;
          buf::MergeBytes(more, std::string(10, 'b'));
          // A close while framed bytes wait behind a partial write follows them.
          std::optional<Error> again = conn->TryWriteMultiBuffer(more);
          EXPECT_EQ(again.has_value(), c.whole);
          // In the partial case 5 of the 16 bytes of the "b" frame are out and 11 are waiting. A
          // close message written straight away would land in the middle of that frame and ruin
          // the framing.
          conn->Close();
        },
        asio::detached);
    // Limited in time because this peer never answers the close message, so the test does not
    // depend on the context running out of work by itself.
    ctx.run_for(std::chrono::milliseconds(200));
    // The same four messages are expected for both limits: how much the lower connection takes at
    // once must not show in the framing.
    const std::vector<std::pair<int, std::string>> want = {{2, std::string(65536, 'a')},
                                                           {2, std::string(4464, 'a')},
                                                           {2, std::string(10, 'b')},
                                                           {8, std::string("\x03\xe8", 2)}};
    std::vector<std::string> keys;
    EXPECT_EQ(ClientMessages(raw->written, &keys), want);
    // Every message has a key of its own.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  }
}

}  // namespace
}  // namespace norrix::transport::internet::websocket
