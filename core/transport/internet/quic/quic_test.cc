// The QUIC transport: the datagram layer (version rewriting, header, protection), verification
// rules, connection sharing, and what hostile datagrams cost.

#include "core/transport/internet/quic/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/crypto/aes.h"
#include "core/common/session/session.h"
#include "core/transport/internet/headers/tls/config.pb.h"
#include "core/transport/internet/quic/conn.h"
#include "core/transport/internet/quic/packet_conn.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/testing.h"

namespace norrix::transport::internet::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using ::norrix::core::common::protocol::SecurityType;
using testing::RunOnPool;
using testing::SendAcross;

// The highest byte goes first, so 0x51474F02 is appended as 51 47 4F 02. The shift is signed
// because the loop ends when it falls from 0 to -8.
void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A long-header packet: type (0 Initial, 1 0-RTT, 2 Handshake, 3 Retry), version, connection IDs,
// a token for Initial, a two-byte Length and `payload` bytes behind it.
Bytes Long(int type, uint32_t version, size_t payload, size_t token = 0, size_t dcid = 8) {
  // 0x80 marks a long header and the type sits in bits 4 and 5, so type 2 gives 0xE1. The version
  // follows at once, which is why the tests look for it at offset 1 from the start of a packet.
  Bytes b{static_cast<uint8_t>(0xC0 | type << 4 | 0x01)};
  PutBe32(b, version);
  b.push_back(static_cast<uint8_t>(dcid));
  for (size_t i = 0; i < dcid; ++i) b.push_back(static_cast<uint8_t>(0x10 + i));
  b.push_back(4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(0x20 + i));
  if (type == 3) {
    b.insert(b.end(), payload, 0xAB);  // Retry: token and tag to the end
    return b;
  }
  if (type == 0) {
    // One byte holds a QUIC variable-length integer only up to 63, so the token must stay shorter
    // than 64 bytes or the length would be read as a longer form.
    b.push_back(static_cast<uint8_t>(token));
    b.insert(b.end(), token, 0x77);
  }
  // The 0x40 prefix selects the two-byte integer form, which holds up to 16383. A payload of 300
  // (0x012C) is written as 41 2C.
  b.push_back(static_cast<uint8_t>(0x40 | payload >> 8));
  b.push_back(static_cast<uint8_t>(payload));
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

// The top bit of 0x43 is clear, which makes this a short header. It carries neither a version nor
// a length, so it can only stand last in a datagram. `n` must be at least 1, since the first byte
// is written regardless.
Bytes Short(size_t n) {
  Bytes b{0x43};
  for (size_t i = 1; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads four bytes, highest first, without a bounds check: `at + 3` must lie inside `b`. Widening
// to uint32_t before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
uint32_t Be32At(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(QuicDatagramTest, RewritesTheVersionOfEveryCoalescedLongHeader) {
  const Bytes initial = Long(0, kInnerVersion, 40, 3);
  const Bytes zero_rtt = Long(1, kInnerVersion, 30);
  const Bytes handshake = Long(2, kInnerVersion, 300);
  const Bytes retry = Long(3, kInnerVersion, 30);
  const Bytes short_packet = Short(60);
  struct Case {
    const char* name;
    Bytes datagram;
    // Offsets from the start of the datagram. An empty list in an accepted case means that the
    // rewrite must leave the datagram exactly as it was.
    bool ok;
    // Where the version fields are (checked when ok).
    std::vector<size_t> versions;
  };
  // `initial` is 65 bytes: 19 up to the end of the connection IDs, 4 for the token and its length,
  // 2 for Length and 40 of payload. A packet behind it therefore has its version at 66. Taking one
  // byte off the end leaves 39 bytes where Length promises 40, and keeping only 9 leaves 3 of the
  // 8 destination ID bytes.
  std::vector<Case> cases = {
      {"initial", initial, true, {1}},
      {"coalesced initial, handshake and short",
       Cat({initial, handshake, short_packet}),
       true,
       {1, 1 + initial.size()}},
      {"0-rtt then handshake", Cat({zero_rtt, handshake}), true, {1, 1 + zero_rtt.size()}},
      {"retry runs to the end", retry, true, {1}},
      {"short header alone", short_packet, true, {}},
      {"another version", Long(0, 0xFF00001D, 20), false, {}},
      {"version negotiation", Long(0, 0, 20), false, {}},
      {"second header names another version", Cat({initial, Long(2, 2, 10)}), false, {}},
      {"length past the end", Bytes(initial.begin(), initial.end() - 1), false, {}},
      {"cut inside the connection IDs", Bytes(initial.begin(), initial.begin() + 9), false, {}},
      {"connection ID longer than 20", Long(2, kInnerVersion, 10, 0, 21), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite works in place, so it gets a copy and the case keeps the original for the
    // comparisons below.
    Bytes d = c.datagram;
    ASSERT_EQ(RewriteVersions(d, kInnerVersion, kWireVersion), c.ok);
    // A refused datagram may already be partly changed, as when the first header is rewritten
    // before the second is found to name another version, so its bytes are not compared.
    if (!c.ok) continue;
    Bytes want = c.datagram;
    for (size_t at : c.versions) {
      EXPECT_EQ(Be32At(d, at), kWireVersion);
      // The version bytes just checked are copied into the expected datagram, so the full
      // comparison after the loop can fail only on some other byte.
      std::memcpy(&want[at], &d[at], 4);
    }
    // Nothing but the version fields changed: short headers and payloads are untouched.
    EXPECT_EQ(d, want);
    // And back.
    ASSERT_TRUE(RewriteVersions(d, kWireVersion, kInnerVersion));
    EXPECT_EQ(d, c.datagram);
  }
}

// The header is chosen by the full name of its settings message and its value is left empty, so it
// runs with default settings. With `dtls` false no header is configured at all.
Config Settings(SecurityType type, const std::string& key = "key", bool dtls = false) {
  Config c;
  c.set_key(key);
  c.mutable_security()->set_type(type);
  if (dtls) {
    c.mutable_header()->set_type(
        ::norrix::core::transport::internet::headers::tls::PacketConfig::descriptor()->full_name());
  }
  return c;
}

// A failure is recorded without ending the test, and the caller gets null.
std::unique_ptr<PacketCodec> Codec(const Config& c) {
  auto codec = PacketCodec::New(c);
  EXPECT_TRUE(codec) << codec.error().String();
  return codec ? std::move(*codec) : nullptr;
}

// Seals `packets` as the transport does and returns the datagram.
Bytes SealDatagram(PacketCodec& codec, const Bytes& packets) {
  // The packets go in at Prefix(), leaving room in front for header and nonce, and the rest of the
  // buffer leaves room for the tag. Prefix, packets and suffix together must fit in
  // kDatagramBuffer.
  Bytes buf(kDatagramBuffer);
  std::memcpy(buf.data() + codec.Prefix(), packets.data(), packets.size());
  auto n = codec.Seal(buf, packets.size());
  EXPECT_TRUE(n);
  // A failed Seal yields an empty datagram in addition to the recorded failure.
  buf.resize(n.value_or(0));
  return buf;
}

TEST(QuicDatagramTest, DtlsHeaderAndSealing) {
  // AUTO and CHACHA20_POLY1305 select the same cipher, so a sender set to one must be readable by
  // a receiver set to the other.
  auto sender = Codec(Settings(::norrix::core::common::protocol::AUTO, "key", true));
  auto receiver = Codec(Settings(::norrix::core::common::protocol::CHACHA20_POLY1305, "key", true));
  const Bytes packets = Cat({Long(0, kInnerVersion, 100), Short(50)});
  Bytes d = SealDatagram(*sender, packets);
  // The sum is 13 bytes of header, 12 of nonce, the packets and 16 of tag. Here the packets are
  // 122 + 50 = 172 bytes, which makes 213.
  ASSERT_EQ(d.size(), 13 + 12 + packets.size() + 16);
  EXPECT_EQ(d[0], 0x17);
  EXPECT_EQ(d[1], 0xFE);
  EXPECT_EQ(d[2], 0xFD);
  // Sealed: the version is not readable on the wire.
  Bytes copy = d;
  // Opening happens in place and the result points into `copy`, so `copy` must outlive it. `d`
  // stays sealed for the failing cases that follow.
  auto opened = receiver->Open(copy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), packets);
  // Too short for header, nonce and tag; a flipped tag bit; the wrong key: all dropped.
  Bytes short_datagram(d.begin(), d.begin() + 20);
  // 20 bytes are fewer than the 13 + 12 + 16 = 41 that header, nonce and tag need before any
  // packet byte.
  EXPECT_FALSE(receiver->Open(short_datagram));
  Bytes tampered = d;
  tampered.back() ^= 1;
  EXPECT_FALSE(receiver->Open(tampered));
  auto other_key = Codec(Settings(::norrix::core::common::protocol::AUTO, "other", true));
  copy = d;
  EXPECT_FALSE(other_key->Open(copy));
  // The next valid datagram is taken.
  Bytes again = SealDatagram(*sender, packets);
  EXPECT_TRUE(receiver->Open(again));
}

TEST(QuicDatagramTest, AesGcmKeyIsTheFirstHalfOfTheDigest) {
  auto codec = Codec(Settings(::norrix::core::common::protocol::AES128_GCM, "secret"));
  // A short header has no version field, so sealing changes nothing inside it and the plain cipher
  // below must give back exactly these bytes. A long header would come out naming kWireVersion.
  const Bytes packets = Short(80);
  Bytes d = SealDatagram(*codec, packets);
  ASSERT_EQ(d.size(), 12 + packets.size() + 16);
  auto digest = KeyDigest("secret");
  // SHA-256 gives 32 bytes while AES-128 takes 16, so the second half of the digest goes unused.
  // Building the cipher by hand here pins the derivation, which both peers must share.
  auto aead = crypto::NewAesGcm(std::span<const uint8_t>(digest).first(16));
  Bytes out(d.size());
  // The first 12 bytes are the nonce and the rest is ciphertext with its tag; the additional data
  // is empty. `out` starts as large as the datagram and is cut to the returned length afterwards.
  auto n = aead->Open(out, std::span<const uint8_t>(d).first(12),
                      std::span<const uint8_t>(d).subspan(12), {});
  ASSERT_TRUE(n);
  out.resize(*n);
  EXPECT_EQ(out, packets);
}

TEST(QuicDatagramTest, NoneWithoutHeaderSendsTheQuicPackets) {
  auto codec = Codec(Settings(::norrix::core::common::protocol::NONE));
  EXPECT_EQ(codec->Prefix(), 0u);
  const Bytes packets = Cat({Long(2, kInnerVersion, 20), Short(30)});
  Bytes d = SealDatagram(*codec, packets);
  // With no header and no protection nothing is added, so the datagram must equal the packets with
  // only their versions changed.
  Bytes want = packets;
  RewriteVersions(want, kInnerVersion, kWireVersion);
  EXPECT_EQ(d, want);
  EXPECT_EQ(Be32At(d, 1), kWireVersion);
  // A datagram of the wrong version is dropped on the way in.
  Bytes v1 = packets;
  EXPECT_FALSE(codec->Open(v1));
}

TEST(QuicDatagramTest, UnsupportedSecurityTypes) {
  for (int type : {0, 1, 99}) {
    SCOPED_TRACE(type);
    auto auth = GetAuth(Settings(static_cast<SecurityType>(type)));
    ASSERT_FALSE(auth);
    EXPECT_NE(auth.error().String().find("unsupported security type"), std::string::npos);
  }
  // Leaving the security message out is not the same as setting its type to 0: the first gives the
  // default cipher, the second is refused above. The cipher must also be non-null, because null is
  // what NONE gives.
  Config absent;
  auto auth = GetAuth(absent);
  ASSERT_TRUE(auth);
  EXPECT_NE(*auth, nullptr);
}

// ---- the transport ----

const tls::Config& ServerTls() { return tls::testing::SelfSignedServer("quic.test"); }
// Only the server name is set, so certificate verification stays on and checks against `name`.
tls::Config ClientTls(const std::string& name = "quic.test") {
  tls::Config c;
  c.set_server_name(name);
  return c;
}

// A listener on a free loopback port for the length of a scope. A null `security` leaves the
// listener without TLS settings, so it uses its own certificate.
struct Server {
  Server(const Config& config, const tls::Config* security) {
    task::DefaultLoops().Start();
    auto l = Listen(session::Context(), net::LocalHostIP(), net::Port(0),
                    testing::TestStreamSettings("quic", config, security), accepted.Handler());
    EXPECT_TRUE(l) << l.error().String();
    if (l) listener = *l;
  }
  ~Server() {
    if (listener) listener->Close();
  }
  // The address is a TCP destination because the transport carries streams, even though they
  // travel over UDP. The port is read from the listener, since it was bound with port 0.
  net::Destination Dest() const {
    return net::TCPDestination(net::LocalHostIP(), listener->Addr().port);
  }
  // Declared before the listener so that it is destroyed after it: the listener holds a handler
  // that delivers into this object.
  testing::Accepted accepted;
  ListenerPtr listener;
};

// Blocks the test thread until the dial on the pool has finished. The lambda copies destination
// and settings, so the coroutine does not depend on this frame.
Result<ConnectionPtr> DialNow(net::Destination dest, const Config& config,
                              const tls::Config* security) {
  auto settings = testing::TestStreamSettings("quic", config, security);
  return RunOnPool<Result<ConnectionPtr>>(
      [=] { return internet::Dial(session::Context(), dest, settings); });
}

// The sequence repeats only after 251 bytes, so data displaced by any distance that is not a
// multiple of 251 fails the comparison. Different seeds tell streams and directions apart.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// The stream's first bytes reach the server, which then hands it over.
ConnectionPtr Accept(Server& server, Connection& client) {
  // A server learns of a QUIC stream only when its first data arrives, so the write has to be
  // under way while this thread waits in Next(). It needs a thread of its own because RunOnPool
  // blocks.
  auto sent = std::async(std::launch::async, [&] {
    return RunOnPool<Error>([&]() -> Awaitable<Error> {
      co_return co_await buf::WriteAllBytes(client, testing::Bytes("hi"));
    });
  });
  ConnectionPtr peer = server.accepted.Next();
  // Waits for the writer, which uses `client` by reference; an empty Error means success.
  EXPECT_FALSE(sent.get());
  if (!peer) return nullptr;
  // The greeting is read off here so that later transfers on the stream compare only their own
  // bytes.
  std::string got(2, '\0');
  RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
    co_return co_await buf::ReadFull(*peer, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  });
  EXPECT_EQ(got, "hi");
  return peer;
}

TEST(QuicTransportTest, StreamsShareOneConnectionAndCarryBulkBothWays) {
  Config config = Settings(::norrix::core::common::protocol::AUTO, "k", true);
  Server server(config, &ServerTls());
  tls::Config client_tls = ClientTls();
  // The counters belong to the whole process and other tests raise them too, so only the
  // difference from this point is meaningful.
  const uint64_t before = GetStats().client_connections.load();
  std::vector<ConnectionPtr> clients, peers;
  for (int i = 0; i < 3; ++i) {
    auto conn = DialNow(server.Dest(), config, &client_tls);
    ASSERT_TRUE(conn) << conn.error().String();
    clients.push_back(*conn);
  }
  EXPECT_EQ(GetStats().client_connections.load() - before, 1u);
  // Streams are announced one at a time: each greeting is accepted before the next is written.
  // That is what pairs peers[i] with clients[i], since the order of dialling alone tells the
  // server nothing.
  for (int i = 0; i < 3; ++i) {
    ConnectionPtr peer = Accept(server, *clients[i]);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->RemoteAddr().address, net::LocalHostIP());
    peers.push_back(peer);
  }
  // More than the stream and connection windows, in both directions, on each stream.
  for (int i = 0; i < 3; ++i) {
    // The seeds are 0 to 2 upwards and 7 to 9 downwards, so bytes that strayed to another stream
    // or direction would not match.
    std::string up = Pattern(3 << 20, i), down = Pattern(3 << 20, i + 7);
    EXPECT_EQ(SendAcross(*clients[i], *peers[i], up), up);
    EXPECT_EQ(SendAcross(*peers[i], *clients[i], down), down);
  }
  // Closing a client stream ends the server's read after what was written; others go on.
  std::string last = Pattern(100000, 3);
  // The close follows the write directly, without waiting for the peer to read, so the 100000
  // bytes must still be delivered before the end of the stream.
  EXPECT_EQ(RunOnPool<Error>([&]() -> Awaitable<Error> {
              Error e = co_await buf::WriteAllBytes(*clients[0], testing::Bytes(last));
              clients[0]->Close();
              co_return e;
            }),
            Error());
  std::string got = RunOnPool<std::string>([&]() -> Awaitable<std::string> {
    std::string all;
    for (;;) {
      // The end of the stream arrives as a failed read, which ends the loop. The buffers of a
      // successful read are released once their bytes are copied.
      auto mb = co_await peers[0]->ReadMultiBuffer();
      if (!mb) break;
      for (auto& b : *mb) all += b.String();
      buf::ReleaseMulti(*mb);
    }
    co_return all;
  });
  EXPECT_EQ(got, last);
  EXPECT_EQ(SendAcross(*clients[1], *peers[1], "still there"), "still there");
  for (auto& c : clients) c->Close();
  for (auto& p : peers) p->Close();
}

TEST(QuicTransportTest, OtherSettingsNeverShareAConnection) {
  Config config = Settings(::norrix::core::common::protocol::AES128_GCM, "k2");
  Server server(config, &ServerTls());
  tls::Config first = ClientTls();
  tls::Config second = ClientTls();
  // The destination and transport settings are equal; this one extra protocol name is the whole
  // difference, and it must be enough to keep the connections apart.
  second.add_next_protocol("http/1.1");
  const uint64_t before = GetStats().client_connections.load();
  auto a = DialNow(server.Dest(), config, &first);
  auto b = DialNow(server.Dest(), config, &second);
  auto c = DialNow(server.Dest(), config, &first);
  ASSERT_TRUE(a && b && c);
  // `a` and `c` use equal settings and share one connection while `b` gets its own, so three dials
  // open two.
  EXPECT_EQ(GetStats().client_connections.load() - before, 2u);
  // The second handler's own settings carry its stream.
  ASSERT_NE(Accept(server, **b), nullptr);
  for (auto* conn : {&a, &b, &c}) (**conn)->Close();
}

// The dial succeeds or fails with the text given.
struct VerifyCase {
  const char* name;
  bool server_default;  // the listener has no TLS settings
  // nullopt dials without any TLS settings, which differs from an empty tls::Config.
  std::optional<tls::Config> client;
  const char* error;  // empty: the stream carries data
};

TEST(QuicTransportTest, TheServerIsVerifiedAsByAnyTlsClient) {
  Config config = Settings(::norrix::core::common::protocol::AUTO, "k3");
  tls::Config insecure;
  insecure.set_allow_insecure(true);
  // The fourth case uses the very name in the listener's own certificate, so its failure comes
  // from missing trust and not from a name mismatch. The fifth meets the same certificate and
  // passes only because verification is off.
  std::vector<VerifyCase> cases = {
      {"configured name", false, ClientTls(), ""},
      {"another name", false, ClientTls("other.test"), "certificate verify failed"},
      {"no TLS settings and an IP destination", false, std::nullopt,
       "no server name to verify the certificate against"},
      {"the listener's own certificate is not trusted", true,
       ClientTls(std::string(kPlaceholderName)), "certificate verify failed"},
      {"unless verification is waived", true, insecure, ""},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new listener for each case, closed at the end of the pass, because the certificate it
    // presents depends on the case.
    Server server(config, c.server_default ? nullptr : &ServerTls());
    const tls::Config* client = c.client ? &*c.client : nullptr;
    // Verification failures must surface from the dial itself, before any stream is handed out.
    auto conn = DialNow(server.Dest(), config, client);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(conn) << conn.error().String();
      ASSERT_NE(Accept(server, **conn), nullptr);
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().String().find(c.error), std::string::npos) << conn.error().String();
    }
  }
}

