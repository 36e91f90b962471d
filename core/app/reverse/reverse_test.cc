// The reverse proxy: control messages, the bridge's monitor and workers, the portal's picker and
// handler, and both ends joined over in-memory pipes.

#include "core/app/reverse/reverse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/app/proxyman/outbound/manager.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/common/testing/hex.h"
#include "core/instance.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::reverse {
namespace {

namespace pipe = transport::pipe;
using proxy::testing::FakeDispatcher;
using task::testing::RunSync;

// Passed as the interval wherever a bridge, picker, worker or portal takes one. It is far longer
// than a test, so periodic work happens only when a test calls RunMonitorPass or Heartbeat itself.
constexpr auto kNever = std::chrono::hours(1);
const std::string kPrefix = "norrix/core/app/reverse: ";

// Polls for state that the event loops change on other threads. It tries 1000 times, 10 ms apart,
// so a condition that stays false costs about 10 seconds before the last check decides.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

Executor Loop() {
  task::DefaultLoops().Start();
  return task::DefaultLoops().Next();
}

// The multiplexing client takes a session's destination from this Outbound record and refuses a
// session that has none.
session::Context WithTarget(const net::Destination& target) {
  auto outbound = std::make_shared<session::Outbound>();
  outbound->target = target;
  return session::ContextWithOutbound(session::Context(), outbound);
}

const net::Destination kWeb = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(80));
const net::Destination kControl =
    net::UDPDestination(net::DomainAddress(std::string(kReverseInternalDomain)), net::Port(0));

// One session's two sides: `user` is what an inbound holds, `out` what the handler is given.
struct SessionLinks {
  transport::Link user;
  transport::Link out;
};

// Crosses two pipes. What the user writes goes through the up pipe to out.reader, and what the
// handler writes goes through the down pipe to user.reader.
SessionLinks NewSession() {
  auto [up_reader, up_writer] = pipe::New();
  auto [down_reader, down_writer] = pipe::New();
  return {{down_reader, up_writer}, {up_reader, down_writer}};
}

// All parts travel in one multi-buffer, one buffer each, so {"a", "b"} is a single packet of two
// buffers. The control message tests depend on that boundary.
Error Write(const Executor& ex, std::shared_ptr<buf::Writer> w, std::vector<std::string> parts) {
  return RunSync(ex, [w, parts]() -> Awaitable<Error> {
    buf::MultiBuffer mb;
    for (const std::string& p : parts) {
      buf::Buffer b = buf::New();
      b.WriteString(p);
      mb.push_back(std::move(b));
    }
    co_return co_await w->WriteMultiBuffer(std::move(mb));
  });
}

// Returns what a single read yields, not everything up to the end of the stream; the end itself
// comes back as an error. The text is copied out before the buffers are released.
Result<std::string> ReadSome(const Executor& ex, std::shared_ptr<buf::Reader> r) {
  return RunSync(ex, [r]() -> Awaitable<Result<std::string>> {
    Result<buf::MultiBuffer> mb = co_await r->ReadMultiBuffer();
    if (!mb) co_return std::unexpected(mb.error());
    std::string s = mb->String();
    buf::ReleaseMulti(*mb);
    co_return s;
  });
}

