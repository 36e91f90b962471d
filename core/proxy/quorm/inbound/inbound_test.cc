/*
 * Runs the inbound handler in process and checks what a client, a destination and the log see of
 * each connection. RawClient produces the opening and body bytes, a TCP pair carries them into
 * Process, and a fake dispatcher either echoes the data back or holds the link for the test to
 * work by hand. Serve covers a whole connection in one call, while the response header test drives
 * the same steps itself because it has to look in between them. The handlers from NewHandler have
 * a fixed clock, so timestamps can be placed exactly. The detour test needs no connection: it
 * calls GenerateCommand on handlers that share one fake inbound manager.
 */
#include "core/proxy/quorm/inbound/inbound.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/mux/marker.h"
#include "core/common/task/testing.h"
#include "core/instance.h"
#include "core/proxy/quorm/testing/peers.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"

namespace norrix::proxy::quorm::inbound {
namespace {

using protocol::RequestCommand;
using protocol::SecurityType;
using proxy::testing::FakeDispatcher;
using proxy::testing::SessionContext;
using proxy::testing::TcpPair;
using quorm::testing::RawClient;
using quorm::testing::UserMessage;
using transport::internet::testing::ScopedCapture;

// Used both as the handler's clock and as the base of the openings' timestamps, so an offset such
// as kNow - 121 means the same however slowly the test runs.
constexpr protocol::Timestamp kNow = 1700000000;
constexpr char kAliceID[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr char kBobID[] = "11111111-2222-3333-4444-555555555555";
// No configuration here lists this ID, so an opening made with it has to fail authentication.
constexpr char kStrangerID[] = "99999999-8888-7777-6666-555555555555";
const net::Destination kGateway = net::TCPDestination(net::LocalHostIP(), net::Port(443));

// Keeps the order of the list, which matters because the handler adds users in that order: of two
// clashing users, the second is the one the error names.
Config ConfigWith(std::vector<protocol::User> users) {
  Config config;
  for (auto& u : users) *config.add_user() = std::move(u);
  return config;
}

// A handler whose clock stands at kNow.
std::shared_ptr<Handler> NewHandler(const Config& config, session::Context ctx = {}) {
  Options options;
  options.clock = [] { return kNow; };
  auto handler = Handler::New(ctx, config, options);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(handler) << handler.error().String();
  return *handler;
}

// Builds the header a client would encode. Security and option come from the caller and not from
// the user's account, so a test can ask for a body mode that differs from the configured one.
protocol::RequestHeader Request(std::shared_ptr<const protocol::MemoryUser> user,
                                SecurityType security, uint8_t option,
                                RequestCommand command = RequestCommand::kTCP,
                                std::string_view address = "example.com", uint16_t port = 80) {
  protocol::RequestHeader h;
  h.version = 1;
  h.user = std::move(user);
  h.security = security;
  h.option = option;
  h.command = command;
  h.address = net::ParseAddress(address);
  h.port = net::Port(port);
  return h;
}

struct Served {
  std::string received;  // everything the client got until the connection closed
  Error err;             // what Process returned
};

// One connection: the client sends `bytes` and ends its side; Process runs to its end, then the
// context is cancelled and the connection closed, as the inbound worker does.
Served Serve(std::shared_ptr<Handler> handler, std::shared_ptr<FakeDispatcher> dispatcher,
             const std::string& bytes) {
  TcpPair pair;
  session::Context ctx =
      SessionContext(proxy::testing::ToDest(pair.client.local_endpoint()), kGateway);
  // Runs for every connection, so starting loops that already run has to be harmless. They must be
  // running before the wait below, or the coroutine would make no progress.
  task::DefaultLoops().Start();
  auto done = task::testing::Spawn(pair.server->GetExecutor(), [=, conn = pair.server]() {
    return handler->Process(ctx, net::Network::TCP, conn, dispatcher);
  });
  // With no bytes nothing is written and the handler meets the end of the stream straight away,
  // which is the "nothing sent" case.
  if (!bytes.empty()) pair.Send(bytes);
  // Closes only the sending direction: the handler sees the end of input while the client can
  // still receive. Without it a truncated request would keep Process waiting until the handshake
  // deadline.
  pair.client.shutdown(asio::socket_base::shutdown_send);
  // Nothing here reads the client's side until Process has ended, so the response has to fit in
  // the socket buffers. The largest one in these tests is about 20 KB; a much larger one could
  // stall the write and this wait together.
  Error err = task::testing::Await(std::move(done));
  ctx.Cancel();
  // Must come before ReceiveAll, which reads until the connection closes and would otherwise wait.
  pair.server->Close();
  return {pair.ReceiveAll(), err};
}

// Counts over the whole life of the capture, so tests that loop over cases either keep a running
// total or subtract the count taken before the case.
size_t CountLines(ScopedCapture& capture, const std::string& part) {
  return capture.log->Matching(part).size();
}

// The steps share one handler and depend on their order: the removal in mixed case works because
// the refused first step left Alice in place, and the last removal fails because that one
// succeeded.
TEST(QuormInboundTest, UsersByEmail) {
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "Alice@Example.com", SecurityType::AES128_GCM)}));
  session::Context ctx;
  // With an empty e-mail the user gets no entry in the e-mail map, so adding him twice raises no
  // duplicate error and only the validator knows him.
  auto bob = quorm::testing::MemoryUserOf(kBobID, "", SecurityType::AES128_GCM);
  struct Step {
    std::string name;
    std::function<Error()> op;
    std::string error;  // empty for success
  };
  const Step steps[] = {
      {"the same e-mail in other letter case",
       [&] {
         // The lookup ignores letter case, but the message quotes the e-mail as the caller wrote
         // it. Bob's ID is used here and added again in the next step, so this also shows that a
         // refused user blocks nothing later.
         return handler->AddUser(
             ctx, quorm::testing::MemoryUserOf(kBobID, "ALICE@example.com", SecurityType::NONE));
       },
       "User ALICE@example.com already exists."},
      {"a user without e-mail", [&] { return handler->AddUser(ctx, bob); }, ""},
      {"another user without e-mail", [&] { return handler->AddUser(ctx, bob); }, ""},
      {"removing the empty e-mail", [&] { return handler->RemoveUser(ctx, ""); },
       "Email must not be empty."},
      {"removing an unknown e-mail", [&] { return handler->RemoveUser(ctx, "carol@example.com"); },
       "User carol@example.com not found."},
      {"removing in any letter case", [&] { return handler->RemoveUser(ctx, "aLiCe@EXAMPLE.com"); },
       ""},
      {"removing twice", [&] { return handler->RemoveUser(ctx, "alice@example.com"); },
       "User alice@example.com not found."},
      {"a user of another protocol",
       [&] {
         // The e-mail is free, so the refusal comes from the account alone: a null account is not
         // a Quorm account.
         return handler->AddUser(ctx, std::make_shared<const protocol::MemoryUser>(
                                          protocol::MemoryUser{nullptr, "socks@example.com", 0}));
       },
       "not a Quorm account"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = s.op();
    if (s.error.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      // Searches for a part of the text, because the full error also carries the component's name
      // and may chain a cause.
      EXPECT_NE(err.String().find(s.error), std::string::npos) << err.String();
    }
  }

  // The removed user is refused at once; the users without e-mail are let in.
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::AES128_GCM);
  auto dispatcher = std::make_shared<FakeDispatcher>();
  for (auto [user, refused] : {std::pair{alice, true}, std::pair{bob, false}}) {
    RawClient client(Request(user, SecurityType::AES128_GCM, 0x0D));
    Served s = Serve(handler, dispatcher, client.Opening(kNow) + client.Body({"x"}, true));
    // Compares only whether the error is the unknown-user one: true is expected for Alice, whose
    // entry was removed above, and false for Bob.
    EXPECT_EQ(s.err && s.err.String().find("invalid user") != std::string::npos, refused)
        << s.err.String();
  }
  handler->Close();
}

