/*
 * Exercises the manager with handlers that record their calls, then both kinds of real handler
 * with fake proxies. The handler tests build a configuration entry from the small helpers and pass
 * it through Make, so registration, decoding and the choice of kind are covered as well. Tests
 * that really listen use port 0, let the system choose the port and read it from the worker's
 * Addr. Log output is checked through a ScopedCapture that lives as long as the test.
 */
#include "core/app/proxyman/inbound/inbound.h"

#include <gtest/gtest.h>

#include <set>

#include "core/app/proxyman/inbound/testing.h"
#include "core/common/task/loops.h"
#include "core/instance.h"
#include "core/transport/internet/testing.h"

namespace norrix::app::proxyman::inbound {
namespace {

using features::inbound::Handler;
using testing::FakeInbound;
using testing::Proxies;
using testing::Socket;
using transport::internet::testing::ScopedCapture;

// Packs a message as its full type name plus serialized bytes, the form that NewHandler decodes
// again with serial::GetInstance.
serial::TypedMessage Typed(const google::protobuf::Message& m) {
  serial::TypedMessage t;
  t.set_type(m.GetDescriptor()->full_name());
  t.set_value(m.SerializeAsString());
  return t;
}

// A stock protobuf message serves as the settings of the fake proxies, and its name selects one.
// Names beginning with "new:" give a proxy made for the occasion, and the rest of the name lists
// its networks.
google::protobuf::Method ProxyNamed(const std::string& name) {
  google::protobuf::Method v;
  v.set_name(name);
  return v;
}

// Both ends belong to the range, so (0, 0) is one port and (5, 4) is empty. Listening is limited
// to the local host.
ReceiverConfig Receiver(uint32_t from, uint32_t to) {
  ReceiverConfig r;
  r.mutable_port_range()->set_from(from);
  r.mutable_port_range()->set_to(to);
  *r.mutable_listen() = net::NewIPOrDomain(net::LocalHostIP());
  return r;
}

::norrix::core::InboundHandlerConfig Entry(const std::string& tag,
                                           const google::protobuf::Message& receiver,
                                           const google::protobuf::Message& proxy) {
  ::norrix::core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = Typed(receiver);
  *c.mutable_proxy_settings() = Typed(proxy);
  return c;
}

// Creates the handler the way the Instance does (a creator context carrying it).
Result<std::shared_ptr<Handler>> Make(core::Instance& inst,
                                      const ::norrix::core::InboundHandlerConfig& c) {
  testing::RegisterFakeProxies();
  // Dynamic handlers put their refresh task and generation timers on these loops, so the loops
  // must run before a handler is started.
  task::DefaultLoops().Start();
  auto obj = inst.CreateObject(c);
  if (!obj) return std::unexpected(obj.error());
  auto h = std::dynamic_pointer_cast<Handler>(*obj);
  if (!h) return std::unexpected(errors::New("not a handler"));
  return h;
}

// ---------------------------------------------------------------------------------------------
// Manager

class FakeHandler final : public Handler {
 public:
  // The trace belongs to the test and must outlive the handler. Sharing one between handlers shows
  // the order of calls across them, and the two errors are what Start and Close will return.
  FakeHandler(std::string tag, std::vector<std::string>* trace, Error start = {}, Error close = {})
      : tag_(std::move(tag)), trace_(trace), start_(start), close_(close) {}
  Error Start() override {
    trace_->push_back("start " + tag_);
    return start_;
  }
  Error Close() override {
    trace_->push_back("close " + tag_);
    return close_;
  }
  std::string Tag() const override { return tag_; }
  features::inbound::RandomInboundProxy GetRandomInboundProxy() override { return {}; }