std::string HexOf(const std::string& s) {
  return norrix::testing::Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string Encoded(Control::State state, const std::string& padding) {
  Control msg;
  msg.set_state(state);
  msg.set_random(padding);
  return EncodeControl(msg);
}

TEST(ReverseControl, Encoding) {
  // The longest padding used, 63 bytes. The state takes 2 bytes and the padding's header 3, so
  // DRAIN with full padding makes 2 + 3 + 63 = 68 bytes. A field left at its default is not
  // written at all, which is why ACTIVE without padding encodes to nothing.
  const std::string pad63(63, '\x5A');
  struct Case {
    Control::State state;
    std::string padding;
    std::string hex;
  } cases[] = {
      {Control::ACTIVE, "", ""},
      {Control::DRAIN, "", "0801"},
      {Control::DRAIN, "\x01\x02\x03", "08019a0603010203"},
      {Control::ACTIVE, "\xff", "9a0601ff"},
      {Control::DRAIN, pad63, "08019a063f" + HexOf(pad63)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexOf(Encoded(c.state, c.padding)), c.hex) << c.padding.size();
  }

  // Padding lengths cover 0 to 63, so messages are 0 to 68 bytes.
  size_t shortest = 100;
  size_t longest = 0;
  // There are 64 possible lengths, so evenly spread draws would give each about 62 hits in 4000
  // rounds, enough to expect both ends of the range to turn up.
  for (int i = 0; i < 4000; ++i) {
    Control msg;
    msg.set_state(Control::DRAIN);
    FillInRandom(msg);
    const size_t n = EncodeControl(msg).size();
    shortest = std::min(shortest, n);
    longest = std::max(longest, n);
  }
  // Empty padding is omitted, which leaves only the 2 bytes of the state.
  EXPECT_EQ(shortest, 2u);
  EXPECT_EQ(longest, 68u);
}

TEST(ReverseConfig, IncompleteConfigurationsFail) {
  // Gives the error text, or an empty string when the bridge was made. The tag is checked before
  // the domain, so a config lacking both reports the tag.
  auto make_bridge = [](std::string tag, std::string domain) {
    BridgeConfig c;
    c.set_tag(tag);
    c.set_domain(domain);
    Result<std::unique_ptr<Bridge>> b = Bridge::New(c, std::make_shared<FakeDispatcher>());
    return b ? std::string() : b.error().String();
  };
  auto make_portal = [](std::string tag, std::string domain) {
    PortalConfig c;
    c.set_tag(tag);
    c.set_domain(domain);
    // Making a portal does not need the outbound manager, as the complete config below shows by
    // succeeding with a null one.
    Result<std::shared_ptr<Portal>> p = Portal::New(c, nullptr);
    return p ? std::string() : p.error().String();
  };
  EXPECT_EQ(make_bridge("", ""), kPrefix + "bridge tag is empty");
  EXPECT_EQ(make_bridge("b", ""), kPrefix + "bridge domain is empty");
  EXPECT_EQ(make_bridge("b", "d"), "");
  EXPECT_EQ(make_portal("", ""), kPrefix + "portal tag is empty");
  EXPECT_EQ(make_portal("p", ""), kPrefix + "portal domain is empty");
  EXPECT_EQ(make_portal("p", "d"), "");

  // Through the registry, once the instance has its dispatcher and outbound manager.
  Loop();
  std::shared_ptr<core::Instance> instance = core::Instance::NewEmpty();
  // Both features are added before the object is created, so Init runs during creation and its
  // error comes back from CreateObject.
  ASSERT_FALSE(instance->AddFeature(std::make_shared<FakeDispatcher>()));
  ASSERT_FALSE(instance->AddFeature(std::make_shared<proxyman::outbound::Manager>()));
  Config config;
  // The bridge entry is complete, so Init gets past it and the failure has to come from the portal
  // entry, which has a tag but no domain.
  config.add_bridge_config()->set_tag("b");
  config.mutable_bridge_config(0)->set_domain("d");
  config.add_portal_config()->set_tag("p");
  Result<std::shared_ptr<common::Object>> made =
      common::CreateObject(instance->CreatorContext(), config);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().String(), kPrefix + "portal domain is empty");
}

// ---- Bridge ----

