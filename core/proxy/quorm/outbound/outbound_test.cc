/*
 * Tests the outbound from its pure helpers up to whole sessions over loopback. MakeClient and
 * MakeServer build the two ends from configurations, and StartProcess runs Process on a task loop
 * while the test thread plays the client through a Session's pipes. Process leaves interrupting
 * the link to its caller, so the tests await its result and then call FinishLink. Learned servers
 * are tested twice: by direct calls to HandleCommand, and through a main inbound whose responses
 * announce a detour.
 */
#include "core/proxy/quorm/outbound/outbound.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/common/mux/marker.h"
#include "core/common/task/testing.h"
#include "core/instance.h"
#include "core/proxy/quorm/testing/peers.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"

namespace norrix::proxy::quorm::outbound {
namespace {

using protocol::RequestCommand;
using protocol::SecurityType;
using proxy::testing::FakeDialer;
using proxy::testing::FakeDispatcher;
using proxy::testing::SessionContext;
using quorm::testing::QuormListener;
using quorm::testing::UserMessage;

// Used at both ends: MakeServer registers this ID as a user, and most clients here speak with it.
constexpr char kAliceID[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

const net::Destination kTarget =
    net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));

TEST(QuormOutboundTest, RequestOptions) {
  struct Case {
    SecurityType security;
    bool padding;
    uint8_t option;
  };
  // LEGACY with padding asked for pins the dependency between the bits: it has no size mask, so it
  // gets no padding and stays 0x01. For NONE the request matters, as 0x05 with the padding bit
  // 0x08 added makes 0x0D.
  const Case cases[] = {
      {SecurityType::UNKNOWN, false, 0x01},
      {SecurityType::LEGACY, false, 0x01},
      {SecurityType::LEGACY, true, 0x01},
      {SecurityType::AES128_GCM, false, 0x0D},
      {SecurityType::CHACHA20_POLY1305, false, 0x0D},
      {SecurityType::NONE, false, 0x05},
      {SecurityType::NONE, true, 0x0D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestOptions(c.security, c.padding), c.option)
        << SecurityType_Name(c.security) << " padding " << c.padding;
  }
}

TEST(QuormOutboundTest, CommandForTarget) {
  const std::string mux(mux::kMuxMarkerDomain);
  struct Case {
    net::Destination target;
    RequestCommand command;
  };
  // Two different ports show that the marker is matched by its domain alone. The last row shows
  // that the match is exact: a name below the marker's domain is an ordinary TCP target.
  const Case cases[] = {
      {kTarget, RequestCommand::kTCP},
      {net::UDPDestination(net::ParseAddress("10.0.0.1"), net::Port(53)), RequestCommand::kUDP},
      {net::TCPDestination(net::DomainAddress(mux), net::Port(9527)), RequestCommand::kMux},
      {net::TCPDestination(net::DomainAddress(mux), net::Port(1)), RequestCommand::kMux},
      {net::TCPDestination(net::DomainAddress("x." + mux), net::Port(1)), RequestCommand::kTCP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandFor(c.target), c.command) << c.target.String();
  }
}

TEST(QuormOutboundTest, PaddingFlag) {
  struct Case {
    const char* dotted;  // null: unset
    const char* upper;
    bool on;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, true},
      {"NOT_DEFINED_AT_ALL", nullptr, false},
      {"not_defined_at_all", nullptr, true},
      {nullptr, "1", true},
      {nullptr, "NOT_DEFINED_AT_ALL", false},
      {"NOT_DEFINED_AT_ALL", "1", false},  // the dotted name wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.dotted ? c.dotted : "<unset>") << " / " << (c.upper ? c.upper : "<unset>"));
    // Both variables are set or removed for each row, so neither the row before nor the
    // environment the test was started in can leak into the result.
    if (c.dotted) {
      ::setenv("norrix.quorm.padding", c.dotted, 1);
    } else {
      ::unsetenv("norrix.quorm.padding");
    }
    if (c.upper) {
      ::setenv("NORRIX_QUORM_PADDING", c.upper, 1);
    } else {
      ::unsetenv("NORRIX_QUORM_PADDING");
    }
    // This reads the environment on each call, which lets the rows differ within one process;
    // PaddingEnabled would only return the stored switch.
    EXPECT_EQ(ReadPaddingFlag(), c.on);
  }
  ::unsetenv("norrix.quorm.padding");
  ::unsetenv("NORRIX_QUORM_PADDING");
}

