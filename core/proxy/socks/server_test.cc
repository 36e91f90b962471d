/*
 * Runs the SOCKS server against real TCP socket pairs and a fake UDP connection, and compares
 * exact bytes, errors, log lines and dispatched destinations. Sessions run on the default task
 * loops while the test thread plays the client, and in one test the target too, so each test has
 * to end its side of a connection before it waits for the session's result. A fake dispatcher
 * stands in for routing: it echoes data by default, or holds the link for the test to drive.
 */
#include "core/proxy/socks/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/proxy/socks/protocol.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"

namespace norrix::proxy::socks {
namespace {

using proxy::testing::FakeDispatcher;
using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;
using proxy::testing::TcpPair;
using transport::internet::Connection;
using transport::internet::testing::ScopedCapture;

// Bytes from hex pairs separated by single spaces.
std::string H(std::string_view hex) {
  // The stride of 3 steps over two digits and a space: "05 01 00" has 8 characters, so `i` takes
  // 0, 3 and 6 and the result is 3 bytes. Zero bytes are kept, which a plain C string literal
  // would not allow.
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Port 1080 is 0x0438, the "04 38" that the UDP ASSOCIATE reply is expected to carry.
const net::Destination kGateway = net::TCPDestination(net::LocalHostIP(), net::Port(1080));

std::shared_ptr<Server> NewTestServer(bool password, bool udp,
                                      std::shared_ptr<features::policy::Manager> policy = nullptr) {
  // The user level is left unset, so a test that wants its own timeouts puts them in level 0 of
  // the policy it passes.
  ServerConfig config;
  if (password) {
    config.set_auth_type(AuthType::PASSWORD);
    (*config.mutable_accounts())["alice"] = "s3cret";
  }
  config.set_udp_enabled(udp);
  return std::make_shared<Server>(std::make_shared<const ServerConfig>(config),
                                  policy ? policy : std::make_shared<FakePolicy>());
}

std::future<Error> StartProcess(std::shared_ptr<Server> server, session::Context ctx,
                                net::Network network, std::shared_ptr<Connection> conn,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // Called for each session, so no test depends on another one having started the loops.
  task::DefaultLoops().Start();
  // The lambda captures by value: it runs on a loop's thread, when the arguments of this function
  // may be gone.
  return task::testing::Spawn(task::DefaultLoops().Next(),
                              [=]() { return server->Process(ctx, network, conn, dispatcher); });
}

// One TCP session against `server`: the client sends `input` and ends its side; the session runs
// to its end and the connection is closed as the inbound worker does. Returns what the client got
// and the session's result.
std::pair<std::string, Error> TcpSession(std::shared_ptr<Server> server,
                                         std::shared_ptr<FakeDispatcher> dispatcher,
                                         const std::string& input) {
  TcpPair pair;
  // The client's own endpoint serves as the source. With a valid source the server writes access
  // records, which TcpSessions counts.
  const net::Destination source = proxy::testing::ToDest(pair.client.local_endpoint());
  auto done = StartProcess(server, SessionContext(source, kGateway), net::Network::TCP, pair.server,
                           dispatcher);
  pair.Send(input);
  // The half-close matters twice: truncated inputs fail at once and do not wait for the handshake
  // deadline, and a successful relay sees the end of the upload and can finish.
  pair.client.shutdown(asio::socket_base::shutdown_send);
  Error err = task::testing::Await(std::move(done));
  // The server end must be closed before ReceiveAll, which reads up to the end of the stream and
  // would otherwise keep waiting.
  pair.server->Close();
  return {pair.ReceiveAll(), err};
}

TEST(SocksInboundTest, TcpSessions) {
  struct Case {
    std::string name;
    bool password;
    std::string input;
    std::string output;  // everything the client receives: replies, then the echoed data
    std::string error;   // empty for success
    std::string dest;    // the dispatched destination on success
  };
  // Version 5, command 1 (CONNECT), a reserved zero, address type 3 (domain), length 0x0B = 11 for
  // "example.com", then port 0x0050 = 80.
  const std::string connect_domain = H("05 01 00 03 0B") + "example.com" + H("00 50");
  const std::string connect_reply = H("05 00 00 01 00 00 00 00 06 B5");
  const Case cases[] = {
      {"socks5 with data behind the request", false, H("05 01 00") + connect_domain + "hello",
       H("05 00") + connect_reply + "hello", "", "tcp:example.com:80"},
      {"socks4", false, H("04 01 01 BB 7F 00 00 01") + "user" + H("00") + "hi",
       H("00 5A 00 00 00 00 00 00") + "hi", "", "tcp:127.0.0.1:443"},
      {"socks4a", false, H("04 01 00 50 00 00 00 01 00") + "example.com" + H("00"),
       H("00 5A 00 00 00 00 00 00"), "", "tcp:example.com:80"},
      {"socks5 password", true,
       H("05 01 02 01 05") + "alice" + H("06") + "s3cret" + connect_domain + "x",
       H("05 02 01 00") + connect_reply + "x", "", "tcp:example.com:80"},
      {"wrong password", true, H("05 01 02 01 05") + "alice" + H("06") + "s3creT" + connect_domain,
       H("05 02 01 FF"), "invalid username or password", ""},
      {"unknown user", true, H("05 01 02 01 03") + "bob" + H("06") + "s3cret" + connect_domain,
       H("05 02 01 FF"), "invalid username or password", ""},
      {"no password offered", true, H("05 01 00") + connect_domain, H("05 FF"),
       "no matching auth method", ""},
      {"socks4 when a password is required", true, H("04 01 00 50 7F 00 00 01 00"),
       H("00 5B 00 00 00 00 00 00"), "socks 4 is not allowed when auth is required.", ""},
      {"unknown version", false, H("06 01 00"), "", "unknown Socks version: 6", ""},
      {"empty greeting", false, "", "", "insufficient header", ""},
      {"truncated method list", false, H("05 03 00"), "", "failed to read auth methods", ""},
      {"truncated request", false, H("05 01 00 05 01"), H("05 00"), "failed to read request", ""},
      {"truncated address", false, H("05 01 00 05 01 00 03 0B") + "exam", H("05 00"),
       "failed to read address", ""},
      {"name without end", false, H("04 01 00 50 00 00 00 01 00") + std::string(4000, 'a'), "",
       "buffer overrun", ""},
      {"bind", false, H("05 01 00 05 02 00") + connect_domain.substr(3),
       H("05 00 05 07 00 01 00 00 00 00 00 00"), "TCP bind is not supported.", ""},
      {"udp when disabled", false, H("05 01 00 05 03 00 01 00 00 00 00 00 00"),
       H("05 00 05 07 00 01 00 00 00 00 00 00"), "UDP is not enabled.", ""},
  };
  // One server for all: a failed session leaves nothing behind that affects the next.
  auto dispatcher = std::make_shared<FakeDispatcher>();
  auto open = NewTestServer(false, false);
  auto locked = NewTestServer(true, false);
  // Counts the successes so far, as the dispatcher is shared by the cases. Four cases succeed, so
  // it ends at 4, and a failing case must leave the dispatcher's list at the same length.
  size_t dispatched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture;
    auto [output, err] = TcpSession(c.password ? locked : open, dispatcher, c.input);
    EXPECT_EQ(output, c.output);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.String();
      // An ASSERT, because the next check calls back() on the list.
      ASSERT_EQ(dispatcher->Dests().size(), ++dispatched);
      EXPECT_EQ(dispatcher->Dests().back().String(), c.dest);
      EXPECT_EQ(capture.log->Matching(" accepted " + c.dest).size(), 1u);
      EXPECT_EQ(capture.log->Matching("TCP Connect request to " + c.dest).size(), 1u);
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 matches only at the start, so this checks the prefix; the cause may
      // stand anywhere behind it.
      EXPECT_EQ(err.String().rfind("norrix/core/proxy/socks: failed to read request > ", 0), 0u)
          << err.String();
      EXPECT_NE(err.String().find(c.error), std::string::npos) << err.String();
      EXPECT_EQ(dispatcher->Dests().size(), dispatched);
      // Accept passes an empty destination for a rejected request, and the expected text has two
      // spaces after the status.
      EXPECT_EQ(capture.log->Matching(" rejected  ").size(), 1u);
    }
  }
}

TEST(SocksInboundTest, EndOfTheTargetReachesTheClientAtOnce) {
  // An uplink-only time far beyond the test: the client can only read the end this early when
  // the server passes it on by itself.
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.uplink_only = std::chrono::hours(1);
  // In this mode the test gets the far end of the link through HeldAt and plays the target itself.
  auto dispatcher = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  TcpPair pair;
  // No source is given, so this session writes no access record.
  auto done = StartProcess(NewTestServer(false, false, policy), SessionContext({}, kGateway),
                           net::Network::TCP, pair.server, dispatcher);
  // Greeting and request go out in one piece, which a server must accept even before it has sent
  // its first answer. The 12 bytes read next are the 2-byte method choice and the 10-byte reply.
  pair.Send(H("05 01 00 05 01 00 01 7F 00 00 01 00 50"));
  EXPECT_EQ(pair.Receive(12), H("05 00 05 00 00 01 00 00 00 00 06 B5"));
  ASSERT_TRUE(dispatcher->WaitDispatches(1));
  transport::Link target = dispatcher->HeldAt(0);
  buf::testing::RunSync(target.writer->WriteMultiBuffer(buf::testing::MakeMulti({"bye"})));
  // Ends only the direction from target to client; the other one stays open for "late".
  common::Close(target.writer);

  // The data, then the end, while the client's own side is still open and still carried.
  EXPECT_EQ(pair.ReceiveAll(), "bye");
  pair.Send("late");
  auto late = buf::testing::RunSync(target.reader->ReadMultiBuffer());
  ASSERT_TRUE(late.has_value()) << late.error().String();
  EXPECT_EQ(late->String(), "late");
  // The session ends once the client's side is finished as well. With an uplink-only time of one
  // hour, the wait below could not count on that timer.
  pair.client.shutdown(asio::socket_base::shutdown_send);
  Error err = task::testing::Await(std::move(done));
  EXPECT_FALSE(err) << err.String();
}

TEST(SocksInboundTest, SilentClientTimesOutInTheHandshake) {
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[0] = features::policy::SessionDefault();
  // Short enough to keep the test quick; the client sends nothing more, so the deadline is what
  // ends the session.
  policy->levels[0].timeouts.handshake = std::chrono::milliseconds(50);
  auto server = NewTestServer(false, false, policy);
  TcpPair pair;
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // The greeting announces one method but leaves it out, so the server is in the middle of a read
  // when the time runs out.
  pair.Send(H("05 01"));  // and nothing more
  Error err = task::testing::Await(StartProcess(server, SessionContext({}, kGateway),
                                                net::Network::TCP, pair.server, dispatcher));
  // The timeout lies under the "failed to read request" wrapping, so the innermost cause is
  // compared and not the whole text.
  EXPECT_EQ(errors::Cause(err), transport::internet::TimeoutError()) << err.String();
  EXPECT_TRUE(dispatcher->Dests().empty());
}

TEST(SocksInboundTest, WithoutGatewayFails) {
  auto server = NewTestServer(false, false);
  TcpPair pair;
  // The client sends nothing: the gateway is checked before the first read, so the session fails
  // at once and its error lacks the "failed to read request" prefix.
  Error err = task::testing::Await(StartProcess(server, SessionContext({}, {}), net::Network::TCP,
                                                pair.server, std::make_shared<FakeDispatcher>()));
  EXPECT_EQ(err.String(), "norrix/core/proxy/socks: inbound gateway not specified");
}

TEST(SocksInboundTest, Networks) {
  EXPECT_EQ(NewTestServer(false, false)->Network(), std::vector<net::Network>{net::Network::TCP});
  EXPECT_EQ(NewTestServer(false, true)->Network(),
            (std::vector<net::Network>{net::Network::TCP, net::Network::UDP}));
  // The null connection and dispatcher are harmless here, since an unknown network starts neither
  // the TCP nor the UDP coroutine.
  Error err = task::testing::Await(StartProcess(NewTestServer(false, false), session::Context(),
                                                net::Network::RawTCP, nullptr, nullptr));
  EXPECT_EQ(err.String(), "norrix/core/proxy/socks: unknown network: RawTCP");
}

// The UDP session connection the inbound worker hands over: datagrams the test pushes come out
// of ReadMultiBuffer one buffer each; every Write is one datagram back to the client.
class DatagramConn final : public Connection {
 public:
  explicit DatagramConn(net::Destination client) : client_(std::move(client)) {
    // The test writes to one end of the pipe and the server reads from the other, on different
    // threads.
    std::tie(in_reader_, in_writer_) = transport::pipe::New();
  }