// The bridge's dispatcher: its dials to the portal are held (the test plays the portal on them),
// the sessions it routes go to `sessions`.
class SplitDispatcher final : public features::routing::Dispatcher {
 public:
  explicit SplitDispatcher(FakeDispatcher::Mode dial_mode = FakeDispatcher::Mode::kHold,
                           FakeDispatcher::Mode session_mode = FakeDispatcher::Mode::kHold)
      : dials(std::make_shared<FakeDispatcher>(dial_mode)),
        sessions(std::make_shared<FakeDispatcher>(session_mode)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override {
    // The address family alone separates the two kinds of traffic. Sessions opened in the bridge
    // tests must therefore aim at an IP address such as kWeb; one aimed at a domain would be
    // counted as a dial to the portal.
    if (dest.address.Family() == net::AddressFamily::kDomain) return dials->Dispatch(ctx, dest);
    return sessions->Dispatch(ctx, dest);
  }
  const std::shared_ptr<FakeDispatcher> dials;
  const std::shared_ptr<FakeDispatcher> sessions;
};

// A bridge with a monitor that only runs when the test asks, and the portal's end of each of its
// connections.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ex_ = Loop(); }
  // Also called by hand between the rounds of a test, so it has to cope with members that are
  // still empty and must leave nothing of the old bridge running.
  void TearDown() override {
    if (bridge_) bridge_->Close();
    for (const auto& c : portals_) c->Close();
    for (const SessionLinks& s : open_) {
      pipe::CloseError(s.user.writer);
      pipe::CloseError(s.user.reader);
    }
    // A dispatcher that fails its dials holds no links to close. In hold mode, the connections
    // with an index below portals_.size() were already ended by closing their clients.
    if (dispatcher_ && dial_mode_ == FakeDispatcher::Mode::kHold) {
      // Connections the test never played the portal on.
      for (size_t i = portals_.size(); i < Dials(); ++i) {
        pipe::CloseError(dispatcher_->dials->HeldAt(i).reader);
        pipe::CloseError(dispatcher_->dials->HeldAt(i).writer);
      }
    }
    if (dispatcher_) {
      // Make leaves the session side in hold mode whatever the dial mode is, so there is a held
      // link for each recorded destination.
      for (size_t i = 0; i < dispatcher_->sessions->Dests().size(); ++i) {
        pipe::CloseError(dispatcher_->sessions->HeldAt(i).reader);
        pipe::CloseError(dispatcher_->sessions->HeldAt(i).writer);
      }
    }
  }

  void Make(FakeDispatcher::Mode dial_mode = FakeDispatcher::Mode::kHold) {
    dial_mode_ = dial_mode;
    dispatcher_ = std::make_shared<SplitDispatcher>(dial_mode);
    BridgeConfig config;
    config.set_tag("bridge");
    config.set_domain("portal.test");
    bridge_ = *Bridge::New(config, dispatcher_, kNever);
  }

  size_t Dials() { return dispatcher_->dials->Dests().size(); }

  // The portal's multiplexing client on the bridge's i-th connection.
  std::shared_ptr<mux::ClientWorker> Portal(size_t i) {
    // Clients are made in dial order, so an index in portals_ is also the index of the dial:
    // asking for connection 1 first creates the client for 0. The bridge must already have dialled
    // connection i.
    while (portals_.size() <= i) {
      transport::Link held = dispatcher_->dials->HeldAt(portals_.size());
      portals_.push_back(mux::ClientWorker::Start(held, {}, ex_));
    }
    return portals_[i];
  }

  // Opens `n` sessions on connection i that stay open.
  void Open(size_t i, int n) {
    for (int k = 0; k < n; ++k) {
      SessionLinks s = NewSession();
      ASSERT_TRUE(Portal(i)->Dispatch(WithTarget(kWeb), s.out));
      // Keeping the user's ends holds the sessions open until TearDown interrupts them.
      open_.push_back(s);
    }
  }

  // Here `worker` is a position in the bridge's current list, not a dial number: once a worker has
  // been replaced, the second dial is found at position 0. The count is polled because the bridge
  // learns of new sessions on its loop.
  bool Carries(size_t worker, size_t n) {
    return Eventually([&] { return bridge_->Workers().at(worker)->Connections() == n; });
  }

  Executor ex_;
  FakeDispatcher::Mode dial_mode_ = FakeDispatcher::Mode::kHold;
  std::shared_ptr<SplitDispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::shared_ptr<mux::ClientWorker>> portals_;
  std::vector<SessionLinks> open_;
};

