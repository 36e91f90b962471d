/*
 * Exercises the TCP transport end to end over loopback sockets. A Server listens on a port the
 * kernel picks and queues what it accepts; DialNow runs the dial coroutine on the I/O pool while
 * the test thread waits, and the test then takes the peer from the queue and checks both ends.
 * Stream settings are built as protobuf messages and converted, so type lookup is exercised too.
 * Log checks need a ScopedCapture installed before the action that logs. The redirect test builds
 * its own network namespace and is skipped where that is not permitted.
 */
#include "core/transport/internet/tcp/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "core/common/protocol/tls/cert/cert.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::tcp {
namespace {

using testing::Accepted;
using testing::Bytes;
using testing::RunOnPool;
using testing::SendAcross;
namespace cert = ::norrix::protocol::tls::cert;
using testing::ScopedCapture;

// A disguise that only marks which side wrapped the connection.
class Marked final : public Connection {
 public:
  Marked(std::shared_ptr<Connection> inner, std::string role)
      : inner_(std::move(inner)), role(std::move(role)) {}
  // Every call is forwarded unchanged, so wrapping alters neither bytes nor deadlines and a test
  // can tell a wrapped connection only by its type and role.
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override { return inner_->Read(dst); }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    return inner_->Write(src);
  }
  Error Close() override { return inner_->Close(); }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  std::shared_ptr<Connection> inner_;

 public:
  const std::string role;
};

// Each side gets a different role string, so a transport that called Client on the listening side
// would be noticed.
class MarkingAuthenticator final : public ConnectionAuthenticator {
 public:
  std::shared_ptr<Connection> Client(std::shared_ptr<Connection> c) override {
    return std::make_shared<Marked>(std::move(c), "client");
  }
  std::shared_ptr<Connection> Server(std::shared_ptr<Connection> c) override {
    return std::make_shared<Marked>(std::move(c), "server");
  }
};

// The full type name travels beside the serialized bytes because the receiver has to find the
// message type by that name before it can parse the value.
serial::TypedMessage TypedOf(const google::protobuf::Message& m) {
  serial::TypedMessage tm;
  tm.set_type(m.GetDescriptor()->full_name());
  tm.set_value(m.SerializeAsString());
  return tm;
}

// TCP stream settings, with a header of the given type when not empty.
StreamSettings Settings(const serial::TypedMessage* header = nullptr) {
  // Settings runs many times in one process while the config registry is process-wide, so the
  // creator is registered on the first call only.
  static std::once_flag once;
  std::call_once(once, [] {
    // The header disguise of these tests is keyed by SocketConfig, which nothing else registers.
    common::Must(common::RegisterConfig<SocketConfig>(
        [](const session::Context&,
           const SocketConfig&) -> Result<std::shared_ptr<common::Object>> {
          return std::make_shared<MarkingAuthenticator>();
        }));
  });
  StreamConfig sc;
  if (header != nullptr) {
    // The header is wrapped twice: first inside the TCP config, then that config, itself as a
    // typed message, inside the transport entry named "tcp". With a null header no transport entry
    // is added at all.
    Config tcp;
    *tcp.mutable_header_settings() = *header;
    TransportConfig* tc = sc.add_transport_settings();
    tc->set_protocol_name("tcp");
    *tc->mutable_settings() = TypedOf(tcp);
  }
  auto mem = ToMemoryStreamConfig(&sc);
  EXPECT_TRUE(mem) << mem.error().String();
  return *mem;
}

// A listener for the length of a test. If listening fails the expectation is recorded and listener
// stays null, so tests check it for null before calling Dest, which dereferences it.
struct Server {
  explicit Server(StreamSettings settings, net::Address ip = net::LocalHostIP()) {
    task::DefaultLoops().Start();  // accept tasks run on the process's I/O pool
    // Port 0 lets the kernel choose a free port, which keeps parallel runs from colliding; Dest
    // reads the real number back from the listener.
    auto l = ListenTCP(session::Context(), ip, net::Port(0), settings, accepted.Handler());
    EXPECT_TRUE(l) << l.error().String();
    if (l) listener = *l;
  }
  // This may run after a test has already closed the listener, so it relies on a repeated Close
  // being harmless.
  ~Server() {
    if (listener) listener->Close();
  }
  net::Destination Dest() const {
    // The address is the loopback one whatever ip the server was given; only the port comes from
    // the listener.
    return net::TCPDestination(net::LocalHostIP(), listener->Addr().port);
  }
  Accepted accepted;
  ListenerPtr listener;
};