  void Push(const std::string& datagram) {
    buf::Buffer b = buf::New();
    b.WriteString(datagram);
    buf::testing::RunSync(in_writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b))));
  }
  // Waits for the n-th datagram sent back; empty after the peer timeout.
  std::vector<std::string> WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    // A timeout is not reported: the datagrams that have arrived by then are returned, so the
    // caller's comparison fails and the test does not hang.
    cv_.wait_for(lock, proxy::testing::kPeerTimeout, [&] { return sent_.size() >= n; });
    return sent_;
  }

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return in_reader_->ReadMultiBuffer();
  }
  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override {
    // The UDP path has to read whole buffers, as a byte-wise read could lose the datagram
    // boundaries. The error makes such a read show up.
    co_return buf::IoResult{0, errors::New("not a stream")};
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    // Writes come from the session's loop while WaitSent looks at the list from the test thread.
    // The lock is not held across any await.
    std::lock_guard lock(mu_);
    sent_.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    cv_.notify_all();
    co_return buf::IoResult{src.size(), {}};
  }
  // Closes the writing end, so datagrams already pushed can still be read before the end of stream
  // appears.
  Error Close() override { return in_writer_->Close(); }
  net::Destination LocalAddr() const override { return {}; }
  // HandleUDPPayload looks this address up in the association table; the source in the session
  // context serves the logs.
  net::Destination RemoteAddr() const override { return client_; }
  Error SetReadDeadline(transport::internet::TimePoint) override { return {}; }
  Error SetWriteDeadline(transport::internet::TimePoint) override { return {}; }
  // One loop for the connection's life, as a real connection has.
  Executor GetExecutor() const override { return loop_; }
  const Executor loop_ = task::DefaultLoops().Next();

 private:
  net::Destination client_;
  std::shared_ptr<transport::pipe::Reader> in_reader_;
  std::shared_ptr<transport::pipe::Writer> in_writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