 private:
  std::string tag_;
  std::vector<std::string>* trace_;
  Error start_, close_;
};

TEST(InboundManagerTest, AddGetAndRemoveByTag) {
  ScopedCapture capture;
  std::vector<std::string> trace;
  // This manager is never started, so a "start" entry in the trace would be a mistake.
  Manager m;
  session::Context ctx;
  auto first = std::make_shared<FakeHandler>("a", &trace);
  auto second = std::make_shared<FakeHandler>("a", &trace);
  ASSERT_FALSE(m.AddHandler(ctx, first));
  ASSERT_FALSE(m.AddHandler(ctx, second));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeHandler>("", &trace)));
  ASSERT_FALSE(m.AddHandler(
      ctx, std::make_shared<FakeHandler>("b", &trace, Error(), errors::New("cannot close"))));
  // Not running: nothing started; the replaced handler is closed all the same.
  EXPECT_EQ(trace, std::vector<std::string>{"close a"});
  trace.clear();

  auto got = m.GetHandler(ctx, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  // The empty tag misses although an untagged handler was added, because the lookup covers tagged
  // handlers and nothing else.
  for (const char* tag : {"x", ""}) {
    auto missing = m.GetHandler(ctx, tag);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().String(),
              std::string("norrix/core/app/proxyman/inbound: handler not found: ") + tag);
  }

  for (const char* tag : {"", "x"}) {
    EXPECT_EQ(m.RemoveHandler(ctx, tag), common::NoDecisionError()) << tag;
  }
  // Neither refused removal may have closed a handler.
  EXPECT_TRUE(trace.empty());

  EXPECT_FALSE(m.RemoveHandler(ctx, "a"));
  EXPECT_EQ(trace, std::vector<std::string>{"close a"});
  EXPECT_FALSE(m.GetHandler(ctx, "a"));

  // A failed close is logged with the caller's session ID; the handler is removed all the same.
  EXPECT_FALSE(m.RemoveHandler(session::ContextWithID(ctx, 77), "b"));
  EXPECT_TRUE(capture.log->WaitFor(
      "[Warning] [77] norrix/core/app/proxyman/inbound: failed to close handler b > cannot close",
      1));
  EXPECT_FALSE(m.GetHandler(ctx, "b"));
}

TEST(InboundManagerTest, AReplacedHandlerStopsBeforeItsSuccessorStarts) {
  std::vector<std::string> trace;
  Manager m;
  // There is nothing to start yet; the call just sets the manager running, so that each later
  // AddHandler starts its handler.
  ASSERT_FALSE(m.Start());
  ASSERT_FALSE(m.AddHandler(session::Context(), std::make_shared<FakeHandler>("old", &trace)));
  auto successor = std::make_shared<FakeHandler>("old", &trace);
  ASSERT_FALSE(m.AddHandler(session::Context(), successor));
  // The first "start old" is the original handler. The close comes before the second start, which
  // leaves the ports free for the successor.
  EXPECT_EQ(trace, (std::vector<std::string>{"start old", "close old", "start old"}));
  EXPECT_EQ(*m.GetHandler(session::Context(), "old"), successor);
}

TEST(InboundManagerTest, StartAndCloseEveryHandler) {
  std::vector<std::string> trace;
  Manager m;
  session::Context ctx;
  ASSERT_FALSE(m.AddHandler(
      ctx, std::make_shared<FakeHandler>("t", &trace, Error(), errors::New("t failed;"))));
  ASSERT_FALSE(m.AddHandler(
      ctx, std::make_shared<FakeHandler>("", &trace, errors::New("no"), errors::New("u failed"))));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeHandler>("", &trace)));

  // Tagged handlers first, then untagged in order; the first failure stops the rest.
  Error err = m.Start();
  EXPECT_EQ(err.String(), "no");
  // The third handler is missing from the trace because the untagged one before it failed with
  // "no".
  EXPECT_EQ(trace, (std::vector<std::string>{"start t", "start "}));

  // While running, an added handler starts at once and stays registered even when that fails.
  trace.clear();
  Error late = m.AddHandler(ctx, std::make_shared<FakeHandler>("late", &trace, errors::New("x")));
  EXPECT_EQ(late.String(), "x");
  EXPECT_EQ(trace, std::vector<std::string>{"start late"});
  EXPECT_TRUE(m.GetHandler(ctx, "late"));

  trace.clear();
  Error closed = m.Close();
  // The semicolon comes from the first fake's own text, "t failed;", which shows that the texts
  // are joined without a separator.
  EXPECT_EQ(closed.String(),
            "norrix/core/app/proxyman/inbound: failed to close all handlers > t failed;u failed");
  // Four closes: "late" and "t" with tags, then the two untagged handlers, including those that
  // failed to start or were never reached.
  EXPECT_EQ(trace.size(), 4u);
  EXPECT_TRUE(m.GetHandler(ctx, "t"));  // closed handlers stay registered
}