// Forwards the datagrams of one client to a server and back, keeping a copy of each.
class Relay {
 public:
  // The client talks to `front_` and the server sees `back_` as its peer. The thread starts last
  // because Loop() reads the sockets and `server_` without a lock.
  explicit Relay(uint16_t server_port) {
    front_ = Bound();
    back_ = Bound();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = Loopback(server_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    // The thread is joined before the sockets are closed, so it cannot poll a descriptor that is
    // gone or reused. The 20 ms poll timeout bounds the wait.
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can walk it while the thread goes on
  // recording.
  std::vector<Bytes> Captured() {
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }
  void Loop() {
    // Replies go to whoever last sent to `front_`, so one relay can serve only one client.
    sockaddr_in client{};
    // Larger than any UDP payload, so a datagram is never cut short in the record.
    uint8_t b[65536];
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n =
            ::recvfrom(fds[i].fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        {
          // Recording comes before forwarding, so a datagram that has reached its receiver is
          // already in the list. The lock covers only the append and is not held while sending.
          std::lock_guard lock(mu_);
          captured_.emplace_back(b, b + n);
        }
        if (i == 0) {
          client = from;
          ::sendto(back_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server_),
                   sizeof(server_));
        } else {
          ::sendto(front_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                   sizeof(client));
        }
      }
    }
  }

  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Bytes> captured_;
};