TEST(QuormInboundTest, ConfigurationErrors) {
  protocol::User bad = UserMessage("not-a-uuid", "x@example.com", SecurityType::AES128_GCM);
  // The real clock is good enough here, since neither handler gets as far as serving a request.
  Options options;
  auto h = Handler::New({}, ConfigWith({bad}), options);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().String().find("failed to get Quorm user"), std::string::npos);

  auto dup =
      Handler::New({},
                   ConfigWith({UserMessage(kAliceID, "a@example.com", SecurityType::AES128_GCM),
                               UserMessage(kBobID, "A@example.com", SecurityType::AES128_GCM)}),
                   options);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().String().find("failed to initiate user"), std::string::npos);
  EXPECT_NE(dup.error().String().find("User A@example.com already exists."), std::string::npos);
}

// Every body mode and option combination a client may choose, for streams and datagrams, echoed
// back by the destination.
TEST(QuormInboundTest, ServesEverySecurityAndOption) {
  ScopedCapture capture;
  // The last two arguments are the number of alternate IDs and the level, here 2 and 1. The
  // account says AES128_GCM and the client's copy below says NONE, yet each mode in the table is
  // served: the request header decides the body security.
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM, 2, 1)}));
  auto user = quorm::testing::MemoryUserOf(kAliceID, "alice@example.com", SecurityType::NONE);
  struct Case {
    SecurityType security;
    uint8_t option;
    RequestCommand command;
  };
  // Each UDP row sets bit 0x01, the same bit that is passed to Body as its closing flag; the two
  // rows with option 0x00 are streams. The row with 0x09 has bits 0x01 and 0x08 but not 0x04.
  const Case cases[] = {
      {SecurityType::LEGACY, 0x00, RequestCommand::kTCP},
      {SecurityType::LEGACY, 0x01, RequestCommand::kTCP},
      {SecurityType::LEGACY, 0x01, RequestCommand::kUDP},
      {SecurityType::AES128_GCM, 0x01, RequestCommand::kTCP},
      {SecurityType::AES128_GCM, 0x05, RequestCommand::kTCP},
      {SecurityType::AES128_GCM, 0x0D, RequestCommand::kTCP},
      {SecurityType::AES128_GCM, 0x0D, RequestCommand::kUDP},
      // Padding asked without size masking has no source of lengths: served without padding.
      {SecurityType::AES128_GCM, 0x09, RequestCommand::kTCP},
      {SecurityType::CHACHA20_POLY1305, 0x05, RequestCommand::kTCP},
      {SecurityType::CHACHA20_POLY1305, 0x0D, RequestCommand::kUDP},
      {SecurityType::NONE, 0x00, RequestCommand::kTCP},
      {SecurityType::NONE, 0x05, RequestCommand::kTCP},
      {SecurityType::NONE, 0x0D, RequestCommand::kTCP},
      {SecurityType::NONE, 0x0D, RequestCommand::kUDP},
  };
  const std::string big(20000, 'z');  // several chunks
  // Running total of accepted connections. The capture lives across the loop, so after the third
  // case three accepted lines are expected, not one.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << SecurityType_Name(c.security) << " option " << static_cast<int>(c.option)
                 << " command " << static_cast<int>(c.command));
    const bool udp = c.command == RequestCommand::kUDP;
    // A new dispatcher for each case, so that index 0 is always this case's request.
    auto dispatcher = std::make_shared<FakeDispatcher>();
    // Streams use a domain and datagrams an IP address, so both address kinds pass through the
    // header encoding.
    RawClient client(Request(user, c.security, c.option, c.command,
                             udp ? "10.0.0.1" : "example.com", udp ? 53 : 80));
    const std::vector<std::string> sent =
        udp ? std::vector<std::string>{"ping", "a second datagram"}
            : std::vector<std::string>{"hello ", big};
    // An option with bit 0x01 closes the body explicitly: 0x0D & 1 is 1. For 0x00 the flag is 0
    // and only the half-close in Serve tells the handler that the request is over.
    Served s = Serve(handler, dispatcher, client.Opening(kNow) + client.Body(sent, c.option & 1));
    EXPECT_FALSE(s.err) << s.err.String();
    ASSERT_EQ(dispatcher->Dests().size(), 1u);
    EXPECT_EQ(dispatcher->Dests()[0].String(), udp ? "udp:10.0.0.1:53" : "tcp:example.com:80");
    // Read from the context the dispatcher was given, so the handler must have stored the
    // authenticated user before it dispatched.
    auto inbound = session::InboundFromContext(dispatcher->ContextAt(0));
    ASSERT_TRUE(inbound && inbound->user);
    EXPECT_EQ(inbound->user->email, "alice@example.com");

    RawClient::Response r = client.Decode(s.received);
    ASSERT_TRUE(r.header) << r.header.error().String();
    // This handler has no detour, so its response header must carry no command.
    EXPECT_EQ(r.header->command, nullptr);
    EXPECT_TRUE(buf::IsEndOfStream(r.end)) << r.end.String();
    if (udp) {
      EXPECT_EQ(r.parts, sent);  // each datagram kept whole
    } else {
      std::string all;
      for (const auto& p : r.parts) all += p;
      // A stream may arrive cut differently from how it was sent, so only the joined 20006 bytes
      // count. Comparing inside EXPECT_TRUE keeps a failure from printing both strings in full.
      EXPECT_TRUE(all == "hello " + big) << all.size() << " bytes back";
    }
    ++n;
    EXPECT_EQ(CountLines(capture, " accepted "), n);
  }
  EXPECT_EQ(CountLines(capture, " rejected "), 0u);
  handler->Close();
}