// ---------------------------------------------------------------------------------------------
// Handlers

TEST(InboundHandlerTest, NewHandlerPicksTheKindOrFails) {
  auto inst = core::Instance::NewEmpty();
  using Type = AllocationStrategy;
  // Without a type the strategy message stays unset, which NewHandler treats as Always.
  // zero_refresh stores an explicit 0, unlike an absent value, which falls back to a usable
  // default.
  auto with = [](std::optional<AllocationStrategy::Type> type, bool zero_refresh = false) {
    ReceiverConfig r = Receiver(0, 0);
    if (type) r.mutable_allocation_strategy()->set_type(*type);
    if (zero_refresh) r.mutable_allocation_strategy()->mutable_refresh()->set_value(0);
    return r;
  };
  const auto tcp = ProxyNamed("new:tcp");
  {
    auto h = Make(*inst, Entry("t", with(std::nullopt), tcp));
    ASSERT_TRUE(h) << h.error().String();
    EXPECT_TRUE(std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*h));
    EXPECT_EQ((*h)->Tag(), "t");
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<AlwaysOnInboundHandler>(
      *Make(*inst, Entry("t", with(Type::Always), tcp))));
  EXPECT_TRUE(std::dynamic_pointer_cast<DynamicInboundHandler>(
      *Make(*inst, Entry("t", with(Type::Random), tcp))));

  struct Case {
    ::norrix::core::InboundHandlerConfig entry;
    std::string error;
    log::Severity severity;
  };
  // These two stock messages select the fake failures: the first creates an object that is not an
  // inbound proxy, the second fails to be created at all.
  google::protobuf::Mixin not_inbound;
  google::protobuf::Option failing;
  ::norrix::core::InboundHandlerConfig unknown_type = Entry("t", Receiver(0, 0), tcp);
  // The type name is changed after packing, so decoding fails before any handler is chosen.
  unknown_type.mutable_proxy_settings()->set_type("no.such.Type");
  ReceiverConfig no_range = Receiver(0, 0);
  no_range.clear_port_range();
  const std::string prefix = "norrix/core/app/proxyman/inbound: ";
  const Case cases[] = {
      {Entry("t", with(Type::External), tcp), prefix + "unknown allocation strategy: External",
       log::Severity::kError},
      {Entry("t", tcp, tcp), prefix + "not a ReceiverConfig", log::Severity::kError},
      {Entry("t", Receiver(0, 0), not_inbound), prefix + "not an inbound proxy.",
       log::Severity::kInfo},
      {Entry("t", Receiver(0, 0), failing), "cannot create", log::Severity::kInfo},
      {unknown_type, "Serial: Unknown type: no.such.Type", log::Severity::kInfo},
      {Entry("t", no_range, tcp), prefix + "port range not specified", log::Severity::kError},
      {Entry("t", with(Type::Random, true), tcp), prefix + "invalid refresh period: 0 minutes",
       log::Severity::kError},
  };
  for (const Case& c : cases) {
    auto h = Make(*inst, c.entry);
    ASSERT_FALSE(h) << c.error;
    EXPECT_EQ(h.error().String(), c.error);
    // The severity shows where an error came from: the handler layer raises its own configuration
    // errors to kError, while the causes it passes on keep kInfo.
    EXPECT_EQ(h.error().Severity(), c.severity) << c.error;
  }
}