// A pass dials when the whole-number average of sessions per worker is above 16. One worker with
// 16 sessions is at the limit, with 17 it is over; two workers with 33 average 16, with 34 they
// average 17.
TEST_F(BridgeTest, DialsOnceAtStartAndAgainAboveSixteenSessionsEach) {
  Make();
  ASSERT_FALSE(bridge_->Start());
  ASSERT_EQ(Dials(), 1u);
  EXPECT_EQ(dispatcher_->dials->Dests()[0].String(), "tcp:portal.test:0");
  // The dial carries the bridge's tag as its inbound tag, so a routing rule can select it by that
  // tag.
  EXPECT_EQ(session::InboundFromContext(dispatcher_->dials->ContextAt(0))->tag, "bridge");

  Open(0, 16);
  ASSERT_TRUE(Carries(0, 16));
  // The pass makes its dial before it returns, so the count can be checked right away without
  // polling.
  bridge_->RunMonitorPass();
  EXPECT_EQ(Dials(), 1u);

  Open(0, 1);
  ASSERT_TRUE(Carries(0, 17));
  bridge_->RunMonitorPass();
  ASSERT_EQ(Dials(), 2u);
  ASSERT_EQ(bridge_->Workers().size(), 2u);

  Open(1, 16);  // 33 on two connections: 16 on average
  ASSERT_TRUE(Carries(1, 16));
  bridge_->RunMonitorPass();
  EXPECT_EQ(Dials(), 2u);

  Open(1, 1);  // 34
  ASSERT_TRUE(Carries(1, 17));
  bridge_->RunMonitorPass();
  EXPECT_EQ(Dials(), 3u);
}

TEST_F(BridgeTest, InactiveConnectionIsReplacedAndKeepsServing) {
  struct Case {
    const char* name;
    bool drain;  // else the connection ends
  } cases[] = {{"drained", true}, {"ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // Portal counts from portals_.size(), so clients left from the previous round would be taken
    // for connections of the new dispatcher.
    portals_.clear();
    open_.clear();
    Make();
    ASSERT_FALSE(bridge_->Start());
    Open(0, 1);
    ASSERT_TRUE(Carries(0, 1));
    // Holds its own reference, because the pass below drops this worker from the bridge's list.
    std::shared_ptr<BridgeWorker> first = bridge_->Workers().at(0);

    SessionLinks control = NewSession();
    if (c.drain) {
      // The drain request takes the path a real portal uses: a control session multiplexed over
      // the bridge's own connection.
      ASSERT_TRUE(Portal(0)->Dispatch(WithTarget(kControl), control.out));
      ASSERT_FALSE(Write(ex_, control.user.writer, {Encoded(Control::DRAIN, "xyz")}));
      ASSERT_TRUE(Eventually([&] { return first->State() == Control::DRAIN; }));
    } else {
      Portal(0)->Close();
      ASSERT_TRUE(Eventually([&] { return !first->IsActive(); }));
    }
    bridge_->RunMonitorPass();
    // The inactive worker no longer counts, which leaves the bridge with none, so the pass dials
    // once more: one dial from Start plus one here. The list then holds only the replacement.
    EXPECT_EQ(Dials(), 2u);
    ASSERT_EQ(bridge_->Workers().size(), 1u);
    EXPECT_NE(bridge_->Workers()[0], first);

    if (c.drain) {
      // The drained connection still carries its session: the bridge's side answers.
      transport::Link held = dispatcher_->sessions->HeldAt(0);
      // The test answers in place of the session's target. The reply reaches the user only if the
      // drained worker, now out of the bridge's list, still forwards data.
      ASSERT_FALSE(Write(ex_, held.writer, {"still here"}));
      EXPECT_EQ(ReadSome(ex_, open_[0].user.reader).value_or("<failed>"), "still here");
      // This session is not in open_, so TearDown would not end it.
      pipe::CloseError(control.user.writer);
    }
  }
}

TEST_F(BridgeTest, FailedDialIsLoggedAndRetriedEveryPass) {
  // Has to exist before Start, since the first failure is logged by the dial that Start makes.
  transport::internet::testing::ScopedCapture capture;
  Make(FakeDispatcher::Mode::kFail);
  ASSERT_FALSE(bridge_->Start());
  // A failed dial leaves no worker behind, so this pass finds the list empty and dials again,
  // giving two dials and two log lines.
  bridge_->RunMonitorPass();
  EXPECT_EQ(Dials(), 2u);
  EXPECT_TRUE(bridge_->Workers().empty());
  ASSERT_TRUE(capture.log->WaitFor("failed to create bridge worker", 2));
  EXPECT_EQ(capture.log->Matching("failed to create bridge worker").size(), 2u);
  EXPECT_NE(capture.log->Matching("failed to create bridge worker")[0].text.find("no route"),
            std::string::npos);
}

// A bridge worker on a connection whose far end the test holds.
class BridgeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = Loop();
    SessionLinks conn = NewSession();
    far_ = conn.user;
    // No multiplexing client runs on the far end. The tests call Dispatch on the worker directly
    // and use the far end only to end the connection.
    worker_ = BridgeWorker::Serve(session::Context(), "bridge", dispatcher_, conn.out, ex_);
  }
  void TearDown() override {
    // A test may already have closed this writer to end the connection, in which case this is a
    // second close.
    common::Close(far_.writer);
    for (size_t i = 0; i < dispatcher_->Dests().size(); ++i) {
      pipe::CloseError(dispatcher_->HeldAt(i).reader);
      pipe::CloseError(dispatcher_->HeldAt(i).writer);
    }
  }

  // One control session carrying `packets` (each a multi-buffer of messages); returns once the
  // bridge has read them all and ended the session.
  void SendControl(std::vector<std::vector<std::string>> packets) {
    // Goes straight to the worker's Dispatch, so the session does not pass through the multiplexed
    // connection.
    Result<transport::Link> link = worker_->Dispatch(session::Context(), kControl);
    ASSERT_TRUE(link);
    for (auto& p : packets) ASSERT_FALSE(Write(ex_, link->writer, p));
    // Ending the stream lets the bridge's control task finish, and that is what the read below
    // waits for. When it returns, the messages have been handled and the state can be checked
    // without polling.
    common::Close(link->writer);
    // The bridge's side of the session ends once its control task has read everything.
    Result<std::string> rest = ReadSome(ex_, link->reader);
    // The bridge sends nothing back on a control session, so the first read must already report
    // the end of the stream.
    ASSERT_FALSE(rest);
    EXPECT_TRUE(buf::IsEndOfStream(rest.error())) << rest.error().String();
  }

  Executor ex_;
  std::shared_ptr<FakeDispatcher> dispatcher_ =
      std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  transport::Link far_;
  std::shared_ptr<BridgeWorker> worker_;
};