// Requests that must not get through: each ends its connection with the error alone; nothing is
// dispatched and the client gets no byte.
TEST(QuormInboundTest, RefusesBadRequests) {
  ScopedCapture capture;
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM)}));
  // The client's copy needs no e-mail. The handler recognises the user by the ID and takes the
  // e-mail from its own configuration.
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::AES128_GCM);
  auto stranger = quorm::testing::MemoryUserOf(kStrangerID, "", SecurityType::AES128_GCM);

  struct Case {
    std::string name;
    // A function and not a ready string, so that the bytes are made when the case runs. The replay
    // case depends on it: its lambda refers to a string that is still empty while the table is
    // built.
    std::function<std::string()> bytes;
    std::string error;  // in the error's text
    bool rejected;      // a rejected access record
  };
  std::string replayed;
  const Case cases[] = {
      {"nothing sent", [] { return std::string(); }, "failed to read request header", false},
      {"only the authentication",
       [&] {
         // Sixteen bytes are the authentication alone. With no header after it the connection
         // counts as closed early, so no rejected access is recorded.
         return RawClient(Request(alice, SecurityType::AES128_GCM, 0x0D))
             .Opening(kNow)
             .substr(0, 16);
       },
       "failed to read request header", false},
      {"truncated header",
       [&] {
         // Sixteen bytes of authentication and 14 of the header: the user is already recognised
         // and the request has begun, so this failure is recorded as a rejected access.
         return RawClient(Request(alice, SecurityType::AES128_GCM, 0x0D))
             .Opening(kNow)
             .substr(0, 30);
       },
       "invalid request from 127.0.0.1:", true},
      {"wrong user ID",
       [&] { return RawClient(Request(stranger, SecurityType::AES128_GCM, 0x0D)).Opening(kNow); },
       "invalid user", true},
      {"timestamp before the window",
       [&] {
         // One second beyond the edge: the window reaches 120 seconds to either side of the clock,
         // so 1699999879 is out and 1699999880 is in.
         return RawClient(Request(alice, SecurityType::AES128_GCM, 0x0D)).Opening(kNow - 121);
       },
       "invalid user", true},
      {"timestamp after the window",
       [&] {
         return RawClient(Request(alice, SecurityType::AES128_GCM, 0x0D)).Opening(kNow + 121);
       },
       "invalid user", true},
      {"corrupted checksum",
       [&] {
         std::string b = RawClient(Request(alice, SecurityType::AES128_GCM, 0x0D)).Opening(kNow);
         // The flip leaves the authentication bytes at the front intact, so the user is still
         // found and the request fails later, at the header's checksum.
         b.back() ^= 0x01;
         return b;
       },
       "invalid auth", true},
      {"replayed request", [&] { return replayed; },
       "duplicated session id, possibly under replay attack", true},
  };

  // The original of the replay is served normally first.
  {
    RawClient original(Request(alice, SecurityType::AES128_GCM, 0x0D));
    // Kept byte for byte, because a new RawClient opens a new session and would not count as a
    // replay. The same handler must serve both, since the history of sessions belongs to it.
    replayed = original.Opening(kNow) + original.Body({"x"}, true);
    auto dispatcher = std::make_shared<FakeDispatcher>();
    Served s = Serve(handler, dispatcher, replayed);
    ASSERT_FALSE(s.err) << s.err.String();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have already added lines to the capture, so only the difference belongs to
    // this one.
    const size_t rejected_before = CountLines(capture, " rejected ");
    auto dispatcher = std::make_shared<FakeDispatcher>();
    Served s = Serve(handler, dispatcher, c.bytes());
    ASSERT_TRUE(s.err);
    EXPECT_NE(s.err.String().find(c.error), std::string::npos) << s.err.String();
    EXPECT_EQ(CountLines(capture, " rejected ") - rejected_before, c.rejected ? 1u : 0u);
    EXPECT_TRUE(dispatcher->Dests().empty());
    EXPECT_EQ(s.received, "");
  }
  // The window's edges are inside it.
  for (protocol::Timestamp ts : {kNow - 120, kNow + 120}) {
    // Both limits are inclusive: 1699999880 and 1700000120 are accepted against a clock of
    // 1700000000.
    RawClient client(Request(alice, SecurityType::AES128_GCM, 0x0D));
    auto dispatcher = std::make_shared<FakeDispatcher>();
    Served s = Serve(handler, dispatcher, client.Opening(ts) + client.Body({"x"}, true));
    EXPECT_FALSE(s.err) << s.err.String();
  }
  handler->Close();
}