// An empty `users` is allowed here and gives an endpoint that Handler::New refuses.
protocol::ServerEndpoint Endpoint(const net::Destination& dest, std::vector<protocol::User> users) {
  protocol::ServerEndpoint ep;
  *ep.mutable_address() = net::NewIPOrDomain(dest.address);
  ep.set_port(dest.port.Value());
  for (auto& u : users) *ep.add_user() = std::move(u);
  return ep;
}

// Default options take their padding from the process-wide switch, which stays off as long as
// Register has not run.
std::shared_ptr<Handler> MakeClient(std::vector<protocol::ServerEndpoint> servers,
                                    Options options = {}) {
  Config config;
  for (auto& s : servers) *config.add_receiver() = std::move(s);
  auto client = Handler::New({}, config, std::move(options));
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a handler.
  EXPECT_TRUE(client) << client.error().String();
  return client ? *client : nullptr;
}

// Alice is added to whatever configuration is passed, so each server made here accepts clients
// that use kAliceID.
std::shared_ptr<inbound::Handler> MakeServer(inbound::Config config = {}) {
  *config.add_user() = UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM);
  auto server = inbound::Handler::New({}, config);
  EXPECT_TRUE(server) << server.error().String();
  return *server;
}

// One outbound session: the test writes the uplink and reads the downlink.
struct Session {
  transport::Link outbound;
  std::shared_ptr<transport::pipe::Writer> uplink;
  std::shared_ptr<transport::pipe::Reader> downlink;

  Session() {
    // The two pipes are crossed over: the handler reads what the test writes to `uplink`, and what
    // the handler writes comes out of `downlink`.
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    outbound = {up_reader, down_writer};
    uplink = up_writer;
    downlink = down_reader;
  }
  // Each part is one write.
  void Send(std::vector<std::string_view> parts) {
    for (std::string_view p : parts) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, p);
      // A failed ASSERT returns from Send only; the calling test carries on after it.
      ASSERT_FALSE(buf::testing::RunSync(uplink->WriteMultiBuffer(std::move(mb))));
    }
  }
};

std::future<Error> StartProcess(std::shared_ptr<Handler> client, session::Context ctx,
                                const transport::Link& link, FakeDialer& dialer) {
  task::DefaultLoops().Start();
  // The client, context and link are copied into the lambda, but the dialer is captured by
  // reference and has to outlive the run. Callers keep it in scope until they have awaited the
  // future.
  return task::testing::Spawn(task::DefaultLoops().Next(),
                              [=, &dialer]() { return client->Process(ctx, link, dialer); });
}

// For sessions with a target. A test that needs a context without one calls the other overload.
std::future<Error> StartProcess(std::shared_ptr<Handler> client, const net::Destination& target,
                                const transport::Link& link, FakeDialer& dialer) {
  return StartProcess(std::move(client), SessionContext({}, {}, target), link, dialer);
}

// Ends the session as the outbound handler does after Process.
void FinishLink(const transport::Link& link, const Error& err) {
  // After a failure the downlink is broken off with an error. After a success it is closed
  // normally, so its reader can still take what is left in the pipe and then sees the end of the
  // stream.
  if (err) {
    transport::pipe::CloseError(link.writer);
  } else {
    common::Close(link.writer);
  }
  // Done in both cases, as nobody reads the uplink once Process has returned.
  transport::pipe::CloseError(link.reader);
}