TEST(QuicTransportTest, EveryLongHeaderOnTheWireNamesTheSystemVersion) {
  // Neither header nor protection: the captured datagrams are the QUIC packets themselves.
  Config config = Settings(::norrix::core::common::protocol::NONE, "");
  Server server(config, &ServerTls());
  // Declared after the server, so it is stopped first when the test ends.
  Relay relay(server.listener->Addr().port.Value());
  tls::Config client_tls = ClientTls();
  auto conn = DialNow(net::TCPDestination(net::LocalHostIP(), net::Port(relay.port())), config,
                      &client_tls);
  ASSERT_TRUE(conn) << conn.error().String();
  ConnectionPtr peer = Accept(server, **conn);
  ASSERT_NE(peer, nullptr);
  std::string data = Pattern(200000, 1);
  EXPECT_EQ(SendAcross(**conn, *peer, data), data);
  (*conn)->Close();
  peer->Close();
  std::vector<Bytes> captured = relay.Captured();
  // kWireVersion as it lies on the wire, highest byte first.
  const uint8_t wire[4] = {0x51, 0x47, 0x4F, 0x02};
  size_t long_headers = 0, short_headers = 0, coalesced = 0;
  for (const Bytes& d : captured) {
    ASSERT_FALSE(d.empty());
    // A clear top bit means a short header, which has no version to check.
    if ((d[0] & 0x80) == 0) {
      ++short_headers;
      continue;
    }
    ++long_headers;
    EXPECT_EQ(Be32At(d, 1), kWireVersion);
    // The walk accepts only the system's version in every long header of the datagram.
    Bytes inner = d;
    EXPECT_TRUE(RewriteVersions(inner, kWireVersion, kInnerVersion));
    // The search starts at offset 5, just past the first packet's version in bytes 1 to 4, so a
    // match points to a second long header in the same datagram. A chance match in encrypted bytes
    // is about one in four billion per position.
    if (std::search(d.begin() + 5, d.end(), wire, wire + 4) != d.end()) ++coalesced;
  }
  EXPECT_GT(long_headers, 0u);
  EXPECT_GT(short_headers, 0u);
  // The server's first flight coalesces its Initial and Handshake packets.
  EXPECT_GT(coalesced, 0u);
}