TEST(InboundHandlerTest, AlwaysOnMakesTcpThenUdpWorkerPerPortInOrder) {
  auto inst = core::Instance::NewEmpty();
  // The handler is not started, so these fixed ports are never bound and may be in use on the
  // machine.
  auto made = Make(*inst, Entry("", Receiver(1000, 1002), ProxyNamed("new:tcp+udp")));
  ASSERT_TRUE(made) << made.error().String();
  auto h = std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*made);
  const auto& workers = h->Workers();
  ASSERT_EQ(workers.size(), 6u);
  for (size_t i = 0; i < workers.size(); ++i) {
    // Two workers per port: indexes 0 and 1 have port 1000, 2 and 3 have 1001, 4 and 5 have 1002.
    // Even indexes are TCP and odd ones UDP.
    EXPECT_EQ(workers[i]->Port().Value(), 1000 + i / 2);
    EXPECT_EQ(dynamic_cast<TcpWorker*>(workers[i].get()) != nullptr, i % 2 == 0) << i;
    EXPECT_EQ(dynamic_cast<UdpWorker*>(workers[i].get()) != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(workers[i]->Proxy(), h->GetInbound());  // one proxy shared by all
    EXPECT_FALSE(workers[i]->Addr().IsValid());       // nothing listens before Start
  }
  auto pick = h->GetRandomInboundProxy();
  EXPECT_EQ(pick.proxy, h->GetInbound());
  EXPECT_GE(pick.port.Value(), 1000);
  EXPECT_LE(pick.port.Value(), 1002);
  EXPECT_EQ(pick.minutes, 9999);

  // A proxy that serves neither network gets no workers and starts without error.
  auto none = Make(*inst, Entry("", Receiver(1000, 1002), ProxyNamed("new:none")));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*none)->Workers().empty());
  EXPECT_FALSE((*none)->Start());
  // With no workers to choose from, the result is the empty one: no proxy, port 0 and 0 minutes.
  auto nothing = (*none)->GetRandomInboundProxy();
  EXPECT_EQ(nothing.proxy, nullptr);
  EXPECT_EQ(nothing.port.Value(), 0);
  EXPECT_EQ(nothing.minutes, 0);
  EXPECT_FALSE((*none)->Close());
}

// A routing dispatcher that only notes where sessions were sent.
class FakeDispatcher final : public features::routing::Dispatcher {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  Result<transport::Link> Dispatch(session::Context, const net::Destination& dest) override {
    // Dispatch may be called from a worker's thread while the test runs on its own, so the list is
    // filled under the mutex.
    std::lock_guard lock(mu);
    dispatched.push_back(dest.String());
    return transport::Link{};
  }
  std::mutex mu;
  std::vector<std::string> dispatched;
};

