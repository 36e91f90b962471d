/*
 * Tests how stream settings are resolved and how dialling, listening and header creation choose
 * their implementation by name or type. Settings messages carry a mark number, so a test can tell
 * which entry a lookup returned. The fixture registers one fake transport, "test.fresh", whose
 * creator yields mark 777 and whose dialer and listener record the call and then fail with a fixed
 * error. Registrations last for the whole process, while the global settings list is emptied
 * before and after each test.
 */
#include "core/transport/internet/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "core/common/buf/testing.h"
#include "core/common/registry.h"
#include "core/transport/config.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet {
namespace {

// Settings messages in these tests are SocketConfig values told apart by their mark.
serial::TypedMessage Marked(int32_t mark) {
  // The type name comes from the descriptor, so GetInstance can turn the value back into a
  // SocketConfig with the same mark.
  SocketConfig sc;
  sc.set_mark(mark);
  serial::TypedMessage tm;
  tm.set_type(SocketConfig::descriptor()->full_name());
  tm.set_value(sc.SerializeAsString());
  return tm;
}

// Gives -1 for null or for a message of another type, which no test uses as a mark, so a wrong
// result fails the comparison instead of crashing.
int32_t MarkOf(const MessagePtr& m) {
  const auto* sc = dynamic_cast<const SocketConfig*>(m.get());
  return sc ? sc->mark() : -1;
}

// Leaves the protocol number at its default; the name takes precedence over it in the lookup.
TransportConfig Entry(std::string name, int32_t mark) {
  TransportConfig tc;
  tc.set_protocol_name(std::move(name));
  *tc.mutable_settings() = Marked(mark);
  return tc;
}

// Leaves protocol_name empty, so the entry is matched through ProtocolName(p): WebSocket is found
// as "websocket".
TransportConfig EntryByEnum(TransportProtocol p, int32_t mark) {
  TransportConfig tc;
  tc.set_protocol(p);
  *tc.mutable_settings() = Marked(mark);
  return tc;
}

// Creators and dialers under names no real transport uses, registered once per process.
std::atomic<int> test_dials{0};
// Addresses the fake listener was asked for, in call order. The list outlives single tests, so a
// test clears it before counting on its content.
std::vector<std::string>* listened = new std::vector<std::string>();

// SetUp calls this before each test, but a second registration of the same name returns an error
// that Must does not tolerate, hence the once_flag.
void RegisterTestTransports() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(RegisterProtocolConfigCreatorByName("test.fresh", [] {
      auto sc = std::make_unique<SocketConfig>();
      // A mark that no entry in these tests uses: reading 777 proves that the message came from
      // the creator and not from a list.
      sc->set_mark(777);
      return sc;
    }));
    common::Must(RegisterTransportDialer(
        "test.fresh",
        [](session::Context, net::Destination, StreamSettings) -> Awaitable<Result<ConnectionPtr>> {
          // Counted before failing, so a test can tell that this dialer ran even though no
          // connection results.
          ++test_dials;
          co_return std::unexpected(errors::New("test dial"));
        }));
    common::Must(RegisterTransportListener("test.fresh",
                                           [](session::Context, net::Address a, net::Port p,
                                              StreamSettings, ConnHandler) -> Result<ListenerPtr> {
                                             listened->push_back(a.String() + ":" + p.String());
                                             return std::unexpected(errors::New("refused"));
                                           }));
  });
}

class TransportConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestTransports();
    // Null installs an empty list, so global entries applied by one test cannot satisfy a lookup
    // in the next.
    SetGlobalTransportSettings(nullptr);
  }
  void TearDown() override { SetGlobalTransportSettings(nullptr); }
};

