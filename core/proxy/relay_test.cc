#include "core/proxy/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/task/loops.h"
#include "core/proxy/session_end.h"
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
  int* finishes = nullptr;
  Error Finish(Error err) override {
    ++*finishes;
    return err;
  }
};

// Two directions over pipes: the client's uplink `up` is copied into `to_target`, the target's
// `down` into `to_client`. Every pipe ends its waits with `ctx`.
struct Fixture {
  asio::io_context io;
  session::Context ctx = session::Context().WithCancel();
  std::pair<std::shared_ptr<pipe::Reader>, std::shared_ptr<pipe::Writer>> up, down, to_target,
      to_client;
  bool up_first = false;
  bool down_first = false;
  std::shared_ptr<TestRelay> relay = std::make_shared<TestRelay>();

  Fixture() {
    for (auto* p : {&up, &down, &to_target, &to_client}) *p = pipe::New({pipe::WithContext(ctx)});
    relay->timer = signal::CancelAfterInactivity(io.get_executor(), [] {}, std::chrono::hours(1));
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
    bool callback;  // RunThen instead of awaiting Run
  };
  const std::vector<Case> cases = {
      {"both end cleanly, awaited", End::kBothClean, false},
      {"both end cleanly, callback", End::kBothClean, true},
      {"a direction fails, awaited", End::kUplinkFails, false},
      {"a direction fails, callback", End::kUplinkFails, true},
      {"the context ends, awaited", End::kContext, false},
      {"the context ends, callback", End::kContext, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::weak_ptr<Relay> weak = f.relay;
    int outcomes = 0;
    int finishes = 0;
    int finishes_at_end = 0;  // by the relay, before the session's end gets the outcome
    f.relay->finishes = &finishes;
    Error outcome;
    struct Recorder final : SessionEnd {
      std::function<void(Error)> on_end;
      void End(Error err) override { on_end(std::move(err)); }
    };
    auto done = [&](Error err) {
      ++outcomes;
      outcome = std::move(err);
      finishes_at_end = finishes;
    };
    if (c.callback) {
      auto end = std::make_shared<Recorder>();
      end->on_end = done;
      f.relay->RunThen(f.ctx, f.io.get_executor(), std::move(end));
    } else {
      asio::co_spawn(f.io, f.relay->Run(f.ctx, f.io.get_executor()),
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
    EXPECT_EQ(finishes_at_end, c.callback ? 1 : 0);
    EXPECT_EQ(finishes, finishes_at_end);
    if (c.end == End::kContext) EXPECT_EQ(outcome, reason);
    // Once both directions have ended nothing keeps the relay.
    EXPECT_TRUE(weak.expired());
  }
}

// A direction that ends while the relay starts (its source has ended already) does not end the
// session inside the start, even on the session's loop: the session ends after it.
TEST(RelayTest, ADirectionEndingAtTheStartEndsTheSessionAfterIt) {
  Fixture f;
  int finishes = 0;
  f.relay->finishes = &finishes;
  f.up.second->CloseError();
  struct Counter final : SessionEnd {
    int ends = 0;
    void End(Error) override { ++ends; }
  };
  auto end = std::make_shared<Counter>();
  Executor loop = f.io.get_executor();
  int ends_inside = -1;
  asio::post(loop, [&] {
    f.relay->RunThen(f.ctx, loop, end);
    ends_inside = end->ends;
  });
  f.Poll();
  EXPECT_EQ(ends_inside, 0);
  EXPECT_EQ(end->ends, 1);
  f.ctx.Cancel();
  f.Poll();
}

TEST(SessionEndTest, TakenOnceFromTheNearestOwner) {
  struct Recorder final : SessionEnd {
    void End(Error) override {}
  };
  session::Context root;
  EXPECT_EQ(TakeSessionEnd(root), nullptr);

  auto outer = std::make_shared<Recorder>();
  auto inner = std::make_shared<Recorder>();
  session::Context outer_ctx = OfferSessionEnd(root, outer);
  session::Context inner_ctx = OfferSessionEnd(outer_ctx.WithCancel(), inner);
  EXPECT_EQ(TakeSessionEnd(inner_ctx), inner);
  EXPECT_TRUE(inner->Taken());
  EXPECT_FALSE(outer->Taken());
  // Once taken it is gone for everyone, and the outer owner's offer is not reached through it.
  EXPECT_EQ(TakeSessionEnd(inner_ctx), nullptr);
  EXPECT_EQ(TakeSessionEnd(outer_ctx), outer);

  // An owner that has gone offers nothing.
  auto gone = std::make_shared<Recorder>();
  session::Context gone_ctx = OfferSessionEnd(root, gone);
  gone.reset();
  EXPECT_EQ(TakeSessionEnd(gone_ctx), nullptr);
}

}  // namespace
}  // namespace norrix::proxy
