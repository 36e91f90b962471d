#include "core/transport/internet/udp/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"
#include "core/transport/internet/udp/queue.h"

namespace norrix::transport::internet::udp {
namespace {

using namespace std::chrono_literals;

// One direction of a fake session: what is written can be read; Close ends it, and so does the
// end of the session's context, as with the real pipes.
class FakePipe final : public buf::Reader, public buf::Writer, public common::Closable {
 public:
  explicit FakePipe(session::Context ctx) : ctx_(std::move(ctx)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto mb = co_await q_->Pop(&ctx_);
    if (!mb) co_return std::unexpected(buf::EndOfStream());
    co_return std::move(*mb);
  }
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (fail_writes) co_return errors::New("write refused");
    if (!q_->TryPush(mb)) co_return errors::New("closed");
    co_return Error();
  }
  Error Close() override {
    if (ignore_close) return {};
    q_->Close();
    std::call_once(closed_once_, [this] { closed_.set_value(); });
    return {};
  }
  // Waits until the pipe was closed (the dispatcher closes a session's stream toward the
  // destination when the session ends).
  bool WaitClosed() { return closed_future_.wait_for(10s) == std::future_status::ready; }
  // Ends the stream whatever ignore_close says.
  void Release() { q_->Close(); }
  std::atomic<bool> fail_writes{false};
  // A reply stream that outlives its session: neither Close nor the context ends it.
  std::atomic<bool> ignore_close{false};

 private:
  session::Context ctx_;
  std::once_flag closed_once_;
  std::promise<void> closed_;
  std::shared_future<void> closed_future_ = closed_.get_future().share();
  std::shared_ptr<BoundedQueue<buf::MultiBuffer>> q_ =
      std::make_shared<BoundedQueue<buf::MultiBuffer>>(1024);
};

// A routing dispatcher whose sessions are pairs of fake pipes the test can look into.
class FakeRouting final : public features::routing::Dispatcher {
 public:
  struct Opened {
    net::Destination dest;
    std::shared_ptr<FakePipe> uplink;    // datagrams toward the destination
    std::shared_ptr<FakePipe> downlink;  // replies
  };
  Result<Link> Dispatch(session::Context ctx, const net::Destination& dest) override {
    std::lock_guard lock(mu);
    Opened o{dest, std::make_shared<FakePipe>(ctx),
             std::make_shared<FakePipe>(lasting_replies ? session::Context() : ctx)};
    o.downlink->ignore_close = lasting_replies.load();
    opened.push_back(o);
    return Link{o.downlink, o.uplink};
  }
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  std::mutex mu;
  std::vector<Opened> opened;
  std::atomic<bool> lasting_replies{false};
};

buf::Buffer Text(std::string_view s) {
  buf::Buffer b = buf::New();
  b.WriteString(s);
  return b;
}

class UdpDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routing_ = std::make_shared<FakeRouting>();
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    ctx_.Cancel();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Dispatcher> Make(std::chrono::milliseconds idle = 10s) {
    return NewDispatcher(
        routing_,
        [this](const session::Context&, buf::Buffer b) {
          std::lock_guard lock(mu_);
          replies_.push_back(b.String());
          cv_.notify_all();
        },
        idle);
  }

  // Runs the coroutine to its end: on the loop's threads, or here when the test runs the loop
  // itself (kThreads == 0), which makes the order of events fixed.
  template <typename T>
  T Run(Awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (threads_.empty()) {
      while (f.wait_for(0s) != std::future_status::ready) io_.run_one();
    }
    return f.get();
  }

  void Send(std::shared_ptr<Dispatcher> d, net::Destination dest, std::string_view text) {
    Run(d->Dispatch(ctx_, dest, Text(text)));
  }

  std::vector<std::string> WaitReplies(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return replies_.size() >= n; }));
    return replies_;
  }

  int kThreads = 2;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeRouting> routing_;
  session::Context ctx_ = session::Context().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
};

const net::Destination kDnsA = net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53));
const net::Destination kDnsB = net::UDPDestination(net::ParseAddress("192.0.2.2"), net::Port(53));