TEST_F(TransportConfigTest, ProtocolNames) {
  // The number 7 has no name in ProtocolName and gives "unknown". The last two rows show that a
  // non-empty name wins over the number and is kept as written, including its case: "Tcp" does not
  // become "tcp".
  struct Case {
    int protocol;
    std::string name;  // protocol_name field
    std::string want;
  } cases[] = {
      {0, "", "tcp"},       {1, "", "udp"},      {2, "", "mkcp"},
      {3, "", "websocket"}, {4, "", "http"},     {5, "", "domainsocket"},
      {7, "", "unknown"},   {3, "quic", "quic"}, {0, "Tcp", "Tcp"},
  };
  for (const Case& c : cases) {
    StreamConfig sc;
    sc.set_protocol(static_cast<TransportProtocol>(c.protocol));
    sc.set_protocol_name(c.name);
    EXPECT_EQ(GetEffectiveProtocol(&sc), c.want) << c.protocol << " " << c.name;
  }
  EXPECT_EQ(GetEffectiveProtocol(nullptr), "tcp");
}

TEST_F(TransportConfigTest, SettingsLookupOrder) {
  // No protocol_name is set, so the lookup key is "websocket". The entry with mark 1 has another
  // name; marks 2 and 3 both match, one by name and one by number, and the earlier one is taken.
  StreamConfig sc;
  sc.set_protocol(core::transport::internet::WebSocket);
  *sc.add_transport_settings() = Entry("test.other", 1);
  *sc.add_transport_settings() = Entry("websocket", 2);  // found for the enum value
  *sc.add_transport_settings() = EntryByEnum(core::transport::internet::WebSocket, 3);
  auto got = GetEffectiveTransportSettings(&sc);
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(MarkOf(*got), 2);  // the first of two matching entries

  // An entry given by enum is found by name.
  StreamConfig by_name;
  by_name.set_protocol_name("websocket");
  *by_name.add_transport_settings() = EntryByEnum(core::transport::internet::WebSocket, 4);
  EXPECT_EQ(MarkOf(*GetEffectiveTransportSettings(&by_name)), 4);

  // No entry in the stream settings: the global list, then a fresh message from the creator.
  StreamConfig fresh;
  fresh.set_protocol_name("test.fresh");
  // Neither the stream settings nor the global list has an entry yet, so the creator's 777 comes
  // back. The steps below add a global entry (5) and then a stream entry (6), each overriding the
  // source before it.
  EXPECT_EQ(MarkOf(*GetEffectiveTransportSettings(&fresh)), 777);
  transport::Config global;
  *global.add_transport_settings() = Entry("test.fresh", 5);
  transport::Apply(&global);
  transport::Apply(nullptr);  // an absent message changes nothing
  EXPECT_EQ(MarkOf(*GetEffectiveTransportSettings(&fresh)), 5);
  *fresh.add_transport_settings() = Entry("test.fresh", 6);
  EXPECT_EQ(MarkOf(*GetEffectiveTransportSettings(&fresh)), 6);
}

TEST_F(TransportConfigTest, UndecodableEntryStopsTheLookup) {
  StreamConfig sc;
  sc.set_protocol_name("test.fresh");
  TransportConfig bad = Entry("test.fresh", 1);
  // The type stays valid and only the value is broken, so the lookup matches this entry and then
  // fails to decode it. The intact entry with mark 2 must not be used instead.
  bad.mutable_settings()->set_value("\xff\xff\xff");
  *sc.add_transport_settings() = bad;
  *sc.add_transport_settings() = Entry("test.fresh", 2);
  auto got = GetEffectiveTransportSettings(&sc);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().String().find("cannot decode"), std::string::npos);
}