// A damaged body chunk after a good header ends the session with both link ends interrupted:
// the destination sees an error, not an end of stream, and no payload reaches either side.
TEST(QuormInboundTest, CorruptedChunkEndsTheSession) {
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM)}));
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::AES128_GCM);
  for (SecurityType security :
       {SecurityType::LEGACY, SecurityType::AES128_GCM, SecurityType::CHACHA20_POLY1305}) {
    SCOPED_TRACE(SecurityType_Name(security));
    RawClient client(Request(alice, security, security == SecurityType::LEGACY ? 0x01 : 0x0D));
    std::string body = client.Body({"secret payload"}, true);
    // Only the content changes, not its length, so the chunk is still read whole and then fails
    // its integrity check.
    body[8] ^= 0x40;  // inside the first chunk's sealed data
    // Holding the link instead of echoing lets the test read, after the session, exactly what the
    // destination would have seen.
    auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
    Served s = Serve(handler, dispatcher, client.Opening(kNow) + body);
    ASSERT_TRUE(s.err);
    // The error is a chain: the outer part says that the connection ended, the inner one that the
    // request direction was the one to fail.
    EXPECT_NE(s.err.String().find("connection ends"), std::string::npos) << s.err.String();
    EXPECT_NE(s.err.String().find("failed to transfer request"), std::string::npos)
        << s.err.String();
    ASSERT_EQ(dispatcher->Dests().size(), 1u);
    // Process has already returned and interrupted the link, so draining it ends at once with the
    // error instead of waiting for more data.
    auto [data, end] = buf::testing::RunSync(proxy::testing::Drain(dispatcher->HeldAt(0).reader));
    EXPECT_EQ(data, "");
    EXPECT_FALSE(buf::IsEndOfStream(end)) << end.String();
    // At most the response header, flushed on the way out; never data.
    EXPECT_LE(s.received.size(), 4u);
  }
  handler->Close();
}