TEST_F(BridgeWorkerTest, ControlMessagesSetTheState) {
  transport::internet::testing::ScopedCapture capture;
  EXPECT_TRUE(worker_->IsActive());
  SendControl({{Encoded(Control::DRAIN, "pad")}});
  EXPECT_EQ(worker_->State(), Control::DRAIN);
  EXPECT_FALSE(worker_->IsActive());

  // A buffer that is not a message is logged and the rest of its packet skipped.
  SendControl({{"\x08", Encoded(Control::ACTIVE, "p")}});
  // The ACTIVE message sits in the same packet, behind the bad buffer. Had it been read, the state
  // would have changed from DRAIN.
  EXPECT_EQ(worker_->State(), Control::DRAIN);
  EXPECT_TRUE(capture.log->WaitFor("failed to parse proto message", 1));

  // ACTIVE again after DRAIN, one message per packet.
  SendControl({{Encoded(Control::DRAIN, "")}, {Encoded(Control::ACTIVE, std::string(63, 'r'))}});
  // The last message wins, so draining is not final on the bridge's side.
  EXPECT_EQ(worker_->State(), Control::ACTIVE);
  EXPECT_TRUE(worker_->IsActive());
  // The control sessions above did not arrive over the connection, so none of them is counted.
  EXPECT_EQ(worker_->Connections(), 0u);

  // Once its connection has ended a worker is no longer active.
  common::Close(far_.writer);
  EXPECT_TRUE(Eventually([&] { return !worker_->IsActive(); }));
}