TEST_F(TransportConfigTest, ToMemoryStreamConfig) {
  // Absent stream settings take the "tcp" entry of the global list.
  transport::Config global;
  *global.add_transport_settings() = Entry("tcp", 9);
  transport::Apply(&global);
  // Null settings resolve to the name "tcp". No "tcp" creator is registered by this fixture, so
  // the global entry with mark 9 supplies the settings.
  auto absent = ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(absent) << absent.error().String();
  EXPECT_EQ((*absent)->protocol_name, "tcp");
  EXPECT_EQ(MarkOf((*absent)->protocol_settings), 9);
  EXPECT_EQ((*absent)->socket_settings, nullptr);
  EXPECT_EQ((*absent)->security_settings, nullptr);

  StreamConfig sc;
  sc.set_protocol_name("test.fresh");
  sc.mutable_socket_settings()->set_mark(42);
  *sc.add_security_settings() = Marked(1);  // security_type empty: no security layer
  // The global list still holds only "tcp", so "test.fresh" falls through to its creator and gives
  // 777.
  auto mem = ToMemoryStreamConfig(&sc);
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->protocol_name, "test.fresh");
  EXPECT_EQ(MarkOf((*mem)->protocol_settings), 777);
  ASSERT_NE((*mem)->socket_settings, nullptr);
  EXPECT_EQ((*mem)->socket_settings->mark(), 42);
  EXPECT_TRUE((*mem)->security_type.empty());
  EXPECT_EQ((*mem)->security_settings, nullptr);

  // The matching security entry; without one, a default message of the named type.
  sc.set_security_type(SocketConfig::descriptor()->full_name());
  *sc.add_security_settings() = Marked(2);
  // Both security entries, marks 1 and 2, now have the selected type; the first one wins. Mark 1
  // was present before too, but was ignored while security_type was empty.
  mem = ToMemoryStreamConfig(&sc);
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->security_type, "norrix.core.transport.internet.SocketConfig");
  EXPECT_EQ(MarkOf((*mem)->security_settings), 1);
  // No security entry has this type, so the result is a default ProxyConfig, checked by its
  // dynamic type because it has no mark.
  sc.set_security_type(ProxyConfig::descriptor()->full_name());
  mem = ToMemoryStreamConfig(&sc);
  ASSERT_TRUE(mem);
  EXPECT_NE(dynamic_cast<const ProxyConfig*>((*mem)->security_settings.get()), nullptr);

  // Each row fails at a different step. Protocol 7 becomes "unknown", which matches neither the
  // "tcp" entries nor a creator. Protocol 0 finds the "tcp" entry, so resolution gets as far as
  // the security type and fails there.
  struct Fail {
    int protocol;
    std::string security_type;
    std::string want;
  } fails[] = {
      {7, "", "norrix/core/transport/internet: unknown transport protocol: unknown"},
      {0, "no.such.Type", "Serial: Unknown type: no.such.Type"},
  };
  for (const Fail& f : fails) {
    StreamConfig s;
    s.set_protocol(static_cast<TransportProtocol>(f.protocol));
    *s.add_transport_settings() = Entry("tcp", 1);
    s.set_security_type(f.security_type);
    auto r = ToMemoryStreamConfig(&s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), f.want);
  }
}

TEST_F(TransportConfigTest, DuplicateRegistrationsFail) {
  // The name is checked before anything is stored, so the null creator is refused and the one from
  // the fixture stays in place for other tests.
  EXPECT_EQ(RegisterProtocolConfigCreatorByName("test.fresh", nullptr).String(),
            "norrix/core/transport/internet: protocol test.fresh is already registered");
  EXPECT_EQ(RegisterTransportDialer("test.fresh", nullptr).String(),
            "norrix/core/transport/internet: test.fresh dialer already registered");
  Error l = RegisterTransportListener("test.fresh", nullptr);
  EXPECT_EQ(l.String(), "norrix/core/transport/internet: test.fresh listener already registered.");
  EXPECT_EQ(l.Severity(), log::Severity::kError);
}

