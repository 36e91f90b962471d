/*
 * Runs the domain socket transport over real sockets, through the general listen and dial entry
 * points, and checks both the traffic and what is left in the file system. Settings packs a path,
 * the abstract flag and optional TLS into stream settings; ListenOn starts a listener that
 * delivers its connections to an Accepted; RoundTrip dials, takes the peer from there and passes
 * text across. Where socket files are involved, a TempDir is declared before the listener, so the
 * directory goes away after it.
 */
#include "core/transport/internet/domainsocket/domainsocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/common/protocol/tls/cert/cert.h"
#include "core/common/session/session.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::domainsocket {
namespace {

namespace fs = std::filesystem;
using testing::Accepted;
using testing::Bytes;
using testing::RunOnPool;
using testing::SendAcross;

namespace cert = ::norrix::protocol::tls::cert;

// Domain socket settings, inside TLS when `tls` is given.
StreamSettings Settings(const std::string& path, bool abstract = false,
                        const tls::Config* tls = nullptr) {
  Config c;
  c.set_path(path);
  c.set_abstract(abstract);
  StreamConfig sc;
  if (tls != nullptr) {
    // The type is named twice: here to select the security layer, and on the entry below so that
    // its bytes can be decoded as that message.
    sc.set_security_type(tls::Config::descriptor()->full_name());
    auto* typed = sc.add_security_settings();
    typed->set_type(tls::Config::descriptor()->full_name());
    typed->set_value(tls->SerializeAsString());
  }
  sc.set_protocol(core::transport::internet::DomainSocket);
  TransportConfig* tc = sc.add_transport_settings();
  tc->set_protocol(core::transport::internet::DomainSocket);
  tc->mutable_settings()->set_type(Config::descriptor()->full_name());
  tc->mutable_settings()->set_value(c.SerializeAsString());
  // Goes through the same conversion as a loaded configuration, so the serialized settings above
  // become typed objects the transport can cast to its Config.
  auto mem = ToMemoryStreamConfig(&sc);
  EXPECT_TRUE(mem) << mem.error().String();
  return *mem;
}

// A fresh directory for socket files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/norrix-unix-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Result<ListenerPtr> ListenOn(StreamSettings settings, Accepted& accepted) {
  task::DefaultLoops().Start();  // accept tasks run on the process's I/O pool
  // The address and port are not used by this transport.
  return ListenTCP(session::Context(), net::LocalHostIP(), net::Port(1), settings,
                   accepted.Handler());
}

// Dials with some unrelated destination, writes `text` and returns what the listener's side read.
std::string RoundTrip(StreamSettings settings, Accepted& accepted, const std::string& text) {
  auto conn = RunOnPool<Result<ConnectionPtr>>([&] {
    return Dial(session::Context(),
                net::TCPDestination(net::ParseAddress("192.0.2.9"), net::Port(7)), settings);
  });
  EXPECT_TRUE(conn) << conn.error().String();
  if (!conn) return "";
  ConnectionPtr peer = accepted.Next();
  EXPECT_NE(peer, nullptr);
  if (!peer) return "";
  return RunOnPool<std::string>([&]() -> Awaitable<std::string> {
    // Written in full before anything reads, so the text has to be short enough for the socket's
    // buffer. The close that follows gives the peer its end of stream; without it ReadAllToBytes
    // would go on waiting.
    co_await buf::WriteAllBytes(**conn, Bytes(text));
    (*conn)->Close();
    auto all = co_await buf::ReadAllToBytes(*peer);
    co_return all ? std::string(all->begin(), all->end()) : "";
  });
}