TEST(SocksInboundTest, UdpRelayServesOnlyAssociatedClients) {
  auto server = NewTestServer(false, true);
  auto dispatcher = std::make_shared<FakeDispatcher>();  // echoes every datagram
  ScopedCapture capture;
  const net::Destination udp_gateway = net::UDPDestination(net::LocalHostIP(), net::Port(1080));
  // A UDP header is two reserved bytes, a fragment number and an address: here type 3, length 11,
  // the name and port 0x0035 = 53. `to_ip` below uses type 1 with C0 00 02 01, which is 192.0.2.1.
  const std::string to_domain = H("00 00 00 03 0B") + "example.com" + H("00 35");
  const std::string to_ip = H("00 00 00 01 C0 00 02 01 00 35");

  // A flow runs until the worker closes it; datagrams pushed before are all handled by then.
  auto run_flow = [&](const net::Destination& client, std::vector<std::string> datagrams) {
    auto flow = std::make_shared<DatagramConn>(client);
    auto done = StartProcess(server, SessionContext(client, udp_gateway), net::Network::UDP, flow,
                             dispatcher);
    for (const auto& d : datagrams) flow->Push(d);
    // Has to come before the wait, since the end of the pipe is what ends the flow. That end is
    // also the error expected below.
    flow->Close();
    Error err = task::testing::Await(std::move(done));
    EXPECT_TRUE(buf::IsEndOfStream(err)) << err.String();
    return flow;
  };

  TcpPair association;
  const net::Destination client_tcp = proxy::testing::ToDest(association.client.local_endpoint());
  // The same address as the control connection but another port: associations are keyed by address
  // alone.
  const net::Destination client_udp = net::UDPDestination(client_tcp.address, net::Port(5555));

  // Before any association, datagrams go nowhere.
  run_flow(client_udp, {to_domain + "early"});
  EXPECT_TRUE(dispatcher->Dests().empty());

  auto assoc_done = StartProcess(server, SessionContext(client_tcp, kGateway), net::Network::TCP,
                                 association.server, dispatcher);
  association.Send(H("05 01 00 05 03 00 01 00 00 00 00 00 00"));
  // The relay is announced at 127.0.0.1 and the inbound's port.
  EXPECT_EQ(association.Receive(12), H("05 00 05 00 00 01 7F 00 00 01 04 38"));
  // The association exists as soon as the client has the reply: its first datagram, sent at
  // once, is relayed.
  EXPECT_TRUE(server->associations().Contains(client_tcp.address));

  auto flow = std::make_shared<DatagramConn>(client_udp);
  auto flow_done = StartProcess(server, SessionContext(client_udp, udp_gateway), net::Network::UDP,
                                flow, dispatcher);
  flow->Push(H("00 00 01 01 7F 00 00 01 00 35") + "fragment");  // fragments are dropped
  flow->Push(H("00 00 00 01"));                                 // so are cut headers
  flow->Push(to_domain);                                        // and empty payloads
  flow->Push(to_domain + "q1");
  flow->Push(to_domain + "q2");
  // Replies name the destination as the client named it.
  EXPECT_EQ(flow->WaitSent(2), (std::vector<std::string>{to_domain + "q1", to_domain + "q2"}));
  // Both datagrams to one destination share one routed session.
  EXPECT_EQ(dispatcher->Dests(), std::vector<net::Destination>{net::UDPDestination(
                                     net::DomainAddress("example.com"), net::Port(53))});
  // The fragment and the cut header. The empty payload parses well and is dropped without a
  // message, and "early" was refused before any parsing.
  EXPECT_EQ(capture.log->Matching("failed to parse UDP request").size(), 2u);
  flow->Close();
  EXPECT_TRUE(buf::IsEndOfStream(task::testing::Await(std::move(flow_done))));

  // Another address of the same client machine holds no association.
  run_flow(net::UDPDestination(net::ParseAddress("127.0.0.2"), net::Port(5555)), {to_ip + "other"});
  EXPECT_EQ(dispatcher->Dests().size(), 1u);

  // Closing the association's connection ends it; the client's datagrams are dropped again.
  association.client.close();
  Error err = task::testing::Await(std::move(assoc_done));
  EXPECT_FALSE(err) << err.String();
  EXPECT_FALSE(server->associations().Contains(client_tcp.address));
  run_flow(client_udp, {to_ip + "late"});
  EXPECT_EQ(dispatcher->Dests().size(), 1u);
}

