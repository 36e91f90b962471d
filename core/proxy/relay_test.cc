#include "core/proxy/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/readers.h"
#include "core/common/buf/testing.h"
#include "core/features/policy/policy.h"
#include "core/proxy/session.h"
#include "core/proxy/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy {
namespace {

namespace pipe = transport::pipe;

// A direction that only keeps the shared ending rule.
struct Direction final : RelayDirection {
  bool* first = nullptr;  // set when this direction ended cleanly first
  Error OnEnd(Error err) override {
    if (err) {
      Failed();
      return err;
    }
    *first = EndedFirst();
    return Error();
  }
};

// A relay of two such directions that counts the calls of Finish.
struct TestRelay final : RelayOf<Direction, Direction> {
  std::atomic<int>* finishes = nullptr;
  Error Finish(Error err) override {
    ++*finishes;
    return err;
  }
};

// A session that hands what ends it, and the thread that ended it, to the test.
class RecordingSession final : public Session {
 public:
  RecordingSession(session::Context ctx, Executor ex) : Session(std::move(ctx), std::move(ex)) {}
  std::function<void(Error)> on_close;
  std::atomic<int> closes{0};
  std::thread::id closed_on;

 private:
  void Close(Error err) override {
    ++closes;
    closed_on = std::this_thread::get_id();
    if (on_close) on_close(std::move(err));
  }
};

// Two directions over pipes: the client's uplink `up` is copied into `to_target`, the target's
// `down` into `to_client`. Every pipe ends its waits with `ctx`.
struct Fixture {
  asio::io_context io{1};
  session::Context ctx = session::Context().WithCancel();
  std::pair<std::shared_ptr<pipe::Reader>, std::shared_ptr<pipe::Writer>> up, down, to_target,
      to_client;
  bool up_first = false;
  bool down_first = false;
  std::atomic<int> finishes{0};
  std::shared_ptr<TestRelay> relay = std::make_shared<TestRelay>();