TEST_F(TransportConfigTest, DialPicksTheTransportByNetwork) {
  StreamConfig sc;
  sc.set_protocol_name("test.fresh");
  // Dereferenced without a check: the creator registered by the fixture makes this resolution
  // succeed.
  StreamSettings settings = *ToMemoryStreamConfig(&sc);
  auto dial = [&](net::Destination d, StreamSettings s) {
    return buf::testing::RunSync(Dial(session::Context(), d, s));
  };
  // The counter is shared by the whole process, so the checks compare with its value at this point
  // and not with zero.
  int before = test_dials;
  auto tcp = dial(net::TCPDestination(net::LocalHostIP(), net::Port(1)), settings);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().String(), "test dial");
  EXPECT_EQ(test_dials, before + 1);
  // UDP always goes to the "udp" transport, whatever the settings name. Its connection lives on
  // the loop that dialled it, so the loop outlives the connection here.
  {
    asio::io_context io;
    auto udp = asio::co_spawn(
        io,
        Dial(session::Context(), net::UDPDestination(net::LocalHostIP(), net::Port(1)), settings),
        asio::use_future);
    // The coroutine runs only inside run(), on this thread, so run() has to come before get(),
    // which would otherwise wait forever.
    io.run();
    auto conn = udp.get();
    // Whether the UDP dial succeeds is not checked; what counts is that the fake dialer's counter
    // below has not moved.
    if (conn) (*conn)->Close();
  }
  EXPECT_EQ(test_dials, before + 1);

  auto raw =
      dial(net::Destination{net::LocalHostIP(), net::Port(1), net::Network::RawTCP}, settings);
  EXPECT_EQ(raw.error().String(), "norrix/core/transport/internet: unknown network RawTCP");
  // Resolved settings are shared read-only, so the name is changed in a copy. The copy still holds
  // valid protocol settings; only the dialer lookup can fail.
  auto other = std::make_shared<MemoryStreamConfig>(*settings);
  other->protocol_name = "test.none";
  auto none = dial(net::TCPDestination(net::LocalHostIP(), net::Port(1)), other);
  EXPECT_EQ(none.error().String(),
            "norrix/core/transport/internet: test.none dialer not registered");
}

TEST_F(TransportConfigTest, ListenTCPResolvesLocalhostAndWrapsFailures) {
  StreamConfig sc;
  sc.set_protocol_name("test.fresh");
  StreamSettings settings = *ToMemoryStreamConfig(&sc);
  // Drops addresses recorded earlier, since the comparison below covers the whole list.
  listened->clear();
  auto r = ListenTCP(session::Context(), net::DomainAddress("localhost"), net::Port(81), settings,
                     nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(),
            "norrix/core/transport/internet: failed to listen on address: 127.0.0.1:81 > refused");
  (void)ListenTCP(session::Context(), net::DomainAddress("LocalHost"), net::Port(82), settings,
                  nullptr);
  EXPECT_EQ(*listened, (std::vector<std::string>{"127.0.0.1:81", "LocalHost:82"}));

  auto other = std::make_shared<MemoryStreamConfig>(*settings);
  other->protocol_name = "test.none";
  // The null handler is never called here, because no listener exists under this name.
  r = ListenTCP(session::Context(), net::AnyIP(), net::Port(1), other, nullptr);
  EXPECT_EQ(r.error().String(),
            "norrix/core/transport/internet: test.none listener not registered.");
}

// An object that is a connection authenticator but no packet header.
class PassThrough : public ConnectionAuthenticator {
 public:
  std::shared_ptr<Connection> Client(std::shared_ptr<Connection> c) override { return c; }
  std::shared_ptr<Connection> Server(std::shared_ptr<Connection> c) override { return c; }
};

TEST_F(TransportConfigTest, HeaderFactoriesCheckTheKind) {
  // Config registrations are process-wide like the transports above, so this one is also made only
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<ProxyConfig>(
        [](const session::Context&, const ProxyConfig&) -> Result<std::shared_ptr<common::Object>> {
          return std::make_shared<PassThrough>();
        }));
  });
  ProxyConfig registered;
  EXPECT_TRUE(CreateConnectionAuthenticator(registered));
  // Creation itself works, as the line above shows, but the object made is a PassThrough, which is
  // no packet header, so the kind check reports an error.
  auto ph = CreatePacketHeader(registered);
  ASSERT_FALSE(ph);
  EXPECT_EQ(ph.error().String(), "norrix/core/transport/internet: not a packet header");

  // This test registers nothing for TransportConfig, so the failure comes from the missing creator
  // and not from the object's kind. Only the end of the message is compared.
  TransportConfig unregistered;
  auto ca = CreateConnectionAuthenticator(unregistered);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().String().ends_with(" is not registered")) << ca.error().String();
}

}  // namespace
}  // namespace norrix::transport::internet