TEST(SocksInboundTest, DeprecatedTimeoutAppliesAtLevelZeroOnly) {
  auto policy = std::make_shared<FakePolicy>();
  policy->levels[1] = features::policy::SessionDefault();
  policy->levels[1].timeouts.connection_idle = std::chrono::seconds(600);
  struct Case {
    uint32_t level;
    uint32_t timeout;
    std::chrono::seconds want;
  };
  // The first row expects the default idle time of 300 seconds. In the last, level 1 keeps its own
  // 600 although a timeout is set, and the deprecation warning is still expected.
  const Case cases[] = {{0, 0, std::chrono::seconds(300)},
                        {0, 30, std::chrono::seconds(30)},
                        {1, 30, std::chrono::seconds(600)}};
  for (const Case& c : cases) {
    ServerConfig config;
    config.set_user_level(c.level);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    config.set_timeout(c.timeout);
#pragma clang diagnostic pop
    Server server(std::make_shared<const ServerConfig>(config), policy);
    ScopedCapture capture;
    // Policy is called just once while the capture is active, so one warning at most can be
    // counted.
    EXPECT_EQ(server.Policy().timeouts.connection_idle, c.want) << c.level << " " << c.timeout;
    EXPECT_EQ(capture.log->Matching("You are using a deprecated feature: Socks timeout").size(),
              c.timeout > 0 ? 1u : 0u);
  }
}

TEST(SocksInboundTest, AssociationTableCountsPerAddress) {
  AssociationTable table;
  const net::Address ip = net::ParseAddress("192.0.2.1");
  // The count goes to 2, then 1, and the entry disappears at the second Remove. The extra Remove
  // finds nothing, so the last Add starts again from 1.
  table.Add(ip);
  table.Add(ip);
  table.Remove(ip);
  EXPECT_TRUE(table.Contains(ip));
  table.Remove(ip);
  EXPECT_FALSE(table.Contains(ip));
  table.Remove(ip);  // one too many changes nothing
  table.Add(ip);
  EXPECT_TRUE(table.Contains(ip));
}

}  // namespace
}  // namespace norrix::proxy::socks