TEST(QuicTransportTest, ListenRefusals) {
  task::DefaultLoops().Start();
  auto domain = Listen(session::Context(), net::ParseAddress("example.test"), net::Port(0),
                       testing::TestStreamSettings("quic", Config()), [](ConnectionPtr) {});
  ASSERT_FALSE(domain);
  EXPECT_NE(domain.error().String().find("domain address is not allows for listening quic"),
            std::string::npos);
  // A refused security type leaves the port free.
  asio::io_context io;
  // Binding to port 0 makes the system pick a free port. The probe is closed before Listen gets
  // the number, or Listen could fail on the bind instead of the security type.
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  auto legacy =
      Listen(session::Context(), net::LocalHostIP(), net::Port(port),
             testing::TestStreamSettings("quic", Settings(::norrix::core::common::protocol::LEGACY),
                                         &ServerTls()),
             [](ConnectionPtr) {});
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().String().find("unsupported security type"), std::string::npos);
  boost::system::error_code ec;
  asio::ip::udp::socket again(io);
  again.open(asio::ip::udp::v4());
  // This bind fails if the refused Listen still holds the port. The error-code form reports that
  // through the expectation below instead of throwing.
  again.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Sends datagrams to 127.0.0.1:port from one plain socket.
void SendRaw(uint16_t port, const std::vector<Bytes>& datagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One call per element keeps each element a separate datagram. Nothing paces the sends, so
  // callers limit how much they pass at once.
  for (const Bytes& d : datagrams) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ::close(fd);
}

