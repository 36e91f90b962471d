/*
 * Checks the hand-over queue on bare socket pairs, then a started Commander over in-process
 * sessions. The fixture gives an outbound manager a placeholder handler tagged "api" and starts a
 * Commander with the same tag, so the tests find the API handler in the placeholder's place. A
 * session is two pipes crossed into two links: the API handler serves one, while the test uses the
 * other directly or bridges it to a socket that a gRPC client speaks over. Session coroutines run
 * on the loop behind ex_ while the test thread blocks on their results, so whatever ends a session
 * must happen before its future is awaited.
 */
#include "core/app/commander/commander.h"

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "core/app/proxyman/outbound/manager.h"
#include "core/app/stats/command/command.grpc.pb.h"
#include "core/app/stats/command/command.pb.h"
#include "core/app/stats/stats.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/serial/typed_message.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/instance.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::commander {
namespace {

namespace pipe = transport::pipe;
namespace statspb = ::norrix::core::app::stats::command;
using task::testing::RunSync;
using task::testing::Spawn;

// Whether the peer of `fd` has gone: a read sees the end at once.
bool PeerClosed(int fd) {
  char c;
  // Only an ended stream makes recv return 0. An open but idle peer gives -1 at once because of
  // MSG_DONTWAIT, and so counts as not closed.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(OutboundListenerTest, FourWaitAndTheFifthIsClosedAtOnce) {
  OutboundListener listener;
  int peers[5];
  int ends[5];
  for (int i = 0; i < 5; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peers[i] = fds[0];
    ends[i] = fds[1];
    // The listener owns the descriptor from here on; ends[i] is kept only as a number to compare
    // with what Accept returns.
    listener.Add(ends[i]);
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(PeerClosed(peers[i])) << i;
  // kSlots is 4 and nothing has been accepted yet, so the fifth Add found the queue full and
  // closed its descriptor.
  EXPECT_TRUE(PeerClosed(peers[4]));

  Result<int> first = listener.Accept();  // in arrival order
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ends[0]);
  ::close(*first);
  EXPECT_FALSE(listener.Close());
  // Starts at 1 because descriptor 0 had left the queue through Accept and was closed by the test
  // itself.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(PeerClosed(peers[i])) << i;  // closed with the listener
  Result<int> after = listener.Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().String(), "norrix/core/app/commander: listen closed");
  for (int fd : peers) ::close(fd);
}

// A handler that carries no traffic and counts its Close calls, which shows whether the manager
// closed it on replacement.
class Placeholder final : public features::outbound::Handler {
 public:
  explicit Placeholder(std::string tag) : tag_(std::move(tag)) {}
  Error Start() override { return {}; }
  Error Close() override {
    ++closes;
    return {};
  }
  std::string Tag() const override { return tag_; }
  Awaitable<void> Dispatch(session::Context, transport::Link) override { co_return; }
  std::atomic<int> closes{0};

 private:
  std::string tag_;
};

// Copies between a socket and the client's ends of a session's link, as an inbound would; the
// futures end with the two directions.
std::pair<std::future<void>, std::future<void>> Bridge(const Executor& ex, int fd,
                                                       transport::Link client) {
  asio::local::stream_protocol::socket socket(ex);
  transport::internet::AdoptSocket(socket, asio::local::stream_protocol(), fd);
  std::shared_ptr<transport::internet::Connection> conn =
      transport::internet::SocketConnection<asio::local::stream_protocol>::New(
          std::move(socket), asio::local::stream_protocol::endpoint());
  // Both coroutines share ownership of the connection, so it outlives whichever direction finishes
  // first.
  auto up = Spawn(ex, [conn, w = client.writer]() -> Awaitable<void> {
    auto r = buf::NewReader(conn);
    // Copy returns when the socket side ends or fails; closing the writer then passes that end on
    // to the API handler, whose read would otherwise keep waiting.
    co_await buf::Copy(*r, *w);
    common::Close(w);
  });
  auto down = Spawn(ex, [conn, r = client.reader]() -> Awaitable<void> {
    auto w = buf::NewWriter(conn);
    co_await buf::Copy(*r, *w);
    // Tells the socket's peer that the session is over, and lets the upward copy finish too, since
    // it reads from the same connection.
    conn->Close();
  });
  return {std::move(up), std::move(down)};
}

class CommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task::DefaultLoops().Start();
    instance_ = core::Instance::NewEmpty();
    ASSERT_FALSE(instance_->AddFeature(ohm_));
    ASSERT_FALSE(instance_->AddFeature(std::make_shared<features::policy::DefaultManager>()));
    ASSERT_FALSE(instance_->AddFeature(stats_));
    (*stats_->RegisterCounter("inbound>>>in>>>traffic>>>uplink"))->Add(5);
    // The placeholder has to be in the manager before the Commander starts, or there would be no
    // handler for it to replace.
    ASSERT_FALSE(ohm_->AddHandler({}, configured_));
    ASSERT_FALSE(ohm_->Start());

    Config config;
    config.set_tag("api");
    *config.add_service() = serial::ToTypedMessage(statspb::Config());
    auto c = Commander::New(instance_->CreatorContext(), config);
    ASSERT_TRUE(c) << c.error().String();
    commander_ = *c;
    ASSERT_FALSE(instance_->AddFeature(commander_));
    ASSERT_FALSE(commander_->Start());
  }
  void TearDown() override {
    // The pointer is null when an assertion stopped SetUp early, since TearDown runs even then. A
    // test may also have closed the Commander already, so Close can run twice.
    if (commander_) commander_->Close();
  }

  // The link of one session: the client's ends and the API handler's.
  static std::pair<transport::Link, transport::Link> Links() {
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    // The pairs are crossed: what the client writes to up_w the handler reads from up_r, and what
    // the handler writes to down_w the client reads from down_r.
    return {{down_r, up_w}, {up_r, down_w}};
  }

  Executor ex_ = task::DefaultLoops().Next();
  std::shared_ptr<core::Instance> instance_;
  std::shared_ptr<proxyman::outbound::Manager> ohm_ =
      std::make_shared<proxyman::outbound::Manager>();
  std::shared_ptr<stats::Manager> stats_ = std::make_shared<stats::Manager>();
  std::shared_ptr<Placeholder> configured_ = std::make_shared<Placeholder>("api");
  std::shared_ptr<Commander> commander_;
};

TEST_F(CommanderTest, TheApiTakesItsTagButNeverTheDefault) {
  auto api = ohm_->GetHandler("api");
  ASSERT_TRUE(api);
  EXPECT_TRUE(std::dynamic_pointer_cast<Outbound>(api));
  EXPECT_EQ(configured_->closes, 1);  // the handler that bore the tag is gone
  // The placeholder is gone and the API handler is routed-only, so no candidate for the default is
  // left.
  EXPECT_EQ(ohm_->GetDefaultHandler(), nullptr);
  // "a" is a prefix of "api", so an empty selection shows that the handler was passed over and not
  // merely unmatched.
  EXPECT_TRUE(ohm_->Select({"a"}).empty());
}

TEST_F(CommanderTest, ServesACallThenGarbageEndsOnlyItsOwnConnection) {
  auto api = ohm_->GetHandler("api");
  // A real client over one API session.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto [client, handler_side] = Links();
  // Dispatch completes only when its session ends, so it runs as a task of its own while the test
  // goes on.
  auto served = Spawn(ex_, [api, link = handler_side]() { return api->Dispatch({}, link); });
  auto bridged = Bridge(ex_, fds[1], client);
  // The name is just a label: the channel speaks over fds[0], and Bridge carries the bytes between
  // fds[1] and the session's link.
  auto channel = grpc::CreateInsecureChannelFromFd("api", fds[0]);
  auto stub = statspb::StatsService::NewStub(channel);

  // Garbage on a second session ends that session, and only that one.
  auto [bad_client, bad_side] = Links();
  auto bad = Spawn(ex_, [api, link = bad_side]() { return api->Dispatch({}, link); });
  // An HTTP/2 client must open with a fixed preface; 512 times 'x' is not one, so the gRPC server
  // gives up this connection.
  RunSync(ex_, [w = bad_client.writer]() -> Awaitable<void> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::string(512, 'x'));
    co_await w->WriteMultiBuffer(std::move(mb));
  });
  // The server may send bytes of its own before it closes, so successful reads are dropped until
  // one reports the end.
  Error end = RunSync(ex_, [r = bad_client.reader]() -> Awaitable<Error> {
    for (;;) {
      auto got = co_await r->ReadMultiBuffer();
      if (!got) co_return got.error();
    }
  });
  EXPECT_TRUE(end);
  task::testing::Await(std::move(bad));

  grpc::ClientContext ctx;
  statspb::GetStatsRequest req;
  req.set_name("inbound>>>in>>>traffic>>>uplink");
  statspb::GetStatsResponse resp;
  // Blocks the test thread while the loop relays the call. It succeeds only if the first session
  // outlived the failure of the second.
  grpc::Status s = stub->GetStats(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.stat().value(), 5);

  // Stopping the app ends the connection it serves.
  commander_->Close();
  // The client channel is still open here, so it is the Close above that lets these three futures
  // complete.
  task::testing::Await(std::move(served));
  task::testing::Await(std::move(bridged.first));
  task::testing::Await(std::move(bridged.second));
}

TEST_F(CommanderTest, ASessionAfterTheHandlerClosedIsInterruptedAtOnce) {
  auto api = ohm_->GetHandler("api");
  ASSERT_FALSE(ohm_->Close());  // closes the API handler, as at shutdown
  auto [client, handler_side] = Links();
  // Nothing is written to or closed on the client's side, so this returns only if Dispatch ends of
  // its own accord.
  RunSync(ex_, [api, link = handler_side]() { return api->Dispatch({}, link); });
  Error read = RunSync(ex_, [r = client.reader]() -> Awaitable<Error> {
    auto got = co_await r->ReadMultiBuffer();
    // A successful read becomes an empty Error, which would fail the comparison below.
    co_return got ? Error() : got.error();
  });
  EXPECT_EQ(read, pipe::ClosedPipeError());
}

}  // namespace
}  // namespace norrix::app::commander