Result<ConnectionPtr> DialNow(net::Destination dest, StreamSettings settings,
                              session::Context ctx = session::Context()) {
  // Blocks the calling thread until the dial ends, so it belongs on the test thread and not on a
  // pool thread. The lambda holds copies of its arguments.
  return RunOnPool<Result<ConnectionPtr>>([=] { return Dial(ctx, dest, settings); });
}

TEST(TCPTransportTest, DialAndListenThroughTheRegistries) {
  // Must come before the Server, because the listening line is logged while the Server is being
  // constructed.
  ScopedCapture capture;
  Server server(Settings());
  ASSERT_NE(server.listener, nullptr);
  // The ID 42 in the session context has to show up as "[42]" in the dial's log line below. The
  // server gets an empty context, so its line carries no ID.
  auto conn = DialNow(server.Dest(), Settings(), session::ContextWithID(session::Context(), 42));
  ASSERT_TRUE(conn) << conn.error().String();
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(SendAcross(**conn, *peer, "hello"), "hello");
  EXPECT_EQ(capture.log
                ->Matching("[Info] [42] norrix/core/transport/internet/tcp: dialing TCP to " +
                           server.Dest().String())
                .size(),
            1u);
  // The logged port is the requested 0, not the one the kernel assigned afterwards.
  EXPECT_EQ(capture.log
                ->Matching("[Info] norrix/core/transport/internet/tcp: listening TCP on "
                           "127.0.0.1:0")
                .size(),
            1u);
}

TEST(TCPTransportTest, HeaderWrapsBothSides) {
  serial::TypedMessage header = TypedOf(SocketConfig());
  Server server(Settings(&header));
  auto conn = DialNow(server.Dest(), Settings(&header));
  ASSERT_TRUE(conn);
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  // A cast to a reference throws std::bad_cast when the connection was not wrapped, so a missing
  // disguise fails the test here instead of reading a wrong role.
  EXPECT_EQ(dynamic_cast<Marked&>(**conn).role, "client");
  EXPECT_EQ(dynamic_cast<Marked&>(*peer).role, "server");
}

// Two ways for a header to be unusable: its type name is unknown, or the type exists but nothing
// creates an authenticator from it. Both must fail the listen and the dial, each with its own
// message.
TEST(TCPTransportTest, BadHeaderSettingsFail) {
  serial::TypedMessage unknown;
  unknown.set_type("no.such.Header");
  serial::TypedMessage unregistered = TypedOf(Config());  // a message with no component creator
  // Uses no header, so the TCP connect itself succeeds and the dial fails only at the header step,
  // with a connection already open.
  Server live(Settings());
  struct Case {
    const serial::TypedMessage* header;
    std::string listen_error, dial_error;
  } cases[] = {
      {&unknown, "invalid header settings > Serial: Unknown type: no.such.Header",
       "failed to get header settings > Serial: Unknown type: no.such.Header"},
      {&unregistered, "invalid header settings. > ", "failed to create header authenticator > "},
  };
  for (const Case& c : cases) {
    auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0), Settings(c.header),
                       [](ConnectionPtr) {});
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().String().find("tcp: " + c.listen_error), std::string::npos)
        << l.error().String();
    auto d = DialNow(live.Dest(), Settings(c.header));
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().String().find("tcp: " + c.dial_error), std::string::npos)
        << d.error().String();
    EXPECT_EQ(d.error().Severity(), log::Severity::kError);
    // The connection that was dialled is closed again, not leaked.
    ConnectionPtr peer = live.accepted.Next();
    ASSERT_NE(peer, nullptr);
    // The peer must read end of stream. If the failed dial kept its socket open, this read would
    // have nothing to return and would wait.
    auto end = RunOnPool<Result<buf::MultiBuffer>>([&] { return peer->ReadMultiBuffer(); });
    EXPECT_TRUE(!end && buf::IsEndOfStream(end.error()));
  }
}