// True only when the file exists and someone holds its lock. An flock lock belongs to one open of
// the file, so the new descriptor conflicts even with a lock held by this same process. If the
// attempt succeeds instead, the close drops the lock again.
bool IsLockedElsewhere(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// Covers names kept as given, names that gain the NUL byte, and the empty path. The explicit
// length 6 counts the NUL and the five letters of "proxy"; without it the string would end at the
// NUL and be empty.
TEST(DomainSocketTest, UnixAddresses) {
  struct Case {
    std::string path;
    bool abstract;
    std::string want;  // the socket name, or the error text
  } cases[] = {
      {"/run/proxy.sock", false, "/run/proxy.sock"},
      {"proxy", true, std::string("\0proxy", 6)},
      {std::string("\0proxy", 6), true, std::string("\0proxy", 6)},  // no second NUL
      {"", false, "norrix/core/transport/internet/domainsocket: empty domain socket path"},
      {"", true, "norrix/core/transport/internet/domainsocket: empty domain socket path"},
  };
  for (const Case& c : cases) {
    Config config;
    config.set_path(c.path);
    config.set_abstract(c.abstract);
    auto ep = GetUnixAddr(config);
    EXPECT_EQ(ep ? ep->path() : ep.error().String(), c.want);
  }
}

// Follows a path listener from start to close: socket and lock exist while it runs, and both are
// gone afterwards.
TEST(DomainSocketTest, PathListenerHoldsALockWhileItRuns) {
  TempDir dir;
  std::string path = dir / "proxy.sock";
  Accepted accepted;
  auto listener = ListenOn(Settings(path), accepted);
  ASSERT_TRUE(listener) << listener.error().String();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(IsLockedElsewhere(path + ".lock"));
  EXPECT_EQ(RoundTrip(Settings(path), accepted, "over a path"), "over a path");

  // A second listener on the same path fails.
  Accepted other;
  // Fails at the bind, because the socket file already exists. That comes before the lock is
  // tried, so the error speaks of listening and not of locking, and the first listener's files are
  // not touched.
  auto second = ListenOn(Settings(path), other);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().String().find("domainsocket: failed to listen domain socket > "),
            std::string::npos)
      << second.error().String();
  EXPECT_EQ(second.error().Severity(), log::Severity::kWarning);

  EXPECT_FALSE((*listener)->Close());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
  // A repeated Close returns at once with no error, and does not unlock or unlink again.
  EXPECT_FALSE((*listener)->Close());

  // With the socket file removed there is nothing to connect to, so the dial must fail and name
  // the path.
  auto refused = RunOnPool<Result<ConnectionPtr>>([&] {
    return Dial(session::Context(), net::TCPDestination(net::AnyIP(), net::Port(1)),
                Settings(path));
  });
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the system's own error text follows and is left open.
  EXPECT_EQ(
      refused.error().String().rfind(
          "norrix/core/transport/internet/domainsocket: failed to dial unix: " + path + " > ", 0),
      0u)
      << refused.error().String();
}

TEST(DomainSocketTest, AbstractNameLeavesNothingInTheFileSystem) {
  TempDir dir;
  std::string name = dir / "abstract";  // would be a file, were the name not abstract
  Accepted accepted;
  auto listener = ListenOn(Settings(name, true), accepted);
  ASSERT_TRUE(listener) << listener.error().String();
  // The name is bound with a leading NUL, so the kernel creates no file, and the listener takes no
  // lock for it.
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(name + ".lock"));
  EXPECT_EQ(RoundTrip(Settings(name, true), accepted, "abstract"), "abstract");
  (*listener)->Close();
}

TEST(DomainSocketTest, LockFileIsNeverOpenedThroughASymlink) {
  TempDir dir;
  std::string path = dir / "proxy.sock";
  std::string victim = dir / "victim";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the listen begins.
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, path + ".lock");
  Accepted accepted;
  // O_NOFOLLOW makes the open fail on the link itself, before O_TRUNC could empty the file it
  // points to. The socket is bound by then, so the failing listen also has to unlink it.
  auto listener = ListenOn(Settings(path), accepted);
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().String().find("open " + path + ".lock: "), std::string::npos)
      << listener.error().String();
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(fs::exists(path)) << "the socket of the failed listener is left behind";
}

TEST(DomainSocketTest, LockHeldElsewhereFailsAtOnce) {
  TempDir dir;
  std::string path = dir / "proxy.sock";
  int held = open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Accepted accepted;
  // The lock is requested with LOCK_NB. A waiting request would hang here, since the holder is
  // released only after this call returns.
  auto listener = ListenOn(Settings(path), accepted);
  // Closed before the assertions, so an early return leaks no descriptor.
  close(held);
  ASSERT_FALSE(listener);
  EXPECT_NE(
      listener.error().String().find("domainsocket: failed to lock file: " + path + ".lock > "),
      std::string::npos)
      << listener.error().String();
  EXPECT_FALSE(fs::exists(path));
}