TEST_F(BridgeWorkerTest, SessionsAreRoutedUnderTheBridgeTag) {
  auto inbound = std::make_shared<session::Inbound>();
  // A tag other than the bridge's, to show that the worker routes under a record of its own and
  // does not change this one.
  inbound->tag = "elsewhere";
  session::Context ctx =
      session::ContextWithID(session::ContextWithInbound(session::Context(), inbound), 9);
  // Only the internal domain is the control session: another name or port is routed.
  const net::Destination others[] = {
      kWeb,
      net::TCPDestination(net::DomainAddress("reverse.norrix.invalid"), net::Port(0)),
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    ASSERT_TRUE(worker_->Dispatch(ctx, others[i]));
    // Exactly one more dispatch per round shows that the session was routed and not taken as a
    // control session.
    ASSERT_EQ(dispatcher_->Dests().size(), i + 1);
    EXPECT_EQ(dispatcher_->Dests()[i], others[i]);
    session::Context routed = dispatcher_->ContextAt(i);
    EXPECT_EQ(session::InboundFromContext(routed)->tag, "bridge");
    // Only the inbound record is replaced; the session ID of the incoming context is kept.
    EXPECT_EQ(session::IDFromContext(routed), 9u);
  }
  EXPECT_EQ(inbound->tag, "elsewhere");  // the caller's record is left alone
}

// ---- Portal ----

// A client worker whose connection goes nowhere, with `open` sessions.
std::shared_ptr<mux::ClientWorker> Worker(const Executor& ex, int open, bool closed,
                                          std::vector<SessionLinks>& keep) {
  // Nothing reads or answers at the user end of this connection, so the sessions opened below stay
  // open and the load is exactly `open`.
  SessionLinks conn = NewSession();
  keep.push_back(conn);
  auto w = mux::ClientWorker::Start(conn.out, {}, ex, kNever);
  for (int i = 0; i < open; ++i) {
    SessionLinks s = NewSession();
    EXPECT_TRUE(w->Dispatch(WithTarget(kWeb), s.out));
    keep.push_back(s);
  }
  // Closing comes last because the sessions have to be opened while the worker still accepts them.
  if (closed) w->Close();
  return w;
}

// The picker first looks for the least loaded worker among those that are open and not draining,
// and turns to draining ones only if that finds none. With loads 0 (draining) and 50 it takes the
// 50. With 5, 2 and 2, all draining, the second pass finds 2 as the minimum and takes the earlier
// of the two.
TEST(ReversePortal, PickerChoosesLeastLoaded) {
  const Executor ex = Loop();
  struct W {
    int open;
    bool draining = false;
    bool closed = false;
  };
  struct Case {
    const char* name;
    std::vector<W> workers;
    int want;  // index; -1: an error
    std::string error;
  } cases[] = {
      {"none", {}, -1, "empty worker list"},
      {"tie goes to the earlier", {{3}, {3}}, 0, ""},
      {"least loaded", {{4}, {2}, {3}}, 1, ""},
      {"draining only in the second pass", {{0, true}, {50}}, 1, ""},
      {"only draining: least loaded", {{5, true}, {2, true}, {2, true}}, 1, ""},
      {"closed never chosen", {{0, false, true}, {4}}, 1, ""},
      {"closed and draining", {{0, false, true}, {1, true}}, 1, ""},
      {"nothing open", {{0, true, true}, {0, false, true}}, -1, "no mux client worker available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionLinks> keep;
    std::shared_ptr<StaticMuxPicker> picker = StaticMuxPicker::New(kNever);
    std::vector<std::shared_ptr<mux::ClientWorker>> clients;
    for (const W& w : c.workers) {
      clients.push_back(Worker(ex, w.open, w.closed, keep));
      // The draining flag is set directly, so no heartbeats are needed to reach that state.
      // Clients and picker entries are added in the same order, which makes `want` an index into
      // both.
      picker->AddWorker(std::make_shared<PortalWorker>(clients.back(), w.draining));
    }
    Result<std::shared_ptr<mux::ClientWorker>> got = picker->PickAvailable();
    // The two failures have different texts: one for a picker without workers, the other for one
    // whose workers are all closed.
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), kPrefix + c.error);
    } else {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(*got, clients.at(static_cast<size_t>(c.want)));
    }
    // Some of these clients were closed when they were made and are closed again here.
    for (auto& cl : clients) cl->Close();
    for (SessionLinks& s : keep) pipe::CloseError(s.user.writer);
  }
}