// TLS settings as a handler's stream settings: a server certificate for "norrix.test" (trusted by
// the client, which lists every configured certificate as a root).
StreamSettings TlsSettings(const cert::PemPair& pem, const std::string& server_name) {
  // The same settings serve both sides: the server presents the certificate and the client finds
  // it among its roots, so no outside authority is involved.
  tls::Config t;
  auto* c = t.add_certificate();
  c->set_certificate(pem.certificate);
  c->set_key(pem.private_key);
  // Set explicitly because the tests dial an IP address, and WithDestination takes a server name
  // only from a domain destination.
  t.set_server_name(server_name);
  StreamConfig sc;
  // The type name here has to match the type of the message added below.
  sc.set_security_type(tls::Config::descriptor()->full_name());
  *sc.add_security_settings() = TypedOf(t);
  auto mem = ToMemoryStreamConfig(&sc);
  EXPECT_TRUE(mem) << mem.error().String();
  return *mem;
}

TEST(TCPTransportTest, TlsWrapsBothSidesAndOffersH2) {
  cert::PemPair pem = cert::ToPEM(cert::MustGenerate(nullptr, {cert::DNSNames({"norrix.test"})}));
  Server server(TlsSettings(pem, "norrix.test"));
  ASSERT_NE(server.listener, nullptr);
  auto conn = DialNow(server.Dest(), TlsSettings(pem, "norrix.test"));
  ASSERT_TRUE(conn) << conn.error().String();
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  // Moves data before the protocol is inspected: the handshake needs both ends running, and the
  // ALPN result exists only once it has finished.
  EXPECT_EQ(SendAcross(**conn, *peer, "hello"), "hello");
  auto* client_tls = dynamic_cast<tls::TlsConn*>(conn->get());
  ASSERT_NE(client_tls, nullptr);
  // The settings name no protocol, and GetTLSConfig alone would fall back to "http/1.1", so "h2"
  // shows that the transport supplied its own offer.
  EXPECT_EQ(client_tls->NegotiatedProtocol(), "h2");
  EXPECT_NE(dynamic_cast<tls::TlsConn*>(peer.get()), nullptr);
}

// A security type other than TLS must be refused on both sides. Going on without it would send in
// the clear what the settings asked to protect.
TEST(TCPTransportTest, UnavailableSecurityLayerIsNeverSkipped) {
  StreamConfig sc;
  sc.set_security_type(SocketConfig::descriptor()->full_name());
  StreamSettings secured = *ToMemoryStreamConfig(&sc);
  const std::string want =
      "norrix/core/transport/internet/tcp: unsupported security settings: "
      "norrix.core.transport.internet.SocketConfig";
  auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0), secured,
                     [](ConnectionPtr) {});
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find(want), std::string::npos) << l.error().String();
  // A reachable plain server rules out a refused connection as the cause, so the exact error text
  // below can come only from the security check.
  Server live(Settings());
  auto d = DialNow(live.Dest(), secured);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().String(), want);
}

TEST(TCPTransportTest, ClosingTheListenerStopsAcceptingSilently) {
  ScopedCapture capture;
  Server server(Settings());
  // Taken before closing, since the address is needed for a dial after the listener has stopped.
  net::Destination dest = server.Dest();
  EXPECT_FALSE(server.listener->Close());
  // A second Close must also report no error; the Server's destructor later closes once more.
  EXPECT_FALSE(server.listener->Close());
  auto conn = DialNow(dest, Settings());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Code(), std::errc::connection_refused);
  // Closing makes a pending accept end, and that must not be logged as an accept failure.
  EXPECT_TRUE(capture.log->Matching("accept").empty());
}