TEST(InboundHandlerTest, AlwaysOnServesThroughTheInstanceDispatcherAndCounts) {
  auto inst = core::Instance::NewEmpty();
  auto stats = std::make_shared<testing::Stats>();
  ASSERT_FALSE(inst->AddFeature(std::make_shared<testing::CountingPolicy>()));
  ASSERT_FALSE(inst->AddFeature(stats));
  // The test keeps this proxy and stores it under a name, so the handler uses this very object and
  // its sessions and closes can be inspected later.
  auto proxy = std::make_shared<FakeInbound>(std::vector{net::Network::TCP});
  Proxies::Get().Put("dispatching", proxy);
  ReceiverConfig r = Receiver(0, 0);
  r.add_domain_override(::norrix::core::app::proxyman::TLS);
  auto made = Make(*inst, Entry("in", r, ProxyNamed("dispatching")));
  ASSERT_TRUE(made) << made.error().String();
  auto h = std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*made);
  ASSERT_FALSE(h->Start());
  ASSERT_EQ(h->Workers().size(), 1u);

  Socket client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(h->Workers()[0]->Addr().port.Value()));
  // The handler's dispatcher finds the Instance's dispatcher when that is added, also later.
  const std::string unavailable =
      "norrix/core/app/proxyman/inbound: routing dispatcher not available";
  // No routing dispatcher exists yet, so the forwarder's error comes back to the client as text
  // and the connection stays open for the second attempt.
  ASSERT_TRUE(client.Send("dispatch"));
  EXPECT_EQ(client.Recv(), unavailable);
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // Adding the feature fires the callback left by NewHandlerDispatcher, and the handler already
  // listening starts to forward.
  ASSERT_FALSE(inst->AddFeature(dispatcher));
  ASSERT_TRUE(client.Send("dispatch"));
  EXPECT_EQ(client.Recv(), "dispatched");
  // One entry, since the first attempt failed before it reached any dispatcher.
  EXPECT_EQ(dispatcher->dispatched, std::vector<std::string>{"tcp:x:1"});
  client.ShutdownWrite();
  EXPECT_EQ(client.Recv(), "");  // the session is over: everything is counted

  auto seen = proxy->Sessions()[0];
  ASSERT_TRUE(seen.sniffing);
  EXPECT_TRUE(seen.sniffing->enabled());
  EXPECT_EQ(seen.sniffing->destination_override(0), "tls");
  auto up = stats->GetCounter("inbound>>>in>>>traffic>>>uplink");
  auto down = stats->GetCounter("inbound>>>in>>>traffic>>>downlink");
  ASSERT_TRUE(up && down);
  // "dispatch" is 8 bytes and was sent twice, hence 16 up. Down are the error text and the 10
  // bytes of "dispatched".
  EXPECT_EQ(up->Value(), 16);
  EXPECT_EQ(down->Value(), static_cast<int64_t>(unavailable.size() + 10));

  EXPECT_FALSE(h->Close());
  EXPECT_EQ(proxy->closes.load(), 1);
  // The worker still reports the address it had, which lets the test check that the port now
  // refuses connections.
  EXPECT_TRUE(Socket::Refused(h->Workers()[0]->Addr().port.Value()));
}

TEST(DynamicInboundHandlerTest, AllocatesFreePortsWithinTheRange) {
  auto inst = core::Instance::NewEmpty();
  ReceiverConfig r = Receiver(1000, 1002);
  r.mutable_allocation_strategy()->set_type(AllocationStrategy::Random);
  // Since the handler is not started, no refresh takes ports and the test has the pool to itself.
  auto h = std::dynamic_pointer_cast<DynamicInboundHandler>(
      *Make(*inst, Entry("d", r, ProxyNamed("new:tcp"))));
  std::set<uint16_t> got;
  for (int i = 0; i < 3; ++i) {
    auto p = h->AllocatePort();
    ASSERT_TRUE(p);
    got.insert(p->Value());
  }
  // Three draws from three ports must give all of them, because a taken port is drawn again and
  // not handed out twice.
  EXPECT_EQ(got, (std::set<uint16_t>{1000, 1001, 1002}));
  EXPECT_FALSE(h->AllocatePort());  // all taken: fails at once instead of drawing for ever
  h->ReleasePorts({net::Port(1001)});
  // With 1000 and 1002 still taken, 1001 is the one possible answer, whatever the dice show.
  EXPECT_EQ(h->AllocatePort(), net::Port(1001));

  ReceiverConfig empty = Receiver(5, 4);
  // A range whose start lies above its end is accepted when the handler is made, but yields no
  // port.
  empty.mutable_allocation_strategy()->set_type(AllocationStrategy::Random);
  auto e = std::dynamic_pointer_cast<DynamicInboundHandler>(
      *Make(*inst, Entry("d", empty, ProxyNamed("new:tcp"))));
  EXPECT_FALSE(e->AllocatePort());
}