// Our outbound against our inbound over loopback, for every security the client can be given,
// with and without padding, for a stream and for datagrams.
TEST(QuormOutboundTest, RelaysThroughTheInbound) {
  auto server = MakeServer();
  auto dispatcher = std::make_shared<FakeDispatcher>();
  QuormListener listener(server, dispatcher);

  // The fixed seed gives the same 300000 bytes on each run, so a failure can be repeated.
  std::string big(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());

  struct Case {
    SecurityType security;
    bool padding;
  };
  const Case cases[] = {
      {SecurityType::LEGACY, false},     {SecurityType::LEGACY, true},
      {SecurityType::AES128_GCM, false}, {SecurityType::CHACHA20_POLY1305, false},
      {SecurityType::NONE, false},       {SecurityType::NONE, true},
  };
  size_t sessions = 0;
  for (const Case& c : cases) {
    for (bool udp : {false, true}) {
      SCOPED_TRACE(::testing::Message() << SecurityType_Name(c.security) << " padding " << c.padding
                                        << (udp ? " udp" : " tcp"));
      Options options;
      options.padding = c.padding;
      // The server's user is registered with AES128_GCM throughout, while the client's security
      // changes from case to case: the inbound has to follow what the request header says.
      auto client =
          MakeClient({Endpoint(listener.Dest(), {UserMessage(kAliceID, "", c.security)})}, options);
      const net::Destination target =
          udp ? net::UDPDestination(net::ParseAddress("10.0.0.1"), net::Port(53)) : kTarget;
      FakeDialer dialer;
      Session s;
      auto done = StartProcess(client, target, s.outbound, dialer);
      // The stream is written as 6, 100000 and 200000 bytes. Each string of the datagram case is
      // one write and stands for one datagram.
      const std::vector<std::string> sent =
          udp ? std::vector<std::string>{"ping", "a second datagram", std::string(1400, 'd')}
              : std::vector<std::string>{"hello ", big.substr(0, 100000), big.substr(100000)};
      for (const std::string& p : sent) s.Send({p});
      // The uplink has to end before the await, since Process would otherwise still be relaying
      // it.
      s.uplink->Close();
      Error err = task::testing::Await(std::move(done));
      EXPECT_FALSE(err) << err.String();
      FinishLink(s.outbound, err);
      // The downlink is first read here, after Process has returned, so the whole answer waits in
      // the pipe until now: 300006 bytes in the stream case.
      auto [parts, end] = buf::testing::RunSync(quorm::testing::DrainParts(s.downlink));
      EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      // Datagrams have to keep their bounds, so they are compared part by part. A stream may be
      // cut anywhere on its way, so only the joined bytes count.
      if (udp) {
        EXPECT_EQ(parts, sent);
      } else {
        std::string all;
        for (const auto& p : parts) all += p;
        // Comparing inside EXPECT_TRUE keeps 300000 random bytes out of a failure's output; the
        // size is printed instead.
        EXPECT_TRUE(all == "hello " + big) << all.size() << " bytes back";
      }
      ++sessions;
      // One listener and one dispatcher serve all cases, so the expected number grows by one per
      // session, up to 6 cases times 2 networks, 12 in all.
      auto results = listener.WaitResults(sessions);
      // This has to be an ASSERT, because the next lines call back(), which is undefined on an
      // empty vector.
      ASSERT_EQ(results.size(), sessions);
      EXPECT_FALSE(results.back()) << results.back().String();
      ASSERT_EQ(dispatcher->Dests().size(), sessions);
      EXPECT_EQ(dispatcher->Dests().back().String(), target.String());
      EXPECT_EQ(dialer.Dialed(), std::vector<net::Destination>{listener.Dest()});
    }
  }
  server->Close();
}