// Lowers the soft limit of open files so that no new descriptor can be made; restores it.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free number, so all numbers below it are in use. With 0 to 9 open it
    // yields 10, and a soft limit of 10 then allows only numbers below 10, so the next open fails
    // with EMFILE. Descriptors already open keep working.
    int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    // Copies the hard limit as well; lowering only the soft one is what lets Restore raise it
    // again without privileges.
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoMoreDescriptors() { Restore(); }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The descriptor of this process's listening socket on `port`, or -1.
int ListeningFd(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int listening = 0;
    socklen_t ilen = sizeof(listening);
    // Fails for numbers that are closed or not sockets, which is how the scan steps over
    // everything else the process has open.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    // SO_ACCEPTCONN is nonzero only on a listening socket; without this check an accepted
    // connection, which shares the listener's local port, could be returned.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) != 0 || !listening) continue;
    uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

TEST(TCPTransportTest, AcceptFailuresBackOffInsteadOfSpinning) {
  ScopedCapture capture;
  const std::string failure =
      "[Warning] norrix/core/transport/internet/tcp: failed to accepted raw connections > ";
  {
    // A listening socket shut down for reading fails every accept at once.
    Server broken(Settings());
    int fd = ListeningFd(broken.Dest().port.Value());
    ASSERT_GE(fd, 0);
    // On Linux, accept on a listening socket that was shut down for reading returns EINVAL, whose
    // text is the "Invalid argument" expected below.
    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(capture.log->WaitFor(failure, 4));
    // Closed before the lines are collected, so that retries do not go on adding to the count.
    broken.listener->Close();
    auto lines = capture.log->Matching(failure);
    EXPECT_EQ(lines[0].text, failure + "Invalid argument");
    // Pauses of 5, 10 and 20 ms between the first four attempts; a spinning loop would log
    // thousands of lines in that time.
    EXPECT_GE(lines[3].at - lines[0].at, std::chrono::milliseconds(30));
    EXPECT_LT(lines.size(), 10u);
  }

  // Out of descriptors: the pending connection waits in the backlog and is accepted once
  // descriptors are available again. (The run above has already taken every code path once; the
  // sanitizers need a descriptor the first time they check a type.)
  Server server(Settings());
  // Created before the limit is lowered, because connect needs no new descriptor but socket does.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(server.Dest().port.Value());
  const std::string out_of_fds = failure + "Too many open files";
  {
    NoMoreDescriptors limit;
    // Succeeds although nothing can be accepted: the kernel completes the handshake and holds the
    // connection in the backlog.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_TRUE(capture.log->WaitFor(out_of_fds, 2));
  }
  // The limit was lifted at the end of the scope above, so a later retry gets a descriptor and the
  // waiting connection comes through.
  EXPECT_NE(server.accepted.Next(), nullptr);
  close(client);
}

// A connection that sits on no socket.
class NoSocket final : public Connection {
 public:
  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override { co_return buf::IoResult{}; }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t>) override { co_return buf::IoResult{}; }
  Error Close() override { return {}; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return {}; }
};

// Walks through the failures of GetOriginalDestination: a connection without a socket, a socket
// the kernel has no original destination for, and a closed socket.
TEST(TCPTransportTest, OriginalDestinationFailures) {
  ScopedCapture capture;
  auto none = GetOriginalDestination(NoSocket());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(),
            "norrix/core/transport/internet/tcp: unable to get syscall.Conn");

  // A connection no rule redirected has no original destination.
  Server server(Settings());
  auto conn = DialNow(server.Dest(), Settings());
  ASSERT_TRUE(conn);
  ConnectionPtr peer = server.accepted.Next();
  ASSERT_NE(peer, nullptr);
  auto plain = GetOriginalDestination(*peer);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().String(),
            "norrix/core/transport/internet/tcp: failed to call getsockopt");
  // The system's cause goes to the log only. The trailing " > " matches just the logged form,
  // while the returned error above ends without a cause.
  EXPECT_EQ(capture.log->Matching("failed to call getsockopt > ").size(), 1u);
  peer->Close();
  auto closed = GetOriginalDestination(*peer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().String().rfind("norrix/core/transport/internet/tcp: failed to control "
                                          "connection > ",
                                          0),
            0u);
}