TEST(QuormInboundTest, SecureEncryptionOnly) {
  ScopedCapture capture;
  // The account itself is set to NONE, yet the AES128_GCM request below passes: the restriction
  // looks at what the request asks for, not at the account.
  Config config = ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::NONE)});
  config.set_secure_encryption_only(true);
  auto handler = NewHandler(config);
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::NONE);
  struct Case {
    SecurityType security;
    uint8_t option;
    bool refused;
  };
  const Case cases[] = {
      {SecurityType::LEGACY, 0x01, true},
      {SecurityType::NONE, 0x05, true},
      {SecurityType::AES128_GCM, 0x0D, false},
      {SecurityType::CHACHA20_POLY1305, 0x0D, false},
  };
  // Counts refused and served requests alike. The security check comes after decoding, so a
  // refused session ID is used up too, and the history holds four entries after the four cases.
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(SecurityType_Name(c.security));
    RawClient client(Request(alice, c.security, c.option));
    auto dispatcher = std::make_shared<FakeDispatcher>();
    // The spaces are part of the record's format. If that format changes, this text matches
    // nothing and the count for the refused cases fails.
    const size_t rejected_before = CountLines(capture, "rejected   Insecure encryption");
    Served s = Serve(handler, dispatcher, client.Opening(kNow) + client.Body({"x"}, true));
    // The header was decoded, so its replay entry exists either way.
    EXPECT_EQ(handler->history()->Size(), ++recorded);
    if (c.refused) {
      ASSERT_TRUE(s.err);
      // Compares the whole text, which shows that this refusal has no further cause chained to it.
      EXPECT_EQ(s.err.String(),
                "norrix/core/proxy/quorm/inbound: client is using insecure "
                "encryption: " +
                    SecurityType_Name(c.security));
      EXPECT_EQ(CountLines(capture, "rejected   Insecure encryption") - rejected_before, 1u);
      EXPECT_TRUE(dispatcher->Dests().empty());
      EXPECT_EQ(s.received, "");
    } else {
      EXPECT_FALSE(s.err) << s.err.String();
      EXPECT_EQ(dispatcher->Dests().size(), 1u);
    }
  }
  handler->Close();
}