TEST(DynamicInboundHandlerTest, FailedSlotsGiveTheirPortsBack) {
  ScopedCapture capture;
  auto inst = core::Instance::NewEmpty();
  ReceiverConfig r = Receiver(2000, 2004);
  r.mutable_allocation_strategy()->set_type(AllocationStrategy::Random);
  google::protobuf::Option failing;
  // Making the handler succeeds although its proxy cannot be created, because a dynamic handler
  // creates proxies during a refresh. The always-on handler fails at once with the same settings.
  auto h = std::dynamic_pointer_cast<DynamicInboundHandler>(*Make(*inst, Entry("d", r, failing)));
  ASSERT_FALSE(h->Start());
  // With concurrency left unset a refresh has three slots, and each logs its own failure.
  EXPECT_TRUE(capture.log->WaitFor(
      "[Warning] norrix/core/app/proxyman/inbound: failed to create proxy instance > "
      "cannot create",
      3));
  auto pick = h->GetRandomInboundProxy();
  EXPECT_EQ(pick.proxy, nullptr);
  EXPECT_EQ(pick.port.Value(), 0);
  EXPECT_EQ(pick.minutes, 0);
  // None of the three ports stays taken: the whole range is still free.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(h->AllocatePort()) << i;
  EXPECT_FALSE(h->Close());
}

TEST(DynamicInboundHandlerTest, ListensOnFreshProxiesUntilClosed) {
  ScopedCapture capture;
  auto inst = core::Instance::NewEmpty();
  // Port 0 is the range's only port, so the second slot finds nothing free and is skipped.
  ReceiverConfig r = Receiver(0, 0);
  r.mutable_allocation_strategy()->set_type(AllocationStrategy::Random);
  r.mutable_allocation_strategy()->mutable_concurrency()->set_value(2);
  auto h = std::dynamic_pointer_cast<DynamicInboundHandler>(
      *Make(*inst, Entry("d", r, ProxyNamed("new:tcp"))));
  // The record of made proxies is shared with other tests, so the test compares against the count
  // before Start and not against zero.
  const size_t made_before = Proxies::Get().made.size();
  ASSERT_FALSE(h->Start());
  auto workers = h->CurrentWorkers();
  ASSERT_EQ(workers.size(), 1u);
  // The skipped slot ran out of ports before it came to creating a proxy, so it leaves no unused
  // one behind.
  ASSERT_EQ(Proxies::Get().made.size(), made_before + 1);  // a new proxy for the slot
  auto pick = h->GetRandomInboundProxy();
  EXPECT_EQ(pick.proxy, Proxies::Get().made.back());
  // Port gives the configured value, 0 here; the port the system really chose is read from Addr
  // below.
  EXPECT_EQ(pick.port.Value(), 0);
  // The default period is 5 minutes, and less than one minute has passed: 5 - 0 = 5.
  EXPECT_EQ(pick.minutes, 5);

  const uint16_t port = workers[0]->Addr().port.Value();
  {
    Socket client(SOCK_STREAM);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send("hi"));
    EXPECT_EQ(client.Recv(), "hi");
  }
  // Closing the handler closes its live generation: nothing listens any more.
  EXPECT_FALSE(h->Close());
  EXPECT_TRUE(Socket::Refused(port));
  EXPECT_TRUE(h->CurrentWorkers().empty());
  // The range has a single port, so this succeeds only because closing the generation gave port 0
  // back.
  EXPECT_TRUE(h->AllocatePort());

  // Concurrency 0: generations without workers.
  r.mutable_allocation_strategy()->mutable_concurrency()->set_value(0);
  auto zero = std::dynamic_pointer_cast<DynamicInboundHandler>(
      *Make(*inst, Entry("z", r, ProxyNamed("new:tcp"))));
  // The loop over slots does not run at all, yet the start succeeds and registers an empty
  // generation, which Close must handle as well.
  ASSERT_FALSE(zero->Start());
  EXPECT_TRUE(zero->CurrentWorkers().empty());
  EXPECT_FALSE(zero->Close());
}

}  // namespace
}  // namespace norrix::app::proxyman::inbound