// Returns the status from std::system, 0 on success, and discards the command's output, so callers
// decide between skipping and failing.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace of the test's own, removed again at the end.
class TestNamespace {
 public:
  TestNamespace() : name_("norrix-redir-" + std::to_string(getpid())) {
    // The process ID keeps simultaneous runs apart, but IDs are reused, so a leftover of the same
    // name is removed first; a failure here just means there was none.
    Sh("ip netns del " + name_);
    ok_ = Sh("ip netns add " + name_) == 0;
  }
  ~TestNamespace() {
    if (ok_) Sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  int Run(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  std::string path() const { return "/var/run/netns/" + name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into a network namespace for the scope; sockets made meanwhile stay
// in it.
class InNamespace {
 public:
  explicit InNamespace(const std::string& path) {
    // thread-self, not self: a namespace belongs to a thread, and this descriptor is the way back
    // for the destructor.
    self_ = open("/proc/thread-self/ns/net", O_RDONLY);
    int target = open(path.c_str(), O_RDONLY);
    ok_ = self_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    // Returns only if the move succeeded; otherwise the thread never left its own namespace.
    if (ok_) setns(self_, CLONE_NEWNET);
    if (self_ >= 0) close(self_);
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

TEST(TCPTransportTest, OriginalDestinationOfARedirectedConnection) {
  TestNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace (ip netns add refused)";
  // A veth pair gives 10.20.30.0/24 a route; the rule catches the connection before it leaves.
  if (ns.Run("ip link set lo up") != 0 || ns.Run("ip link add v0 type veth peer name v1") != 0 ||
      ns.Run("ip addr add 10.20.30.1/24 dev v0") != 0 || ns.Run("ip link set v0 up") != 0 ||
      ns.Run("ip link set v1 up") != 0) {
    GTEST_SKIP() << "cannot set up interfaces in the test namespace";
  }
  task::DefaultLoops().Start();
  Accepted accepted;
  ListenerPtr listener;
  int client = -1;
  {
    // The listening socket and the client socket must both be created on this thread within this
    // scope. DialNow is not used here because its coroutine runs on a pool thread, which stays
    // outside the namespace.
    InNamespace inside(ns.path());
    ASSERT_TRUE(inside.ok()) << "setns into the test namespace failed";
    // Listening on the any-address, as a transparent proxy does.
    auto l =
        ListenTCP(session::Context(), net::AnyIP(), net::Port(0), Settings(), accepted.Handler());
    ASSERT_TRUE(l) << l.error().String();
    listener = *l;
    std::string port = std::to_string(listener->Addr().port.Value());
    // The client's connection starts on this machine, so it passes the nat table's OUTPUT chain
    // and not PREROUTING.
    if (ns.Run("iptables -t nat -A OUTPUT -p tcp -d 10.20.30.40 --dport 8443 -j REDIRECT "
               "--to-ports " +
               port) != 0) {
      // Unlike Server, nothing here closes the listener on scope exit, so it is closed before the
      // early return.
      listener->Close();
      GTEST_SKIP() << "iptables REDIRECT is not available in this kernel or sandbox";
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8443);
    sa.sin_addr.s_addr = htonl(0x0a141e28);  // 10.20.30.40
    // No host has this address. The connect succeeds only because the rule diverts it to the
    // listener.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << errno;
  }
  ConnectionPtr peer = accepted.Next();
  ASSERT_NE(peer, nullptr);
  auto dest = GetOriginalDestination(*peer);
  ASSERT_TRUE(dest) << dest.error().String();
  // Both address and port must be the ones the client dialled, not the listener's own.
  EXPECT_EQ(dest->String(), "tcp:10.20.30.40:8443");
  close(client);
  listener->Close();
}

}  // namespace
}  // namespace norrix::transport::internet::tcp