// The response header waits for the first response data. A destination that ends without data
// gets the header flushed alone (no end marker) and the session ends with the end of stream.
TEST(QuormInboundTest, ResponseHeaderGoesOutWithTheFirstData) {
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM)}));
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::AES128_GCM);
  for (bool with_data : {true, false}) {
    SCOPED_TRACE(with_data ? "with data" : "without data");
    // Serve would send everything and wait for the end, but this test has to look at the client's
    // socket after the request has arrived and before any answer exists.
    TcpPair pair;
    session::Context ctx =
        SessionContext(proxy::testing::ToDest(pair.client.local_endpoint()), kGateway);
    auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
    task::DefaultLoops().Start();
    auto done = task::testing::Spawn(pair.server->GetExecutor(), [=, conn = pair.server]() {
      return handler->Process(ctx, net::Network::TCP, conn, dispatcher);
    });
    RawClient client(Request(alice, SecurityType::AES128_GCM, 0x0D));
    // The false leaves the request body open, so the session stays alive while the test looks at
    // it.
    pair.Send(client.Opening(kNow) + client.Body({"question"}, false));
    // The dispatch happens on the server's loop. Without this wait the held link might not exist
    // yet when it is fetched.
    ASSERT_TRUE(dispatcher->WaitDispatches(1));
    transport::Link held = dispatcher->HeldAt(0);
    // The uplink arrived; the client has had no answer yet.
    auto up = buf::testing::RunSync(held.reader->ReadMultiBuffer());
    ASSERT_TRUE(up);
    EXPECT_EQ(up->String(), "question");
    buf::ReleaseMulti(*up);
    pollfd p{pair.client.native_handle(), POLLIN, 0};
    // A timeout of 0 takes a snapshot: the result 0 means that nothing is readable now, so no
    // response header has been sent ahead of the data.
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    if (with_data) {
      ASSERT_FALSE(buf::testing::RunSync(
          held.writer->WriteMultiBuffer(buf::testing::MakeMulti({"answer"}))));
    }
    // Ends the response direction. Without data before it, this is what makes the handler send the
    // header alone.
    common::Close(held.writer);
    // Process runs until both directions end, so the request body is finished as well before the
    // wait below.
    pair.Send(client.Body({}, true));
    pair.client.shutdown(asio::socket_base::shutdown_send);
    Error err = task::testing::Await(std::move(done));
    ctx.Cancel();
    pair.server->Close();
    const std::string received = pair.ReceiveAll();
    // The client that wrote the opening has to decode the answer, because it holds the state of
    // that session.
    RawClient::Response r = client.Decode(received);
    ASSERT_TRUE(r.header) << r.header.error().String();
    if (with_data) {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(r.parts, std::vector<std::string>{"answer"});
      EXPECT_TRUE(buf::IsEndOfStream(r.end));
    } else {
      ASSERT_TRUE(err);
      // An empty response is reported as an error whose cause is a plain end of stream, although
      // the header did reach the client.
      EXPECT_EQ(err.String(), "norrix/core/proxy/quorm/inbound: connection ends > EOF");
      EXPECT_EQ(received.size(), 4u);  // the header and nothing else
    }
  }
  handler->Close();
}