// A destination that speaks first: the request header leaves without a payload after the short
// wait, and the answer comes back.
TEST(QuormOutboundTest, ServerSpeaksFirst) {
  auto server = MakeServer();
  // In this mode the dispatcher keeps the link for the test, which then plays the destination
  // itself.
  auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  QuormListener listener(server, dispatcher);
  auto client = MakeClient(
      {Endpoint(listener.Dest(), {UserMessage(kAliceID, "", SecurityType::AES128_GCM)})});
  FakeDialer dialer;
  Session s;
  auto done = StartProcess(client, kTarget, s.outbound, dialer);
  // Nothing has been written to the uplink yet, so a dispatch at the inbound proves that the
  // request header left without a payload.
  ASSERT_TRUE(dispatcher->WaitDispatches(1));
  transport::Link held = dispatcher->HeldAt(0);
  ASSERT_FALSE(buf::testing::RunSync(
      held.writer->WriteMultiBuffer(buf::testing::MakeMulti({"220 welcome"}))));
  auto greeting = buf::testing::RunSync(s.downlink->ReadMultiBuffer());
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->String(), "220 welcome");
  // The test owns the buffers it has read and gives them back itself.
  buf::ReleaseMulti(*greeting);
  s.Send({"QUIT"});
  s.uplink->Close();
  auto up = buf::testing::RunSync(proxy::testing::Drain(held.reader));
  EXPECT_EQ(up.first, "QUIT");
  // Ends the response body. Until then the response direction has more to wait for, so this has to
  // come before the await below.
  common::Close(held.writer);
  Error err = task::testing::Await(std::move(done));
  EXPECT_FALSE(err) << err.String();
  FinishLink(s.outbound, err);
  server->Close();
}

TEST(QuormOutboundTest, SessionFailures) {
  auto server = MakeServer();
  auto dispatcher = std::make_shared<FakeDispatcher>();
  QuormListener listener(server, dispatcher);
  auto client = MakeClient(
      {Endpoint(listener.Dest(), {UserMessage(kAliceID, "", SecurityType::AES128_GCM)})});
  struct Case {
    std::string name;
    bool target;
    bool end_uplink_at_once;
    std::vector<std::string> errors;  // in order in the error's text
  };
  // In the second row the expected texts run from the outermost message to its cause, the end of
  // stream that the first-payload copy met.
  const Case cases[] = {
      {"no target", false, false, {"target not specified"}},
      {"uplink ends before any payload",
       true,
       true,
       {"connection ends", "failed to write first payload", "EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialer dialer;
    Session s;
    // Closed before Process starts, so the first read finds the end of the stream instead of
    // running into the timeout.
    if (c.end_uplink_at_once) s.uplink->Close();
    session::Context ctx = c.target ? SessionContext({}, {}, kTarget) : SessionContext({}, {});
    Error err = task::testing::Await(StartProcess(client, ctx, s.outbound, dialer));
    ASSERT_TRUE(err);
    size_t at = 0;
    for (const std::string& part : c.errors) {
      // Each search starts where the last match began, which checks the order as well. Once a part
      // is missing, `at` is npos and the later searches fail too.
      at = err.String().find(part, at);
      EXPECT_NE(at, std::string::npos) << part << " in " << err.String();
    }
    FinishLink(s.outbound, err);
    // The session without a target also dials once, since Process looks at the target only after
    // it has a connection.
    EXPECT_EQ(dialer.Dialed().size(), 1u);
  }
  // The server side saw the connections close (the second one's request header had left).
  EXPECT_EQ(listener.WaitResults(2).size(), 2u);
  server->Close();
}

TEST(QuormOutboundTest, DialAttempts) {
  auto user = [] { return std::vector{UserMessage(kAliceID, "", SecurityType::AES128_GCM)}; };
  // Nothing is contacted at these three addresses: the dialer records the one it was asked for and
  // connects to the redirect below.
  const net::Destination a = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(1));
  const net::Destination b = net::TCPDestination(net::ParseAddress("10.0.0.2"), net::Port(2));
  const net::Destination c = net::TCPDestination(net::ParseAddress("10.0.0.3"), net::Port(3));
  auto server = MakeServer();
  auto dispatcher = std::make_shared<FakeDispatcher>();
  QuormListener listener(server, dispatcher);

  struct Case {
    std::string name;
    int fail_first;
    std::vector<net::Destination> dialed;
    std::vector<int64_t> pauses_ms;
    bool ok;
  };
  // One refusal costs a pause of 0 ms and moves on to b. With five refusals the turn goes round
  // from c back to a, and the pauses rise by 200 ms each; there are as many pauses as failures, so
  // one follows the last attempt too.
  const Case cases[] = {
      {"the first server refuses", 1, {a, b}, {0}, true},
      {"every attempt fails", 5, {a, b, c, a, b}, {0, 200, 400, 600, 800}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Shared with the sleeper, which the handler keeps in its options, so the record lives at
    // least as long as the handler may write to it.
    auto pauses = std::make_shared<std::vector<int64_t>>();
    Options options;
    // Notes the pause and returns at once, which spares the test the 2000 ms that the second case
    // would otherwise wait.
    options.sleeper = [pauses](std::chrono::milliseconds d) -> Awaitable<void> {
      pauses->push_back(d.count());
      co_return;
    };
    // Made anew for each case so that the picker starts at the first server again. With a shared
    // client the order of dials would depend on the case before.
    auto client =
        MakeClient({Endpoint(a, user()), Endpoint(b, user()), Endpoint(c, user())}, options);
    FakeDialer dialer;
    dialer.fail_first = k.fail_first;
    dialer.redirect = listener.Dest();  // what gets through reaches our inbound
    Session s;
    s.Send({"x"});
    s.uplink->Close();
    Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
    FinishLink(s.outbound, err);
    EXPECT_EQ(dialer.Dialed(), k.dialed);
    EXPECT_EQ(*pauses, k.pauses_ms);
    if (k.ok) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Severity(), log::Severity::kWarning);
      EXPECT_NE(err.String().find("failed to find an available destination"), std::string::npos);
      EXPECT_NE(err.String().find("all retry attempts failed"), std::string::npos);
    }
  }
  server->Close();
}