TEST_F(UdpDispatcherTest, OneSessionPerDestinationAndRepliesInOrder) {
  auto d = Make();
  // Many datagrams for two destinations from several tasks at once.
  std::vector<std::future<void>> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(
        asio::co_spawn(io_, d->Dispatch(ctx_, i % 2 ? kDnsB : kDnsA, Text("q")), asio::use_future));
  }
  for (auto& f : sent) f.get();
  ASSERT_EQ(routing_->opened.size(), 2u);
  EXPECT_EQ(d->SessionCount(), 2u);

  auto& a = routing_->opened[0].dest == kDnsA ? routing_->opened[0] : routing_->opened[1];
  for (int i = 0; i < 10; ++i) {
    auto mb = asio::co_spawn(io_, a.uplink->ReadMultiBuffer(), asio::use_future).get();
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->String(), "q");
  }
  buf::MultiBuffer replies;
  replies.push_back(Text("r1"));
  replies.push_back(Text("r2"));
  asio::co_spawn(io_, a.downlink->WriteMultiBuffer(std::move(replies)), asio::use_future).get();
  asio::co_spawn(io_, a.downlink->WriteMultiBuffer(buf::MultiBuffer(Text("r3"))), asio::use_future)
      .get();
  EXPECT_EQ(WaitReplies(3), (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(UdpDispatcherTest, SessionWithoutRepliesEndsAndTheNextDatagramOpensANewOne) {
  auto d = Make(50ms);
  Send(d, kDnsA, "q1");
  ASSERT_EQ(routing_->opened.size(), 1u);
  // Datagrams going out do not keep the session alive: only replies do. The session ends on its
  // own and closes its stream toward the destination.
  ASSERT_TRUE(routing_->opened[0].uplink->WaitClosed());
  EXPECT_EQ(d->SessionCount(), 0u);
  Send(d, kDnsA, "q2");
  EXPECT_EQ(routing_->opened.size(), 2u);
}

TEST_F(UdpDispatcherTest, RepliesKeepTheSession) {
  auto d = Make(200ms);
  Send(d, kDnsA, "q1");
  auto& a = routing_->opened[0];
  // A reply well within every idle period for five periods.
  for (int i = 0; i < 25; ++i) {
    asio::co_spawn(io_, a.downlink->WriteMultiBuffer(buf::MultiBuffer(Text("r"))), asio::use_future)
        .get();
    WaitReplies(static_cast<size_t>(i + 1));
    std::this_thread::sleep_for(40ms);  // the passing of time is what is tested here
  }
  Send(d, kDnsA, "q2");
  EXPECT_EQ(routing_->opened.size(), 1u);
}

// The loop runs on the test's thread here, so "the old reply task has ended" is a fixed point.
class UdpDispatcherOrderTest : public UdpDispatcherTest {
 protected:
  void SetUp() override {
    kThreads = 0;
    UdpDispatcherTest::SetUp();
  }
};

TEST_F(UdpDispatcherOrderTest, EndOfAnOldSessionLeavesTheNewerOneAlone) {
  auto d = Make();
  routing_->lasting_replies = true;
  Send(d, kDnsA, "q1");
  routing_->lasting_replies = false;
  d->RemoveRay(kDnsA);  // the old session is forgotten, its reply task still runs
  Send(d, kDnsA, "q2");
  ASSERT_EQ(routing_->opened.size(), 2u);
  // The old session's replies end now; its clean-up must not remove the newer entry.
  routing_->opened[0].downlink->Release();
  io_.poll();
  EXPECT_EQ(routing_->opened.size(), 2u);
  EXPECT_EQ(d->SessionCount(), 1u);
}

TEST_F(UdpDispatcherTest, FailedWriteEndsTheSession) {
  auto d = Make();
  Send(d, kDnsA, "q1");
  routing_->opened[0].uplink->fail_writes = true;
  Send(d, kDnsA, "q2");
  EXPECT_EQ(d->SessionCount(), 0u);
  Send(d, kDnsA, "q3");
  EXPECT_EQ(routing_->opened.size(), 2u);
}

TEST_F(UdpDispatcherTest, EndOfTheCallersContextEndsItsSessions) {
  auto d = Make();
  Send(d, kDnsA, "q1");
  ASSERT_EQ(d->SessionCount(), 1u);
  ctx_.Cancel();
  ASSERT_TRUE(routing_->opened[0].uplink->WaitClosed());
  EXPECT_EQ(d->SessionCount(), 0u);
}

}  // namespace
}  // namespace norrix::transport::internet::udp