TEST(QuormInboundTest, MuxRequestHasNoAccessRecord) {
  ScopedCapture capture;
  auto handler = NewHandler(
      ConfigWith({UserMessage(kAliceID, "alice@example.com", SecurityType::AES128_GCM)}));
  auto alice = quorm::testing::MemoryUserOf(kAliceID, "", SecurityType::AES128_GCM);
  // The default address example.com:80 stays in the header, but the mux command replaces it: the
  // request is dispatched to the marker domain at port 0.
  RawClient client(Request(alice, SecurityType::AES128_GCM, 0x0D, RequestCommand::kMux));
  auto dispatcher = std::make_shared<FakeDispatcher>();
  Served s = Serve(handler, dispatcher, client.Opening(kNow) + client.Body({"m"}, true));
  EXPECT_FALSE(s.err) << s.err.String();
  ASSERT_EQ(dispatcher->Dests().size(), 1u);
  EXPECT_EQ(dispatcher->Dests()[0].String(), "tcp:" + std::string(mux::kMuxMarkerDomain) + ":0");
  // The request leaves no accepted line, only the ordinary log line checked next.
  EXPECT_EQ(CountLines(capture, " accepted "), 0u);
  EXPECT_EQ(CountLines(capture, "received request for tcp:" + std::string(mux::kMuxMarkerDomain)),
            1u);
  handler->Close();
}

// An inbound handler that offers a fixed proxy, port and remaining time.
class FakeInboundHandler final : public features::inbound::Handler {
 public:
  FakeInboundHandler(std::string tag, features::inbound::RandomInboundProxy pick)
      : tag_(std::move(tag)), pick_(std::move(pick)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  std::string Tag() const override { return tag_; }
  // The same choice on each call, so repeated commands for one case refer to the same detour and
  // port.
  features::inbound::RandomInboundProxy GetRandomInboundProxy() override { return pick_; }

 private:
  std::string tag_;
  features::inbound::RandomInboundProxy pick_;
};

class FakeInboundManager final : public features::inbound::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  // The key under which the instance files this feature; handlers created from the instance's
  // context find the manager by it.
  features::TypeKey Type() const override { return features::inbound::ManagerType(); }
  Error AddHandler(session::Context, std::shared_ptr<features::inbound::Handler> h) override {
    // Replaces a handler already stored under the tag. The table below depends on that, since it
    // registers "plain" twice.
    handlers_[h->Tag()] = h;
    return {};
  }
  Result<std::shared_ptr<features::inbound::Handler>> GetHandler(session::Context,
                                                                 std::string_view tag) override {
    auto it = handlers_.find(std::string(tag));
    if (it == handlers_.end()) {
      return std::unexpected(errors::New("handler not found: ", std::string(tag)));
    }
    return it->second;
  }
  Error RemoveHandler(session::Context, std::string_view) override { return {}; }

 private:
  std::map<std::string, std::shared_ptr<features::inbound::Handler>> handlers_;
};