// Polls for about five seconds (500 times 10 ms) plus the time `f` itself takes, with a last try
// after the final sleep. `f` may run up to 501 times, so it must be fit to repeat; some callers
// dial or listen in it.
bool WaitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(QuicTransportTest, ForgedAndTruncatedDatagramsAreDroppedAndCounted) {
  Config config = Settings(::norrix::core::common::protocol::AUTO, "k4", true);
  Server server(config, &ServerTls());
  std::vector<Bytes> junk;
  // Header, nonce and tag take 41 bytes, so 1, 20 and 24 are too short, 41 leaves no room for a
  // packet, 42 leaves one byte, and the rest are long enough but were never sealed.
  for (size_t n : {1, 20, 24, 41, 42, 100, 1200, 1500}) junk.push_back(Bytes(n, 0x5A));
  // Sealed under another key.
  auto other = Codec(Settings(::norrix::core::common::protocol::AUTO, "not k4", true));
  junk.push_back(SealDatagram(*other, Long(0, kInnerVersion, 1200)));
  const uint64_t before = GetStats().dropped_datagrams.load();
  SendRaw(server.listener->Addr().port.Value(), junk);
  // Nine datagrams were sent, and each must be counted. The comparison is >= because the counter
  // is shared by the whole process.
  EXPECT_TRUE(
      WaitUntil([&] { return GetStats().dropped_datagrams.load() - before >= junk.size(); }));
  // The listener still serves.
  tls::Config client_tls = ClientTls();
  auto conn = DialNow(server.Dest(), config, &client_tls);
  ASSERT_TRUE(conn) << conn.error().String();
  ASSERT_NE(Accept(server, **conn), nullptr);
  (*conn)->Close();
}