TEST(DomainSocketTest, EmptyPathFailsBothWays) {
  Accepted accepted;
  // The path is checked before a socket is opened, in listening and dialling alike.
  auto l = ListenOn(Settings(""), accepted);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find("empty domain socket path"), std::string::npos);
  auto d = RunOnPool<Result<ConnectionPtr>>([&] {
    return Dial(session::Context(), net::TCPDestination(net::AnyIP(), net::Port(1)), Settings(""));
  });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().String(),
            "norrix/core/transport/internet/domainsocket: empty domain socket path");
}

TEST(DomainSocketTest, TlsWrapsBothSidesAndOffersTheDefaultProtocol) {
  // The settings name no server: the client takes the dialled domain as the name it verifies.
  // The client trusts the certificate because every configured certificate joins the root pool
  // (which cannot tell apart two self-signed certificates with one subject: give it its own).
  cert::PemPair pem = cert::ToPEM(cert::MustGenerate(
      nullptr, {cert::CommonName("unix.norrix.test"), cert::DNSNames({"unix.norrix.test"})}));
  tls::Config t;
  auto* c = t.add_certificate();
  c->set_certificate(pem.certificate);
  c->set_key(pem.private_key);
  TempDir dir;
  std::string path = dir / "tls.sock";
  Accepted accepted;
  // Both sides get the same TLS settings: the listener presents the certificate, the client trusts
  // it.
  auto listener = ListenOn(Settings(path, false, &t), accepted);
  ASSERT_TRUE(listener) << listener.error().String();
  auto conn = RunOnPool<Result<ConnectionPtr>>([&] {
    return Dial(session::Context(),
                net::TCPDestination(net::DomainAddress("unix.norrix.test"), net::Port(443)),
                Settings(path, false, &t));
  });
  ASSERT_TRUE(conn) << conn.error().String();
  ConnectionPtr peer = accepted.Next();
  ASSERT_NE(peer, nullptr);
  // Dial does not wait for a handshake, so data crosses first and the negotiated protocol is known
  // when it is asked for below.
  EXPECT_EQ(SendAcross(**conn, *peer, "hello"), "hello");
  auto* client_tls = dynamic_cast<tls::TlsConn*>(conn->get());
  ASSERT_NE(client_tls, nullptr);
  // These settings list no protocols, so the value comes from the TLS defaults.
  EXPECT_EQ(client_tls->NegotiatedProtocol(), "http/1.1");
  EXPECT_NE(dynamic_cast<tls::TlsConn*>(peer.get()), nullptr);
  (*listener)->Close();
}

// A security layer the transport cannot provide must stop both sides, rather than let them carry
// on in plain text.
TEST(DomainSocketTest, UnavailableSecurityLayerIsNeverSkipped) {
  TempDir dir;
  std::string path = dir / "proxy.sock";
  StreamSettings secured = Settings(path);
  // Works on a copy, which is then given security settings that are present but do not cast to TLS
  // ones, the combination that has to be refused.
  auto mem = std::make_shared<MemoryStreamConfig>(*secured);
  mem->security_type = "no.such.Security";
  mem->security_settings = std::make_shared<Config>();  // some message that is not TLS settings
  const std::string want =
      "norrix/core/transport/internet/domainsocket: unsupported security settings: "
      "no.such.Security";
  Accepted accepted;
  auto l = ListenOn(mem, accepted);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().String().find(want), std::string::npos) << l.error().String();
  // The refusal comes before the bind, so no socket file was ever made.
  EXPECT_FALSE(fs::exists(path));
  auto d = RunOnPool<Result<ConnectionPtr>>([&] {
    return Dial(session::Context(), net::TCPDestination(net::AnyIP(), net::Port(1)), mem);
  });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().String(), want);
}

}  // namespace
}  // namespace norrix::transport::internet::domainsocket