TEST(QuormOutboundTest, RefusesUnusableConfigurations) {
  // Setting the type is enough, because New refuses the account by its type's name.
  protocol::User socks_user;
  socks_user.mutable_account()->set_type("norrix.core.proxy.socks.Account");
  struct Case {
    std::string name;
    std::vector<protocol::ServerEndpoint> servers;
    std::string error;
  };
  // The error text tells which check refused the configuration. A malformed ID already fails while
  // the endpoint is converted, whereas the foreign account passes the conversion and is caught by
  // the check on account types after it.
  const Case cases[] = {
      {"no server", {}, "0 target server"},
      {"a server without users", {Endpoint(kTarget, {})}, "no user for server example.com:80"},
      {"an ID that is no UUID",
       {Endpoint(kTarget, {UserMessage("nope", "", SecurityType::NONE)})},
       "failed to parse server spec"},
      {"another protocol's account",
       {Endpoint(kTarget, {socks_user})},
       "not a Quorm account: norrix.core.proxy.socks.Account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    for (const auto& s : c.servers) *config.add_receiver() = s;
    auto h = Handler::New({}, config);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().String().find(c.error), std::string::npos) << h.error().String();
  }
}

// A null `host` leaves the command's host unset. ID and level are the same in each command, so two
// announcements can differ only in host, port, number of alternate IDs and minutes, and the
// minutes are not part of an entry's identity.
std::shared_ptr<protocol::CommandSwitchAccount> SwitchTo(const char* host, uint16_t port,
                                                         uint8_t minutes, uint16_t alter_ids = 2) {
  auto c = std::make_shared<protocol::CommandSwitchAccount>();
  if (host) c->host = net::ParseAddress(host);
  c->port = net::Port(port);
  c->id = *uuid::ParseString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  c->alter_ids = alter_ids;
  c->level = 1;
  c->valid_min = minutes;
  return c;
}