TEST(QuicTransportTest, AFloodOfInitialPacketsIsBounded) {
  // No protection, so forged first packets reach the QUIC library.
  Config config = Settings(::norrix::core::common::protocol::NONE, "");
  Server server(config, &ServerTls());
  const uint16_t port = server.listener->Addr().port.Value();
  // First packets that cannot be opened end their connections at once, each counted.
  const uint64_t dropped = GetStats().dropped_datagrams.load();
  std::vector<Bytes> forged;
  for (int i = 0; i < 400; ++i) {
    // Written with the wire version because these bytes skip the codec and go straight to the
    // socket; version 1 would be dropped before reaching the QUIC library.
    Bytes d = Long(0, kWireVersion, 1200);
    // The destination ID occupies bytes 6 to 13, so this changes its second and third bytes. Two
    // are needed for 400 distinct IDs: 300 gives 2C and 01, while one byte would repeat after 256.
    d[7] = static_cast<uint8_t>(i);  // a connection ID of its own
    d[8] = static_cast<uint8_t>(i >> 8);
    forged.push_back(std::move(d));
  }
  // In bursts the socket's receive buffer holds.
  for (size_t at = 0; at < forged.size(); at += 50) {
    // 400 is a multiple of 50, so the end of the last burst is exactly the end of the list. The
    // next burst waits until this one has been counted.
    SendRaw(port, std::vector<Bytes>(forged.begin() + at, forged.begin() + at + 50));
    EXPECT_TRUE(WaitUntil([&] { return GetStats().dropped_datagrams.load() - dropped >= at + 50; }))
        << GetStats().dropped_datagrams.load() - dropped;
  }
  // Real first packets of clients that never answer keep their handshakes open: beyond the
  // listener's bound, more are refused.
  const uint64_t refused = GetStats().refused_handshakes.load();
  auto insecure = std::make_shared<tls::TlsConfig>();
  insecure->insecure_skip_verify = true;
  insecure->next_protos = {"http/1.1"};
  std::vector<std::shared_ptr<QuicConn>> silent;
  for (int i = 0; i < 200; ++i) {
    asio::ip::udp::socket socket(task::DefaultLoops().Next());
    socket.open(asio::ip::udp::v4());
    socket.bind(UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = std::make_shared<Endpoint>(std::move(socket), Codec(config));
    // Connections are made directly because dialling would put all 200 on one shared connection.
    // Each has its own socket and endpoint, so the listener sees separate clients.
    auto c = QuicConn::Client(ep, UdpEndpoint(asio::ip::make_address("127.0.0.1"), port), insecure);
    ASSERT_TRUE(c) << c.error().String();
    silent.push_back(*c);
  }
  // 72 is 200 less 128. The counter counts refused first packets, not clients, so one sent again
  // can raise it further.
  EXPECT_TRUE(WaitUntil([&] { return GetStats().refused_handshakes.load() - refused >= 72; }));
  // Once they go away, a real client gets through.
  for (auto& c : silent) c->Close();
  tls::Config client_tls = ClientTls();
  Result<ConnectionPtr> conn = std::unexpected(Error());
  // The listener may still be full just after the closes, so the dial is repeated until it is let
  // in.
  ASSERT_TRUE(WaitUntil([&] {
    conn = DialNow(server.Dest(), config, &client_tls);
    return bool(conn);
  }));
  ASSERT_NE(Accept(server, **conn), nullptr);
  (*conn)->Close();
}

TEST(QuicTransportTest, ARestartedListenerIsReachedAgain) {
  Config config = Settings(::norrix::core::common::protocol::AUTO, "k5");
  tls::Config client_tls = ClientTls();
  auto server = std::make_unique<Server>(config, &ServerTls());
  // Port and destination are taken while the listener exists, since both are needed after it is
  // gone.
  const uint16_t port = server->listener->Addr().port.Value();
  const net::Destination dest = server->Dest();
  auto first = DialNow(dest, config, &client_tls);
  ASSERT_TRUE(first);
  ASSERT_NE(Accept(*server, **first), nullptr);
  // Read after the first dial, so only connections opened for the restarted listener count.
  const uint64_t before = GetStats().client_connections.load();
  server.reset();
  // A new listener on the same port: the old connection was closed by the old one.
  task::DefaultLoops().Start();
  testing::Accepted accepted;
  ListenerPtr listener;
  // The old socket may not have released the port yet, so binding is retried.
  ASSERT_TRUE(WaitUntil([&] {
    auto l = Listen(session::Context(), net::LocalHostIP(), net::Port(port),
                    testing::TestStreamSettings("quic", config, &ServerTls()), accepted.Handler());
    if (l) listener = *l;
    return bool(l);
  }));
  Result<ConnectionPtr> again = std::unexpected(Error());
  // A dial can fail while the client still holds the connection to the old listener, so it is
  // repeated. Retries may open more than one connection, hence the >= below.
  ASSERT_TRUE(WaitUntil([&] {
    again = DialNow(dest, config, &client_tls);
    return bool(again);
  }));
  EXPECT_GE(GetStats().client_connections.load() - before, 1u);
  // The write again runs beside the wait, because the new listener hands over the stream only once
  // data has arrived.
  auto sent = std::async(std::launch::async, [&] {
    return RunOnPool<Error>([&]() -> Awaitable<Error> {
      co_return co_await buf::WriteAllBytes(**again, testing::Bytes("hi"));
    });
  });
  EXPECT_NE(accepted.Next(), nullptr);
  EXPECT_FALSE(sent.get());
  listener->Close();
}

}  // namespace
}  // namespace norrix::transport::internet::quic