  Fixture() {
    for (auto* p : {&up, &down, &to_target, &to_client}) *p = pipe::New({pipe::WithContext(ctx)});
    relay->Prepare(ctx, io.get_executor(), features::policy::SessionDefault());
    relay->finishes = &finishes;
    relay->request.reader = up.first;
    relay->request.writer = to_target.second;
    relay->request.first = &up_first;
    relay->response.reader = down.first;
    relay->response.writer = to_client.second;
    relay->response.first = &down_first;
  }
  void Poll() {
    io.restart();
    io.poll();
  }
  static std::string Take(pipe::Reader& r) {
    std::optional<Result<buf::MultiBuffer>> got = r.TryReadMultiBuffer();
    if (!got || !*got) return "";
    std::string s = (*got)->String();
    buf::ReleaseMulti(**got);
    return s;
  }
};

TEST(RelayTest, DecidesAsAParallelRunOfItsDirections) {
  Error reason = errors::New("session idle");
  enum class End { kBothClean, kUplinkFails, kContext };
  struct Case {
    const char* name;
    End end;
    bool session;  // handed a session instead of awaited
  };
  const std::vector<Case> cases = {
      {"both end cleanly, awaited", End::kBothClean, false},
      {"both end cleanly, session", End::kBothClean, true},
      {"a direction fails, awaited", End::kUplinkFails, false},
      {"a direction fails, session", End::kUplinkFails, true},
      {"the context ends, awaited", End::kContext, false},
      {"the context ends, session", End::kContext, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::weak_ptr<Relay> weak = f.relay;
    int outcomes = 0;
    int finishes_at_end = 0;  // by the relay, before the outcome is handed on
    Error outcome;
    auto done = [&](Error err) {
      ++outcomes;
      outcome = std::move(err);
      finishes_at_end = f.finishes;
    };
    std::shared_ptr<RecordingSession> s;
    if (c.session) {
      s = std::make_shared<RecordingSession>(f.ctx, f.io.get_executor());
      s->on_close = done;
      f.relay->Start(s);
    } else {
      asio::co_spawn(f.io, f.relay->Run(),
                     [&](std::exception_ptr, Error err) { done(std::move(err)); });
    }
    f.relay.reset();
    buf::MultiBuffer hello = buf::testing::MakeMulti({"hello"});
    ASSERT_EQ(f.up.second->TryWriteMultiBuffer(hello), Error());
    buf::MultiBuffer bye = buf::testing::MakeMulti({"bye"});
    ASSERT_EQ(f.down.second->TryWriteMultiBuffer(bye), Error());
    f.Poll();
    EXPECT_EQ(Fixture::Take(*f.to_target.first), "hello");
    EXPECT_EQ(Fixture::Take(*f.to_client.first), "bye");
    EXPECT_EQ(outcomes, 0);

    switch (c.end) {
      case End::kBothClean:
        f.down.second->Close();
        f.Poll();
        EXPECT_EQ(outcomes, 0);
        f.up.second->Close();
        f.Poll();
        EXPECT_EQ(outcomes, 1);
        EXPECT_FALSE(outcome);
        EXPECT_TRUE(f.down_first);
        EXPECT_FALSE(f.up_first);
        break;
      case End::kUplinkFails:
        f.up.second->CloseError();
        f.Poll();
        // Decided by the failure while the other direction still runs.
        EXPECT_EQ(outcomes, 1);
        EXPECT_EQ(errors::Cause(outcome), pipe::ClosedPipeError());
        EXPECT_FALSE(weak.expired());
        f.ctx.Cancel();
        break;
      case End::kContext:
        std::thread([&] { f.ctx.Cancel(reason); }).join();
        break;
    }
    f.Poll();
    EXPECT_EQ(outcomes, 1);
    EXPECT_EQ(finishes_at_end, 1);
    EXPECT_EQ(f.finishes, 1);
    if (c.end == End::kContext) EXPECT_EQ(outcome, reason);
    if (s) EXPECT_EQ(s->closes, 1);
    // Once both directions have ended nothing keeps the relay.
    EXPECT_TRUE(weak.expired());
  }
}

// A direction that ends while the relay starts (its source has ended already) does not end the
// session inside the start, even on the session's loop: the session ends after it.
TEST(RelayTest, ADirectionEndingAtTheStartEndsTheSessionAfterIt) {
  Fixture f;
  f.up.second->CloseError();
  auto s = std::make_shared<RecordingSession>(f.ctx, f.io.get_executor());
  int closes_inside = -1;
  asio::post(f.io, [&] {
    f.relay->Start(s);
    closes_inside = s->closes;
  });
  f.Poll();
  EXPECT_EQ(closes_inside, 0);
  EXPECT_EQ(s->closes, 1);
  f.ctx.Cancel();
  f.Poll();
}

// A session ended from another thread (the control side cancelling it, or anything calling its
// end) ends on its own loop, once.
TEST(SessionTest, EndedFromAnotherThreadEndsOnItsLoop) {
  enum class How { kCancelRelayed, kEndCalled };
  const struct {
    const char* name;
    How how;
  } cases[] = {{"the context of a relayed session is cancelled", How::kCancelRelayed},
               {"the end is called", How::kEndCalled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = std::make_shared<RecordingSession>(f.ctx, f.io.get_executor());
    std::promise<Error> closed;
    s->on_close = [&](Error err) { closed.set_value(std::move(err)); };
    auto work = asio::make_work_guard(f.io);
    std::thread loop([&] { f.io.run(); });
    const std::thread::id loop_id = loop.get_id();
    if (c.how == How::kCancelRelayed) {
      // Started on the loop, as the session's proxy does; nothing to copy: the relay idles.
      std::promise<void> started;
      asio::post(f.io, [relay = f.relay, s, &started] {
        relay->Start(s);
        started.set_value();
      });
      started.get_future().wait();
    }
    std::weak_ptr<Relay> weak = f.relay;
    f.relay.reset();
    std::future<Error> ended = closed.get_future();
    Error reason = errors::New("closed by the control side");
    if (c.how == How::kCancelRelayed) {
      f.ctx.Cancel(reason);
    } else {
      s->End(reason);
      s->End(errors::New("too late"));
    }
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Error outcome = ended.get();
    // A relayed session's outcome may also be its pipes' end, which the cancellation causes too.
    if (c.how == How::kEndCalled) EXPECT_EQ(outcome, reason);
    EXPECT_TRUE(outcome);
    // The loop may still hold timers of its own (the deadline lists): it is stopped, not run
    // dry, once the relay's directions have ended (bounded, in case they never do).
    f.ctx.Cancel();
    int turns = 0;
    std::function<void()> stop_when_done = [&] {
      if (weak.expired() || ++turns == 100000) {
        f.io.stop();
      } else {
        asio::post(f.io, stop_when_done);
      }
    };
    asio::post(f.io, stop_when_done);
    loop.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(s->closes, 1);
    EXPECT_EQ(s->closed_on, loop_id);
    EXPECT_NE(s->closed_on, std::this_thread::get_id());
  }
}

// The session an owner names is taken over once, from the nearest owner, by one relay.
TEST(SessionTest, TakenOverOnceFromTheNearestOwner) {
  asio::io_context io;
  session::Context root;
  EXPECT_EQ(TakeOver(root), nullptr);

  auto outer = std::make_shared<RecordingSession>(root, io.get_executor());
  auto inner = std::make_shared<RecordingSession>(root, io.get_executor());
  session::Context outer_ctx = WithSession(root, outer);
  session::Context inner_ctx = WithSession(outer_ctx.WithCancel(), inner);
  EXPECT_EQ(TakeOver(inner_ctx), inner);
  // Once taken it is gone for everyone, and the outer owner's session is not reached through it.
  EXPECT_EQ(TakeOver(inner_ctx), nullptr);
  EXPECT_EQ(TakeOver(outer_ctx), outer);
  // A null session hides the outer owner's.
  auto hidden = std::make_shared<RecordingSession>(root, io.get_executor());
  EXPECT_EQ(TakeOver(WithSession(WithSession(root, hidden), nullptr)), nullptr);

  // An owner that has gone names nothing.
  auto gone = std::make_shared<RecordingSession>(root, io.get_executor());
  session::Context gone_ctx = WithSession(root, gone);
  gone.reset();
  EXPECT_EQ(TakeOver(gone_ctx), nullptr);
}

// A session its owner serves ends with Process's result, unless a relay took it over.
TEST(SessionTest, ServeEndsTheSessionUnlessARelayTookItOver) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken over" : "not taken over");
    asio::io_context io;
    auto s = std::make_shared<RecordingSession>(session::Context(), io.get_executor());
    Error got;
    s->on_close = [&](Error err) { got = std::move(err); };
    session::Context ctx = WithSession(s->context(), s);
    auto process = [](session::Context ctx, bool take) -> Awaitable<Error> {
      if (take) EXPECT_NE(TakeOver(ctx), nullptr);
      co_return errors::New("processed");
    };
    asio::co_spawn(io, Serve(s, process(ctx, taken)), asio::detached);
    io.run();
    EXPECT_EQ(s->closes, taken ? 0 : 1);
    if (!taken) EXPECT_EQ(got.String(), "processed");
  }
}

// Fused relays: an inbound's ClientRelay offering its client socket to the outbound.

constexpr errors::Component kTestWords{"core/proxy/test"};
constexpr RelayWords kClientWords{kTestWords, "request failed", "response failed"};

// A reader with something of its own between the link and the outbound (a sniffing reader).
struct Between final : buf::Reader {
  std::shared_ptr<buf::Reader> inner;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return inner->ReadMultiBuffer();
  }
};