TEST(ReversePortal, ManagerGivesUpAfterSixteenRefusedPicks) {
  const Executor ex = Loop();
  std::vector<SessionLinks> keep;
  std::shared_ptr<StaticMuxPicker> picker = StaticMuxPicker::New(kNever);
  std::shared_ptr<mux::ClientWorker> client = Worker(ex, 0, false, keep);
  // The only worker is open and idle, so each pick succeeds and returns it. The refusal comes from
  // the worker itself.
  picker->AddWorker(std::make_shared<PortalWorker>(client));
  mux::ClientManager manager(picker);
  // A session without its Outbound record is refused by every worker.
  SessionLinks s = NewSession();
  Error err = manager.Dispatch(session::Context(), s.out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("unable to find an available mux client"), std::string::npos);
  // A refused session must not count towards the worker's total, because that total decides when a
  // connection drains.
  EXPECT_EQ(client->TotalConnections(), 0u);
  client->Close();
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = Loop();
    PortalConfig config;
    config.set_tag("portal");
    config.set_domain("portal.test");
    portal_ = *Portal::New(config, ohm_, kNever);
  }
  void TearDown() override {
    for (const auto& w : portal_->Picker()->Workers()) w->Client()->Close();
  }

  // Returns once the link has been handed on, not when the session is over; the tests go on to
  // write to the session afterwards.
  Error Handle(const net::Destination& target, transport::Link link) {
    return RunSync(
        ex_, [this, target, link] { return portal_->HandleConnection(WithTarget(target), link); });
  }

  // Joins a bridge worker to the portal over pipes, as a bridge connection to `port`.
  std::shared_ptr<BridgeWorker> JoinBridge(uint16_t port = 0) {
    SessionLinks conn = NewSession();
    // The bridge takes one end of the pipes and the portal is given the other. A target equal to
    // the portal's own domain is what makes HandleConnection treat the link as a bridge connection
    // and add a worker to the picker.
    std::shared_ptr<BridgeWorker> b =
        BridgeWorker::Serve(session::Context(), "bridge", bridge_sessions_, conn.user, ex_);
    EXPECT_FALSE(
        Handle(net::TCPDestination(net::DomainAddress("portal.test"), net::Port(port)), conn.out));
    return b;
  }

  // Runs one heartbeat by hand. A bridge must have joined first, since at(0) throws on an empty
  // list.
  Error Heartbeat() {
    std::shared_ptr<PortalWorker> w = portal_->Picker()->Workers().at(0);
    return RunSync(ex_, [w] { return w->Heartbeat(); });
  }

  Executor ex_;
  std::shared_ptr<proxyman::outbound::Manager> ohm_ =
      std::make_shared<proxyman::outbound::Manager>();
  // Sends back what each session writes, so a reply seen by the user has crossed the connection in
  // both directions.
  std::shared_ptr<FakeDispatcher> bridge_sessions_ =
      std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kEcho);
  std::shared_ptr<Portal> portal_;
};

TEST_F(PortalTest, HandlerIsRoutedOnlyAndInterruptsWhatItCannotServe) {
  transport::internet::testing::ScopedCapture capture;
  ASSERT_FALSE(portal_->Start());
  // The handler can be looked up by its tag, but it is neither the default nor returned by Select,
  // so traffic reaches it only where the tag is named.
  ASSERT_NE(ohm_->GetHandler("portal"), nullptr);
  EXPECT_EQ(ohm_->GetDefaultHandler(), nullptr);
  EXPECT_TRUE(ohm_->Select({"por", ""}).empty());

  // Without any bridge connection a user's session fails and is interrupted.
  SessionLinks s = NewSession();
  auto ctx = session::ContextWithID(WithTarget(kWeb), 31);
  std::shared_ptr<features::outbound::Handler> h = ohm_->GetHandler("portal");
  // Dispatch yields no error of its own, so the coroutine returns an empty one to suit RunSync.
  RunSync(ex_, [h, ctx, link = s.out]() -> Awaitable<Error> {
    co_await h->Dispatch(ctx, link);
    co_return Error{};
  });
  Result<std::string> got = ReadSome(ex_, s.user.reader);
  ASSERT_FALSE(got);
  // An interrupted link gives the closed pipe error, not the end of the stream, so the user can
  // tell a failure from a normal finish.
  EXPECT_EQ(got.error(), pipe::ClosedPipeError());
  ASSERT_TRUE(capture.log->WaitFor("failed to process reverse connection", 1));
  const std::string line = capture.log->Matching("failed to process reverse connection")[0].text;
  // The ID set on the context above appears in the log line, which ties the failure to its
  // session.
  EXPECT_NE(line.find("[31] "), std::string::npos) << line;
  EXPECT_NE(line.find("empty worker list"), std::string::npos) << line;

  // A session without its Outbound record.
  SessionLinks bare = NewSession();
  // HandleConnection returns its error to the caller; the log line seen above appears when the
  // handler's Dispatch is used.
  Error err = RunSync(ex_, [this, link = bare.out] { return portal_->HandleConnection({}, link); });
  EXPECT_EQ(err.String(), kPrefix + "outbound metadata not found");

  ASSERT_FALSE(portal_->Close());
  EXPECT_EQ(ohm_->GetHandler("portal"), nullptr);
}