TEST(QuormOutboundTest, LearnedServers) {
  const net::Destination configured =
      net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(443));
  auto client =
      MakeClient({Endpoint(configured, {UserMessage(kAliceID, "", SecurityType::AES128_GCM)})});
  auto& list = *client->servers();
  // Indexes the whole list: 0 is the configured server, and learned ones start at 1. Looking a
  // position up is not a pure read, as it also drops invalid servers found there.
  auto learned = [&](size_t i) { return list.GetServer(i); };

  // Without a host the server that answered is meant; the learned user speaks the session's
  // security.
  client->HandleCommand(SwitchTo(nullptr, 8000, 5).get(), configured,
                        SecurityType::CHACHA20_POLY1305);
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(learned(1)->Destination().String(), "tcp:192.0.2.1:8000");
  auto user = learned(1)->PickUser();
  const auto& account = dynamic_cast<const MemoryAccount&>(*user->account);
  EXPECT_EQ(account.Security(), SecurityType::CHACHA20_POLY1305);
  EXPECT_EQ(account.ID().String(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(account.AlterIDs().size(), 2u);
  EXPECT_EQ(user->level, 1u);
  EXPECT_EQ(user->email, "");

  struct Step {
    std::string name;
    std::shared_ptr<protocol::ResponseCommand> command;
    size_t size_after;
  };
  const Step steps[] = {
      {"the same announcement again renews the entry", SwitchTo(nullptr, 8000, 5), 2},
      {"the same server named by host", SwitchTo("192.0.2.1", 8000, 9), 2},
      {"another port", SwitchTo(nullptr, 8001, 5), 3},
      {"another user on the same port", SwitchTo(nullptr, 8001, 5, 7), 4},
      {"valid for 0 minutes: never usable", SwitchTo("192.0.2.9", 8000, 0), 4},
      {"another command", std::make_shared<protocol::ResponseCommand>(), 4},
      {"no command", nullptr, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    client->HandleCommand(s.command.get(), configured, SecurityType::CHACHA20_POLY1305);
    EXPECT_EQ(list.Size(), s.size_after);
  }

  // A server that keeps announcing new ports cannot grow the list without bound.
  for (uint16_t port = 9000; port < 9200; ++port) {
    // Ports 9000 to 9199 give remainders 0 to 199, so the minutes run from 1 to 200 and each
    // announcement outlasts the ones before it. The cap therefore pushes out the oldest ports
    // first, and 9168 to 9199 remain.
    client->HandleCommand(SwitchTo(nullptr, port, static_cast<uint8_t>(1 + port % 200)).get(),
                          configured, SecurityType::CHACHA20_POLY1305);
    // Checked after each call and not only at the end: the call that pushes an entry out also has
    // to take its server off the list.
    EXPECT_LE(list.Size(), 1 + kMaxLearnedServers);
  }
  EXPECT_EQ(list.Size(), 1 + kMaxLearnedServers);
  // The configured server stays, and the entries kept are the ones that last longest.
  EXPECT_EQ(learned(0)->Destination(), configured);
  for (size_t i = 1; i < list.Size(); ++i) {
    // In numbers, the remainder has to be at least 200 - 32 = 168, which also shows that the
    // entries on ports 8000 and 8001 are gone.
    EXPECT_GE(learned(i)->Destination().port.Value() % 200, 200 - kMaxLearnedServers);
  }
}

// The detour road: the first session's response moves the client to the detour inbound, whose
// handler made a user for the client's e-mail; the next session goes there and is served.
TEST(QuormOutboundTest, FollowsTheDetour) {
  // From its configuration this inbound knows only Alice. The client below uses another ID, so its
  // session can be served here only with the user that the announcement told it about.
  auto detour = MakeServer();
  auto detour_dispatcher = std::make_shared<FakeDispatcher>();
  QuormListener detour_listener(detour, detour_dispatcher);

  // Gives the main inbound a way to find its detour. GetHandler ignores the tag and returns the
  // one handler it was built with, so a wrong tag in the configuration would not show up here.
  class OneHandlerManager final : public features::inbound::Manager {
   public:
    explicit OneHandlerManager(std::shared_ptr<features::inbound::Handler> h) : h_(std::move(h)) {}
    Error Start() override { return {}; }
    Error Close() override { return {}; }
    features::TypeKey Type() const override { return features::inbound::ManagerType(); }
    Error AddHandler(session::Context, std::shared_ptr<features::inbound::Handler>) override {
      return {};
    }
    Result<std::shared_ptr<features::inbound::Handler>> GetHandler(session::Context,
                                                                   std::string_view) override {
      return h_;
    }
    Error RemoveHandler(session::Context, std::string_view) override { return {}; }

   private:
    std::shared_ptr<features::inbound::Handler> h_;
  };
  class DetourHandler final : public features::inbound::Handler {
   public:
    DetourHandler(std::shared_ptr<proxy::Inbound> p, net::Port port)
        : p_(std::move(p)), port_(port) {}
    Error Start() override { return {}; }
    Error Close() override { return {}; }
    std::string Tag() const override { return "detour"; }
    // The port is that of the detour's real listener; the client can reach the detour only if the
    // announcement carries it.
    features::inbound::RandomInboundProxy GetRandomInboundProxy() override {
      return {p_, port_, 5};
    }

   private:
    std::shared_ptr<proxy::Inbound> p_;
    net::Port port_;
  };

  auto instance = core::Instance::NewEmpty();
  // The manager has to be in the instance before the main inbound is made, since that inbound gets
  // its features through the instance's creator context.
  ASSERT_FALSE(instance->AddFeature(std::make_shared<OneHandlerManager>(
      std::make_shared<DetourHandler>(detour, detour_listener.Dest().port))));
  inbound::Config main_config;
  main_config.mutable_detour()->set_to("detour");
  *main_config.add_user() = UserMessage("11111111-2222-3333-4444-555555555555", "carol@example.com",
                                        SecurityType::AES128_GCM);
  auto main_server = inbound::Handler::New(instance->CreatorContext(), main_config);
  ASSERT_TRUE(main_server) << main_server.error().String();
  auto main_dispatcher = std::make_shared<FakeDispatcher>();
  QuormListener main_listener(*main_server, main_dispatcher);

  auto client = MakeClient({Endpoint(
      main_listener.Dest(),
      {UserMessage("11111111-2222-3333-4444-555555555555", "", SecurityType::AES128_GCM)})});
  // The picker's turn passed the list's end before the first command came: the second session
  // takes the configured server again, the third the learned one.
  const std::vector<net::Destination> expected = {main_listener.Dest(), main_listener.Dest(),
                                                  detour_listener.Dest()};
  // The sessions run strictly one after another, because the response to one decides what the next
  // can pick. While the list held one server, the first pick moved the turn to 1. The second
  // session wraps round to index 0 although the list has grown to two, and the third takes index
  // 1, the detour.
  for (const net::Destination& want : expected) {
    SCOPED_TRACE(want.String());
    FakeDialer dialer;
    Session s;
    s.Send({"hi"});
    s.uplink->Close();
    Error err = task::testing::Await(StartProcess(client, kTarget, s.outbound, dialer));
    EXPECT_FALSE(err) << err.String();
    FinishLink(s.outbound, err);
    // The dispatchers echo what they get, so the same text coming back shows that the session was
    // served and not merely connected.
    auto [data, end] = buf::testing::RunSync(proxy::testing::Drain(s.downlink));
    EXPECT_EQ(data, "hi");
    ASSERT_EQ(dialer.Dialed().size(), 1u);
    EXPECT_EQ(dialer.Dialed()[0], want);
  }
  // Confirms from the servers' side what the dialer recorded: two sessions ended at the main
  // inbound and one at the detour.
  EXPECT_EQ(main_dispatcher->Dests().size(), 2u);
  EXPECT_EQ(detour_dispatcher->Dests().size(), 1u);
  (*main_server)->Close();
  detour->Close();
}

}  // namespace
}  // namespace norrix::proxy::quorm::outbound
