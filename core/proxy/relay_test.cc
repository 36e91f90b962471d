#include "core/proxy/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/features/policy/policy.h"
#include "core/proxy/session.h"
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

}  // namespace
}  // namespace norrix::proxy