TEST(QuormInboundTest, DetourCommand) {
  ScopedCapture capture;
  auto instance = core::Instance::NewEmpty();
  // This pointer must live as long as the test, because the handlers hold their inbound manager
  // only weakly.
  auto manager = std::make_shared<FakeInboundManager>();
  // Has to happen before the first NewHandler below, since a handler picks up its managers while
  // it is being built.
  ASSERT_FALSE(instance->AddFeature(manager));
  const session::Context creator = instance->CreatorContext();

  // Detours: one without defaults that knows bob, one with defaults.
  Config plain_config =
      ConfigWith({UserMessage(kBobID, "bob@example.com", SecurityType::AES128_GCM, 7, 3)});
  auto plain = NewHandler(plain_config, creator);
  Config tuned_config;
  tuned_config.mutable_default_()->set_alter_id(4);
  tuned_config.mutable_default_()->set_level(2);
  auto tuned = NewHandler(tuned_config, creator);

  // These handlers have no users of their own. GenerateCommand takes the user from the request it
  // is given, so nothing has to be authenticated first.
  auto main_handler = [&](const std::string& to) {
    Config c = ConfigWith({});
    c.mutable_detour()->set_to(to);
    return NewHandler(c, creator);
  };
  // The ID is Alice's whatever the e-mail is. The detour looks only at the e-mail, so the command
  // must not return this ID.
  auto request_from = [](const std::string& email) {
    return Request(quorm::testing::MemoryUserOf(kAliceID, email, SecurityType::AES128_GCM),
                   SecurityType::AES128_GCM, 0x0D);
  };

  struct Case {
    std::string name;
    std::string tag;
    std::shared_ptr<proxy::Inbound> proxy;
    int32_t minutes;
    std::string email;
    uint8_t valid_min;
    uint16_t alter_ids;
    uint32_t level;
  };
  // The minutes are clamped to what fits in one byte: 9999 becomes 255, 5 stays 5 and -3 becomes
  // 0. Plain truncation would give 15 for 9999 and 253 for -3. A new user gets the detour's
  // defaults, 32 and 0 when none are set, while Bob keeps his configured 7 and 3.
  const Case cases[] = {
      {"an always-on detour", "plain", plain, 9999, "carol@example.com", 255, 32, 0},
      {"a dynamic detour", "tuned", tuned, 5, "carol@example.com", 5, 4, 2},
      // A port whose time ran out is announced for 0 minutes, never as a long validity.
      {"a dynamic detour past its refresh", "late", tuned, -3, "dave@example.com", 0, 4, 2},
      {"a user the detour lists", "plain", plain, 9999, "BOB@example.com", 255, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(manager->AddHandler({}, std::make_shared<FakeInboundHandler>(
                                             c.tag, features::inbound::RandomInboundProxy{
                                                        c.proxy, net::Port(20000), c.minutes})));
    auto handler = main_handler(c.tag);
    auto command = handler->GenerateCommand({}, request_from(c.email));
    ASSERT_NE(command, nullptr);
    EXPECT_FALSE(command->host);
    EXPECT_EQ(command->port.Value(), 20000);
    EXPECT_EQ(command->valid_min, c.valid_min);
    EXPECT_EQ(command->alter_ids, c.alter_ids);
    EXPECT_EQ(command->level, c.level);
    // The detour knows the user under that ID, and hands out the same one the next time.
    auto detour = std::dynamic_pointer_cast<Handler>(c.proxy);
    // Called after GenerateCommand on purpose: the user must exist by now. Asking first would
    // create the user here and prove nothing about the command.
    auto user = detour->GetUser(c.email);
    EXPECT_EQ(dynamic_cast<const MemoryAccount&>(*user->account).ID().UUID(), command->id);
    // A second command must find the stored user. If a new one were made each time, the client
    // would be handed a different ID with every response.
    EXPECT_EQ(handler->GenerateCommand({}, request_from(c.email))->id, command->id);
    // Only the handler of this case is closed; the detours are shared between cases and are closed
    // at the end.
    handler->Close();
  }

  // A detour that names no handler, or one without a Quorm inbound: no command.
  auto lost = main_handler("nowhere");
  EXPECT_EQ(lost->GenerateCommand({}, request_from("carol@example.com")), nullptr);
  // The lookup failure is logged and not returned, so the response would simply go out without a
  // command.
  EXPECT_EQ(CountLines(capture, "failed to get detour handler: nowhere"), 1u);
  // Here the lookup succeeds but the handler offers no proxy at all, the other way to end up
  // without a command.
  ASSERT_FALSE(manager->AddHandler(
      {}, std::make_shared<FakeInboundHandler>(
              "other", features::inbound::RandomInboundProxy{nullptr, net::Port(1), 9999})));
  auto other = main_handler("other");
  EXPECT_EQ(other->GenerateCommand({}, request_from("carol@example.com")), nullptr);
  for (auto& h : {lost, other, plain, tuned}) h->Close();
}

}  // namespace
}  // namespace norrix::proxy::quorm::inbound