// The routing dispatcher's part: two pipes, the offer carried unless told otherwise, the
// outbound's side kept for the test.
class OfferDispatcher final : public features::routing::Dispatcher {
 public:
  bool carry = true;
  bool between = false;  // the outbound reads the uplink through a reader of its own
  bool decline_at_once = false;
  std::optional<session::Context> ctx;
  transport::Link outbound;

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  Result<transport::Link> Dispatch(session::Context c, const net::Destination&) override {
    ctx = c;
    auto [up_reader, up_writer] = pipe::New();
    auto [down_reader, down_writer] = pipe::New();
    const transport::Link inbound{down_reader, up_writer};
    if (carry) CarryClientOffer(c, inbound);
    outbound = {up_reader, down_writer};
    if (between) {
      auto b = std::make_shared<Between>();
      b->inner = up_reader;
      outbound.reader = b;
    }
    // The routing may reach a handler that takes no client sockets before the dispatch returns.
    if (decline_at_once) DeclineClientOffer(c);
    return inbound;
  }
};

// Runs f on the loop of `ex` and waits for it.
template <typename F>
void OnLoop(const Executor& ex, F f) {
  std::promise<void> done;
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// A client and a target as loopback sockets, both system connections on one loop (as a session's
// are), an inbound's ClientRelay for the client and the session it ends: its end closes the
// client's connection, as the inbound worker's session does.
struct FusedFixture {
  Executor ex = testing::TcpPair::StartedLoops().Next();
  testing::TcpPair client{ex};
  testing::TcpPair target{ex};
  session::Context ctx = session::Context().WithCancel();
  features::policy::Session policy = features::policy::SessionDefault();
  OfferDispatcher dispatcher;
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(ctx, ex);
  std::promise<Error> ended;
  std::shared_ptr<ClientRelay> relay;

  FusedFixture() {
    policy.timeouts.uplink_only = std::chrono::seconds(10);
    policy.timeouts.downlink_only = std::chrono::seconds(10);
    session->on_close = [this](Error err) {
      (void)client.server->Close();
      ended.set_value(std::move(err));
    };
  }
  // The inbound's part: the relay made and dispatched over `conn` (the client's by default).
  void Dispatch(std::shared_ptr<transport::internet::Connection> conn = nullptr) {
    if (!conn) conn = client.server;
    OnLoop(ex, [&] {
      Result<std::shared_ptr<ClientRelay>> made = NewClientRelay(
          kClientWords, ctx, ex, policy, dispatcher,
          net::TCPDestination(net::LocalHostIP(), net::Port(80)), buf::NewReader(conn), conn);
      ASSERT_TRUE(made.has_value());
      relay = std::move(*made);
    });
  }
  void Start() {
    OnLoop(ex, [&] { relay->Start(session); });
  }
  Error WaitEnd() {
    std::future<Error> f = ended.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

// Claimed, one relay moves the bytes between the two sockets, and either side's end reaches the
// other at once while the other direction goes on. The pipes and the offer are gone.
TEST(FusedRelayTest, MovesBothWaysAndHalfClosesEachDirection) {
  for (const bool client_ends_first : {true, false}) {
    SCOPED_TRACE(client_ends_first ? "the client ends first" : "the target ends first");
    FusedFixture f;
    f.Dispatch();
    // Claimed before the relay has its session (the outbound's dial was quicker) or after.
    if (client_ends_first) f.Start();
    bool claimed = false;
    OnLoop(f.ex, [&] {
      OfferedClient offered(*f.dispatcher.ctx, f.dispatcher.outbound);
      claimed = offered.Claim(f.target.server, f.policy.timeouts);
    });
    ASSERT_TRUE(claimed);
    if (!client_ends_first) f.Start();
    std::weak_ptr<buf::Reader> uplink = f.dispatcher.outbound.reader;
    f.dispatcher.outbound = {};
    EXPECT_TRUE(uplink.expired());
    EXPECT_EQ(f.relay->target(), f.target.server);

    f.client.Send("ping");
    EXPECT_EQ(f.target.Receive(4), "ping");
    f.target.Send("pong");
    EXPECT_EQ(f.client.Receive(4), "pong");
    testing::TcpPair& first = client_ends_first ? f.client : f.target;
    testing::TcpPair& second = client_ends_first ? f.target : f.client;
    first.client.shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(second.ServerClosed());  // the end, and nothing else
    second.Send("late");
    EXPECT_EQ(first.Receive(4), "late");
    second.client.shutdown(asio::socket_base::shutdown_send);
    EXPECT_FALSE(f.WaitEnd());
    EXPECT_TRUE(first.ServerClosed());
    // Finish closed the target's connection.
    EXPECT_FALSE(std::dynamic_pointer_cast<transport::internet::SyscallConn>(f.target.server)
                     ->SyscallFd()
                     .has_value());
    EXPECT_EQ(f.session->closes, 1);
    f.relay.reset();
  }
}

// Every path that does not claim the offer leaves the relay running over the link as before:
// the client's bytes come out of the outbound's pipe and what goes back reaches the client.
TEST(FusedRelayTest, DeclinedOrNeverOfferedTheRelayRunsOverTheLink) {
  enum class Outbound { kDeclines, kDropsIt, kClaims };
  struct Case {
    const char* name;
    Outbound outbound;
    bool carry = true;            // the dispatcher carries the offer
    bool at_once = false;         // declined before the dispatch returns
    bool between = false;         // something sits between the link and the outbound
    bool wrap_client = false;     // the client's connection is wrapped (traffic counters)
    bool wrap_target = false;     // the dialled connection is wrapped (TLS, another transport)
    bool other_timeouts = false;  // the outbound's idle time differs from the inbound's
  };
  const std::vector<Case> cases = {
      {.name = "an outbound that takes no client sockets", .outbound = Outbound::kDeclines},
      {.name = "declined inside the dispatch", .outbound = Outbound::kDeclines, .at_once = true},
      {.name = "a dial that failed", .outbound = Outbound::kDropsIt},
      {.name = "a dispatcher that sniffs", .outbound = Outbound::kClaims, .carry = false},
      {.name = "a reader between", .outbound = Outbound::kClaims, .between = true},
      {.name = "a wrapped client connection", .outbound = Outbound::kClaims, .wrap_client = true},
      {.name = "a wrapped target connection", .outbound = Outbound::kClaims, .wrap_target = true},
      {.name = "other timeouts", .outbound = Outbound::kClaims, .other_timeouts = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusedFixture f;
    f.dispatcher.carry = c.carry;
    f.dispatcher.between = c.between;
    f.dispatcher.decline_at_once = c.at_once;
    f.Dispatch(c.wrap_client
                   ? std::make_shared<transport::internet::ForwardingConnection>(f.client.server)
                   : nullptr);
    f.Start();
    OnLoop(f.ex, [&] {
      OfferedClient offered(*f.dispatcher.ctx, f.dispatcher.outbound);
      switch (c.outbound) {
        case Outbound::kDeclines:
          DeclineClientOffer(*f.dispatcher.ctx);
          break;
        case Outbound::kDropsIt:
          break;
        case Outbound::kClaims: {
          features::policy::Timeout t = f.policy.timeouts;
          if (c.other_timeouts) t.connection_idle += std::chrono::seconds(1);
          std::shared_ptr<transport::internet::Connection> target = f.target.server;
          if (c.wrap_target) {
            target = std::make_shared<transport::internet::ForwardingConnection>(target);
          }
          EXPECT_FALSE(offered.Claim(target, t));
          break;
        }
      }
      // The outbound's relay stand-in: the uplink back into the downlink.
      asio::co_spawn(f.ex,
                     testing::EchoLink(f.dispatcher.outbound.reader, f.dispatcher.outbound.writer),
                     asio::detached);
    });
    EXPECT_EQ(f.relay->target(), nullptr);
    f.client.Send("ping");
    EXPECT_EQ(f.client.Receive(4), "ping");
    f.client.client.shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(f.client.ServerClosed());
    EXPECT_FALSE(f.WaitEnd());
    f.relay.reset();
  }
}

// An idle fused session ends by its idle time, and by a cancellation from another thread, on its
// loop; both sockets close.
TEST(FusedRelayTest, AnIdleFusedSessionEndsByItsIdleTimeOrACancellation) {
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle time" : "cancelled");
    FusedFixture f;
    if (idle) f.policy.timeouts.connection_idle = std::chrono::milliseconds(100);
    f.Dispatch();
    f.Start();
    std::thread::id loop_id;
    OnLoop(f.ex, [&] {
      loop_id = std::this_thread::get_id();
      OfferedClient offered(*f.dispatcher.ctx, f.dispatcher.outbound);
      EXPECT_TRUE(offered.Claim(f.target.server, f.policy.timeouts));
    });
    f.client.Send("x");
    EXPECT_EQ(f.target.Receive(1), "x");
    Error reason = errors::New("closed by the control side");
    if (!idle) f.ctx.Cancel(reason);
    Error outcome = f.WaitEnd();
    EXPECT_TRUE(outcome);
    if (!idle) EXPECT_EQ(errors::Cause(outcome), reason) << outcome.String();
    EXPECT_EQ(f.session->closed_on, loop_id);
    EXPECT_TRUE(f.target.ServerClosed());
    EXPECT_TRUE(f.client.ServerClosed());
    f.relay.reset();
  }
}

}  // namespace
}  // namespace norrix::proxy