TEST_F(PortalTest, UserSessionsReachTheBridgeSide) {
  // The portal's domain at any port is a bridge connection.
  std::shared_ptr<BridgeWorker> bridge = JoinBridge(443);
  ASSERT_EQ(portal_->Picker()->Workers().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return bridge->Connections() == 1; }));  // the control session

  SessionLinks s = NewSession();
  ASSERT_FALSE(Handle(kWeb, s.out));
  ASSERT_FALSE(Write(ex_, s.user.writer, {"ping"}));
  EXPECT_EQ(ReadSome(ex_, s.user.reader).value_or("<failed>"), "ping");
  // The control session is handled inside the bridge worker and does not reach this dispatcher, so
  // the user's session is the first one recorded.
  ASSERT_TRUE(bridge_sessions_->WaitDispatches(1));
  EXPECT_EQ(bridge_sessions_->Dests()[0], kWeb);
  EXPECT_EQ(session::InboundFromContext(bridge_sessions_->ContextAt(0))->tag, "bridge");
  common::Close(s.user.writer);
}

TEST_F(PortalTest, ConnectionDrainsAfterItsSessionLimit) {
  std::shared_ptr<BridgeWorker> bridge = JoinBridge();
  std::shared_ptr<PortalWorker> worker = portal_->Picker()->Workers().at(0);
  // Sessions that end at once; with the control session they make `total`.
  auto open_until = [&](uint32_t total) {
    // The total counts sessions ever opened, including those that have ended, and the control
    // session has already taken one. Reaching kDrainAfter therefore takes one user session fewer
    // than that number.
    while (worker->Client()->TotalConnections() < total) {
      SessionLinks s = NewSession();
      common::Close(s.user.writer);
      ASSERT_FALSE(Handle(kWeb, s.out));
    }
  };
  // Exactly at the limit the heartbeat still reports ACTIVE. One session more and the next
  // heartbeat reports DRAIN, which also marks the portal's worker as draining.
  open_until(PortalWorker::kDrainAfter);
  ASSERT_FALSE(Heartbeat());
  EXPECT_FALSE(worker->Draining());
  EXPECT_EQ(bridge->State(), Control::ACTIVE);

  open_until(PortalWorker::kDrainAfter + 1);
  ASSERT_FALSE(Heartbeat());
  EXPECT_TRUE(worker->Draining());
  ASSERT_TRUE(Eventually([&] { return bridge->State() == Control::DRAIN; }));
  EXPECT_FALSE(bridge->IsActive());
  // The heartbeat that announced the drain was the last one: the control session is finished, and
  // another attempt returns an error.
  EXPECT_EQ(Heartbeat().String(), kPrefix + "already disposed");

  // The drained connection still takes sessions when it is the only one.
  SessionLinks s = NewSession();
  // The picker finds no worker that is not draining and falls back to this one.
  ASSERT_FALSE(Handle(kWeb, s.out));
  ASSERT_FALSE(Write(ex_, s.user.writer, {"late"}));
  EXPECT_EQ(ReadSome(ex_, s.user.reader).value_or("<failed>"), "late");
  common::Close(s.user.writer);

  worker->Client()->Close();
  // Both conditions now hold, drained and stopped. The text shows that the stopped client is
  // checked first.
  EXPECT_EQ(Heartbeat().String(), kPrefix + "client worker stopped");
}

}  // namespace
}  // namespace norrix::app::reverse
