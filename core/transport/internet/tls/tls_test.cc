/*
 * Checks TLS settings as plain values and TLS connections by real handshakes over loopback TCP,
 * either against the openssl program or between a client and a server in this process.
 * Certificates come from one lazily built set, given to our side as PEM text and to openssl as
 * files. The fixture runs the event loop on background threads, so a test body can start a
 * coroutine and block until it ends. Where both ends live in this process, one side is started
 * without waiting and its future is collected after the other side has run. Trusted roots are
 * shared by the whole process, so tests that depend on them compare counts or use a certificate
 * kept out of all settings.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/internet/tls/testing.h"

namespace norrix::transport::internet::tls {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
namespace cert = protocol::tls::cert;

// Certificates for the tests, made once: an authority, a leaf for "example.test" that it signed,
// a leaf for "old.test" that expired two hours ago, and a self-signed "example.test" certificate
// that no TLS settings ever name (so nothing in this process trusts it).
struct Certs {
  cert::PemPair ca, leaf, expired, stranger;
  // Paths for openssl's command line, which takes files. The authority's key and the expired pair
  // have none, as only this process uses them.
  std::string ca_file, leaf_cert_file, leaf_key_file, stranger_cert_file, stranger_key_file;
};

// The function-local static is built on the first call, even if threads race for it. It is never
// deleted, so the returned reference stays valid until the process exits.
const Certs& TestCerts() {
  static const Certs* certs = [] {
    auto* c = new Certs();
    // Kept as a certificate object as well as PEM, because its address is passed as the signer of
    // the leaf and the expired certificate. A null signer gives a self-signed one.
    cert::Certificate ca = cert::MustGenerate(nullptr, {testing::Authority("Test Authority")});
    c->ca = cert::ToPEM(ca);
    c->leaf = cert::ToPEM(cert::MustGenerate(
        &ca, {cert::CommonName("example.test"), cert::DNSNames({"example.test"})}));
    // Validity counts from now: it began three hours ago and ended two hours ago, well beyond the
    // one-minute tolerance that the expiry test measures.
    c->expired = cert::ToPEM(cert::MustGenerate(
        &ca,
        {cert::CommonName("old.test"), cert::DNSNames({"old.test"}), testing::Validity(-3h, -2h)}));
    // Carries the same names as the leaf, so a client that rejects it does so for lack of trust
    // and not for a wrong name.
    c->stranger = cert::ToPEM(cert::MustGenerate(
        nullptr, {cert::CommonName("example.test"), cert::DNSNames({"example.test"})}));
    c->ca_file = testing::WriteTemp(c->ca.certificate);
    c->leaf_cert_file = testing::WriteTemp(c->leaf.certificate);
    c->leaf_key_file = testing::WriteTemp(c->leaf.private_key);
    c->stranger_cert_file = testing::WriteTemp(c->stranger.certificate);
    c->stranger_key_file = testing::WriteTemp(c->stranger.private_key);
    return c;
  }();
  return *certs;
}

// The usage decides the entry's part in the settings: a key pair to present, a root to trust, or
// an authority that issues certificates on demand.
Certificate Cert(const cert::PemPair& p, Certificate::Usage usage) {
  Certificate c;
  c.set_certificate(p.certificate);
  c.set_key(p.private_key);
  c.set_usage(usage);
  return c;
}

// Sets no server name, so a test must add one or pass a destination with a domain; otherwise the
// verifying client fails its handshake.
Config ClientTrustingTheAuthority() {
  Config c;
  *c.add_certificate() = Cert(TestCerts().ca, Certificate::AUTHORITY_VERIFY);
  return c;
}

// Neither destination is ever dialled. They only feed WithDestination, which takes the server name
// from a domain and none from an IP address; the sockets go to loopback ports.
const net::Destination kExampleTest =
    net::TCPDestination(net::DomainAddress("example.test"), net::Port(443));
const net::Destination kLoopbackIP = net::TCPDestination(net::LocalHostIP(), net::Port(443));

// A view without a copy: the text must outlive the write that uses it. Run blocks until the write
// ends, so string literals and locals of the caller are fine.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() {
    // The work guard is a member, so it exists before this body runs. Without it, run() could find
    // nothing to do and return before the test starts its first coroutine.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TlsTest() override {
    // Dropping the guard lets run() return once the remaining work is done, which also marks the
    // context as stopped and ends the wait below.
    work_.reset();
    // Work still tracked from elsewhere (a certificate being issued on its own pool, whose
    // coroutine lets go of this context's executor only after handing its result over) ends
    // before the context goes; a context that keeps running past the grace time is stopped.
    for (int i = 0; i < 200 && !io_.stopped(); ++i) {
      // 200 rounds of 5 ms give a grace time of about one second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The threads must be joined before the members are destroyed, since they still use the
    // context. Stopping it first keeps join() from waiting on work that never ends.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the coroutine on the loop and blocks the calling thread for its result; an exception
  // thrown inside comes out of get(). Call it from the test thread: on a loop thread it would hold
  // up one of the two threads that have to finish the work.
  template <typename T>
  T Run(Awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  // Writes the text and reads until `want` bytes came back (or the stream failed).
  std::string Exchange(const std::shared_ptr<Connection>& c, std::string_view text, size_t want) {
    // On a fresh connection this first write also runs the handshake, so a handshake failure comes
    // back as text starting with "write: ".
    auto w = Run(c->Write(Bytes(text)));
    if (w.err) return "write: " + w.err.String();
    std::string got;
    // One read may give only part of the reply, so reading goes on until enough bytes came. Errors
    // are returned as text after whatever had arrived, which lets callers search one string for
    // either outcome.
    while (got.size() < want) {
      uint8_t b[256];
      auto r = Run(c->Read(b));
      if (r.err) return got + "read: " + r.err.String();
      got.append(reinterpret_cast<char*>(b), r.n);
    }
    return got;
  }

  // An openssl s_server that reverses each line it receives.
  std::unique_ptr<Subprocess> StartReversingServer(const std::string& cert_file,
                                                   const std::string& key_file,
                                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert_file, "-key",     key_file,  "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Subprocess>(args);
    EXPECT_TRUE(p->WaitFor("ACCEPT")) << p->Output();
    port_ = testing::AcceptPort(p->Output());
    return p;
  }

  // Declared before the guard and the threads, which both refer to it, so it is built first and
  // destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // The port of the last server started by StartReversingServer; 0 when no listening line was
  // found.
  uint16_t port_ = 0;
};

// The order of precedence is settings, then options, then the default: a name or ALPN list in the
// settings hides the option, and with neither the ALPN list is "http/1.1" and the name is empty.
TEST(TlsConfigTest, ServerNameAlpnAndCiphersFromSettingsAndOptions) {
  Config plain;
  Config named;
  named.set_server_name("cdn.example");
  named.add_next_protocol("http/1.1");
  Config insecure_ciphers;
  insecure_ciphers.set_allow_insecure_ciphers(true);
  const std::vector<Option> opts = {WithDestination(kExampleTest), WithNextProto({"h2"})};

  struct Case {
    const char* name;
    // A reference, so the settings above must outlive the table.
    const Config& config;
    std::vector<Option> options;
    std::string server_name;
    std::vector<std::string> alpn;
  } cases[] = {
      {"domain destination and transport ALPN", plain, opts, "example.test", {"h2"}},
      {"no options", plain, {}, "", {"http/1.1"}},
      {"IP destination sends no name", plain, {WithDestination(kLoopbackIP)}, "", {"http/1.1"}},
      {"settings win over options", named, opts, "cdn.example", {"http/1.1"}},
      {"settings without options", named, {}, "cdn.example", {"http/1.1"}},
  };
  for (const auto& c : cases) {
    auto t = GetTLSConfig(c.config, c.options);
    EXPECT_EQ(t->server_name, c.server_name) << c.name;
    EXPECT_EQ(t->next_protos, c.alpn) << c.name;
    EXPECT_FALSE(t->insecure_skip_verify) << c.name;
  }
  // The comparison covers order as well as content, because the order of the suites is the
  // client's preference.
  std::vector<uint16_t> table;
  for (const auto& s : DefaultCipherSuites()) table.push_back(s.code);
  EXPECT_EQ(table, (std::vector<uint16_t>{0xCCA8, 0xCCA9, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xC027,
                                          0xC013, 0xC023, 0xC009, 0xC014, 0xC00A}));
  EXPECT_EQ(GetTLSConfig(plain)->cipher_suites, table);
  // An empty list here means that no restriction to the table is set.
  EXPECT_TRUE(GetTLSConfig(insecure_ciphers)->cipher_suites.empty());
}

TEST(TlsConfigTest, RootPoolTakesTheSameBytesOnce) {
  Config a;
  *a.add_certificate() = Cert(TestCerts().ca, Certificate::AUTHORITY_VERIFY);
  *a.add_certificate() = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  GetTLSConfig(a);
  // The pool belongs to the process and other tests may have filled it already, so only the change
  // after this point counts. The second settings differ in server name but hold the same
  // certificate bytes, so nothing may be added.
  const size_t after_first = internal::RootPoolExtraCount();
  Config b = a;
  b.set_server_name("other");
  GetTLSConfig(b);
  EXPECT_EQ(internal::RootPoolExtraCount(), after_first);
}

TEST(TlsConfigTest, InvalidKeyPairsAreLeftOut) {
  Config c;
  *c.add_certificate() = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  Certificate bad = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  // Of the three entries one pair remains: this one fails because key and certificate do not
  // match, and the authority is there for verification, not to be presented.
  bad.set_key(TestCerts().stranger.private_key);  // a key that is not the leaf's
  *c.add_certificate() = bad;
  *c.add_certificate() = Cert(TestCerts().ca, Certificate::AUTHORITY_VERIFY);
  auto pairs = BuildCertificates(c);
  ASSERT_EQ(pairs.size(), 1u);
  // The name appears twice because the common name and the DNS name are both collected, without
  // removing duplicates.
  EXPECT_EQ(pairs[0]->names, (std::vector<std::string>{"example.test", "example.test"}));
}

// The limit itself is still accepted: 60 seconds past the end is not expired, 61 seconds is.
TEST(TlsConfigTest, ExpiredOnlyAMinuteAfterNotAfter) {
  auto pair = KeyPairFromPEM(TestCerts().leaf.certificate, TestCerts().leaf.private_key);
  ASSERT_TRUE(pair);
  const auto t = (*pair)->not_after;
  EXPECT_FALSE(IsCertificateExpired(**pair, t - 1s));
  EXPECT_FALSE(IsCertificateExpired(**pair, t + 60s));
  EXPECT_TRUE(IsCertificateExpired(**pair, t + 61s));
}

// With room for two, the order from oldest to newest goes a, b; then b, a after the lookup; then
// adding "c" pushes out "b". The test frees what Get returns but not what it gave to Put.
TEST(TlsConfigTest, SessionCacheKeepsTheMostRecent) {
  SessionCache cache(2);
  cache.Put("a", SSL_SESSION_new());
  cache.Put("b", SSL_SESSION_new());
  SSL_SESSION_free(cache.Get("a"));  // "a" is now the most recent
  cache.Put("c", SSL_SESSION_new());
  EXPECT_EQ(cache.Size(), 2u);
  SSL_SESSION* b = cache.Get("b");
  EXPECT_EQ(b, nullptr);
  SSL_SESSION* a = cache.Get("a");
  EXPECT_NE(a, nullptr);
  SSL_SESSION_free(a);
}

TEST_F(TlsTest, ClientAgainstOpensslServer) {
  auto server = StartReversingServer(TestCerts().leaf_cert_file, TestCerts().leaf_key_file,
                                     {"-alpn", "h2,http/1.1"});
  ASSERT_NE(port_, 0);
  Config wrong_name = ClientTrustingTheAuthority();
  // A name in the settings wins over the destination, so this client checks for "wrong.test"
  // although the case passes example.test as its destination.
  wrong_name.set_server_name("wrong.test");
  Config insecure;
  insecure.set_allow_insecure(true);
  insecure.set_server_name("wrong.test");

  struct Case {
    const char* name;
    Config config;
    net::Destination dest;
    std::string want;  // the reversed line, or a part of the error
  } cases[] = {
      {"verified, name from destination", ClientTrustingTheAuthority(), kExampleTest, "olleh"},
      {"wrong name", wrong_name, kExampleTest, "certificate verify failed"},
      {"wrong name, not verified", insecure, kExampleTest, "olleh"},
      {"verified IP destination without a name", ClientTrustingTheAuthority(), kLoopbackIP,
       "no server name to verify"},
  };
  for (const auto& c : cases) {
    // The server offers both h2 and http/1.1 while the client offers h2 alone, so h2 is the one
    // protocol they can agree on.
    auto config = GetTLSConfig(c.config, {WithDestination(c.dest), WithNextProto({"h2"})});
    auto conn = Client(testing::DialLoopback(io_, port_), config);
    std::string got = Exchange(conn, "hello\n", 6);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    // Checked only where the handshake is expected to succeed, since there is no agreed protocol
    // before that.
    if (c.want == "olleh") EXPECT_EQ(conn->NegotiatedProtocol(), "h2") << c.name;
    conn->Close();
  }
}

TEST_F(TlsTest, OffersTheTwelveSuitesInTableOrder) {
  auto server = StartReversingServer(TestCerts().leaf_cert_file, TestCerts().leaf_key_file);
  Config c;
  // These settings hold neither a trusted authority nor a server name, so a verifying client would
  // fail before the cipher list could be examined.
  c.set_allow_insecure(true);
  auto conn = Client(testing::DialLoopback(io_, port_), GetTLSConfig(c));
  // A single character reversed is itself, so the reply equals the text sent.
  ASSERT_EQ(Exchange(conn, "x\n", 2), "x\n");
  conn->Close();
  // The list line may arrive in pieces: wait for its last entry, not just its start.
  ASSERT_TRUE(server->WaitFor("Client cipher list: "));
  ASSERT_TRUE(server->WaitFor("TLS_EMPTY_RENEGOTIATION_INFO_SCSV")) << server->Output();
  std::string out = server->Output();
  // 20 is the length of "Client cipher list: ", so the slice starts at the first suite name and
  // ends before the line break.
  size_t at = out.find("Client cipher list: ") + 20;
  std::string list = out.substr(at, out.find('\n', at) - at);
  // The TLS 1.3 suites are the library's own; what follows them is the fixed table, in order.
  std::string want;
  for (const auto& s : DefaultCipherSuites()) want += std::string(s.name) + ":";
  want += "TLS_EMPTY_RENEGOTIATION_INFO_SCSV";
  // The leading colon makes the table begin at a whole entry, and requires at least one suite in
  // front of it.
  EXPECT_TRUE(list.ends_with(":" + want)) << list;
  EXPECT_TRUE(list.starts_with("TLS_AES_")) << list;
}

TEST_F(TlsTest, ServerAgainstOpensslClient) {
  Config c;
  *c.add_certificate() = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  auto config = GetTLSConfig(c, {WithNextProto({"h2"})});
  testing::tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(acc.local_endpoint().port());

  struct Case {
    const char* name;
    std::vector<std::string> client_args;
    // The name is sent by the client and does not affect its check: -verify_hostname always asks
    // for example.test, which the server's one certificate satisfies in all three cases.
    std::string want_address;  // "" for none
    net::AddressFamily family;
  } cases[] = {
      {"host name", {"-servername", "example.test"}, "example.test", net::AddressFamily::kDomain},
      {"IP literal", {"-servername", "10.1.2.3"}, "10.1.2.3", net::AddressFamily::kIPv4},
      {"no name", {"-noservername"}, "", net::AddressFamily::kDomain},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + port,
                                     "-alpn",
                                     "h2,http/1.1",
                                     "-CAfile",
                                     TestCerts().ca_file,
                                     "-verify_hostname",
                                     "example.test",
                                     "-verify_return_error",
                                     "-ign_eof"};
    args.insert(args.end(), k.client_args.begin(), k.client_args.end());
    // The client may connect before accept() is called; the listening socket queues it. accept()
    // blocks this thread until a connection is there.
    Subprocess client(args);
    testing::tcp::socket s(asio::make_strand(io_));
    acc.accept(s);
    auto conn = Server(TCPConnection::New(std::move(s)), config);
    net::Address addr = Run(conn->HandshakeAddress());
    if (k.want_address.empty()) {
      // An empty address also stands for a failed handshake. The ALPN check below tells the two
      // apart, as it needs a completed handshake.
      EXPECT_FALSE(addr) << k.name;
    } else {
      ASSERT_TRUE(addr) << k.name;
      EXPECT_EQ(addr.Family(), k.family) << k.name;
      EXPECT_EQ(addr.String(), k.want_address) << k.name;
    }
    EXPECT_EQ(conn->NegotiatedProtocol(), "h2") << k.name;
    client.Send("ping\n");
    uint8_t b[5];
    // ReadFull gathers all five bytes even if they arrive in several reads.
    auto r = Run(buf::ReadFull(*conn, b));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "ping\n") << k.name;
    Run(conn->Write(Bytes("pong\n")));
    EXPECT_TRUE(client.WaitFor("pong")) << k.name;
    // Closing the connection makes the client exit, which ends its output; WaitOutput waits for
    // that end.
    conn->Close();
    std::string out = client.WaitOutput();
    EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << k.name << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << k.name << out;
  }
}

// The PEM of the server certificate that openssl s_client printed.
std::string ServerCertificate(const std::string& out) {
  // Takes the first certificate block, from its BEGIN line up to but not including its END line,
  // and gives "" if either marker is missing. That is enough for comparing two outputs.
  size_t from = out.find("-----BEGIN CERTIFICATE-----");
  size_t to = out.find("-----END CERTIFICATE-----");
  return from == std::string::npos || to == std::string::npos ? "" : out.substr(from, to - from);
}

TEST_F(TlsTest, IssuesCertificatesOnDemandAndReusesThem) {
  Config c;
  *c.add_certificate() = Cert(TestCerts().ca, Certificate::AUTHORITY_ISSUE);
  // One configuration serves both rounds, since it keeps the certificates issued so far.
  auto config = GetTLSConfig(c);
  testing::tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(acc.local_endpoint().port());
  std::vector<std::string> issued;
  for (int i = 0; i < 2; ++i) {
    Subprocess client({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername",
                       "unknown.test", "-CAfile", TestCerts().ca_file, "-verify_hostname",
                       "unknown.test", "-verify_return_error", "-ign_eof"});
    testing::tcp::socket s(asio::make_strand(io_));
    acc.accept(s);
    auto conn = Server(TCPConnection::New(std::move(s)), config);
    ASSERT_FALSE(Run(conn->Handshake()));
    Run(conn->Write(Bytes("done\n")));
    ASSERT_TRUE(client.WaitFor("done"));
    conn->Close();
    std::string out = client.WaitOutput();
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=CN = unknown.test"), std::string::npos) << out;
    issued.push_back(ServerCertificate(out));
  }
  EXPECT_FALSE(issued[0].empty());
  EXPECT_EQ(issued[0], issued[1]);  // the second handshake gets the certificate issued first
  // The authority is not counted among the certificates to present, and the second round added
  // nothing.
  EXPECT_EQ(config->Certificates().size(), 1u);
}

TEST_F(TlsTest, ExpiredCertificateIsReplacedByANewlyIssuedOne) {
  Config c;
  *c.add_certificate() = Cert(TestCerts().expired, Certificate::ENCIPHERMENT);
  *c.add_certificate() = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  *c.add_certificate() = Cert(TestCerts().ca, Certificate::AUTHORITY_ISSUE);
  auto server_config = GetTLSConfig(c);
  ASSERT_EQ(server_config->Certificates().size(), 2u);
  auto [a, b] = testing::SocketPair(io_);
  auto server = Server(b, server_config);
  Config cc = ClientTrustingTheAuthority();
  cc.set_server_name("old.test");
  auto client = Client(a, GetTLSConfig(cc));
  // Each side waits for the other's messages, so the server's handshake must already be running
  // when Run blocks on the client's.
  auto server_side = asio::co_spawn(io_, server->Handshake(), asio::use_future);
  EXPECT_FALSE(Run(client->Handshake()));
  EXPECT_FALSE(server_side.get());
  auto certs = server_config->Certificates();
  ASSERT_EQ(certs.size(), 2u);  // the expired one left, the new one came
  for (const auto& k : certs) EXPECT_FALSE(IsCertificateExpired(*k));
  // The valid leaf moved to the front when the expired entry was removed, and the issued
  // certificate was appended after it.
  EXPECT_EQ(certs[1]->names, (std::vector<std::string>{"old.test", "old.test"}));
}

TEST_F(TlsTest, IssuingFailsForEveryAuthority) {
  Config c;
  Certificate broken = Cert(TestCerts().ca, Certificate::AUTHORITY_ISSUE);
  // The authority's certificate stays valid but its key cannot be parsed, so signing fails and no
  // other authority is left to try.
  broken.set_key("not a key");
  *c.add_certificate() = broken;
  auto [a, b] = testing::SocketPair(io_);
  auto server = Server(b, GetTLSConfig(c));
  Config cc;
  cc.set_allow_insecure(true);
  cc.set_server_name("new.test");
  auto client = Client(a, GetTLSConfig(cc));
  auto client_side = asio::co_spawn(io_, client->Handshake(), asio::use_future);
  Error err = Run(server->Handshake());
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("failed to create a new certificate for new.test"), std::string::npos)
      << err.String();
  // Closing the raw connection ends whatever the client still waits for, so the get() below cannot
  // hang on its handshake.
  server->Close();
  EXPECT_TRUE(client_side.get());
}

// A session made by a client that did not verify its peer must never be resumed by a client that
// does: resumption skips the certificate check, so the verifying client would accept a server it
// never checked.
TEST_F(TlsTest, UnverifiedSessionIsNotResumedByAVerifyingClient) {
  auto server = StartReversingServer(TestCerts().stranger_cert_file, TestCerts().stranger_key_file);
  Config insecure;
  insecure.set_allow_insecure(true);
  insecure.set_server_name("example.test");
  Config verifying = ClientTrustingTheAuthority();
  verifying.set_server_name("example.test");

  // Reading the reply matters for resumption: a TLS 1.3 server sends its session tickets after the
  // handshake, so the client picks them up while reading.
  auto connect = [&](const Config& c) {
    auto conn = Client(testing::DialLoopback(io_, port_), GetTLSConfig(c));
    std::string got = Exchange(conn, "abc\n", 4);
    const bool reused = conn->SessionReused();
    conn->Close();
    return std::pair{got, reused};
  };
  auto first = connect(insecure);
  ASSERT_EQ(first.first, "cba\n");
  auto second = connect(insecure);
  EXPECT_EQ(second.first, "cba\n");
  EXPECT_TRUE(second.second) << "the unverified client resumes its own sessions";
  // Runs last, when sessions for the same server name are already known from the unverified
  // connections. A full handshake must happen, and the untrusted certificate must make it fail.
  auto checked = connect(verifying);
  EXPECT_NE(checked.first.find("certificate verify failed"), std::string::npos) << checked.first;
  EXPECT_FALSE(checked.second);
}

TEST_F(TlsTest, MultiBuffersBothWaysBetweenOurOwnEnds) {
  Config sc;
  *sc.add_certificate() = Cert(TestCerts().leaf, Certificate::ENCIPHERMENT);
  auto [a, b] = testing::SocketPair(io_);
  auto server = Server(b, GetTLSConfig(sc));
  Config cc = ClientTrustingTheAuthority();
  auto client = Client(a, GetTLSConfig(cc, {WithDestination(kExampleTest)}));

  std::string payload;
  // Counting numbers make lost, repeated or swapped pieces visible. At just over 100000 bytes the
  // payload needs six full 16384-byte records (98304 bytes) and a seventh for the rest.
  for (int i = 0; payload.size() < 100000; ++i) payload += std::to_string(i) + ",";
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, payload);
  // Started without waiting, because the client's handshake needs the server to take part, and
  // that begins with the first ReadMultiBuffer below.
  auto sent = asio::co_spawn(io_, client->WriteMultiBuffer(std::move(mb)), asio::use_future);
  std::string got;
  while (got.size() < payload.size()) {
    auto r = Run(server->ReadMultiBuffer());
    ASSERT_TRUE(r) << r.error().String();
    got += r->String();
  }
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(got, payload);
  // The handshake already ran during the reads, so this returns the name from it without another
  // exchange.
  EXPECT_EQ(Run(server->HandshakeAddress()).String(), "example.test");

  // Closing one end ends the other's stream (without a closing alert).
  server->Close();
  auto end = Run(client->ReadMultiBuffer());
  ASSERT_FALSE(end);
  EXPECT_TRUE(buf::IsEndOfStream(end.error())) << end.error().String();
}

TEST(TlsSettingsTest, FoundInTheStreamSettingsOnlyWhenTheyAreTls) {
  MemoryStreamConfig with_tls;
  auto tls = std::make_shared<Config>();
  tls->set_server_name("x");
  with_tls.security_settings = tls;
  MemoryStreamConfig other;
  // Any other settings type serves here; a certificate message stands for security settings that
  // are not TLS.
  other.security_settings = std::make_shared<Certificate>();
  // The result is the very object held by the stream settings, not a copy, so it must not outlive
  // them.
  EXPECT_EQ(ConfigFromStreamSettings(&with_tls), tls.get());
  EXPECT_EQ(ConfigFromStreamSettings(&other), nullptr);
  EXPECT_EQ(ConfigFromStreamSettings(static_cast<const MemoryStreamConfig*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace norrix::transport::internet::tls
