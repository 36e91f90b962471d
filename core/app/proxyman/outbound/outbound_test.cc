/*
 * Exercises the outbound manager and handler with fake proxies, counting handlers and a transport
 * that records dials instead of making them. A fake proxy's behaviour is a function stored in a
 * global table, and the handler entry carries its number, so the real creation path from
 * configuration runs in the tests. Manager tests mostly use handlers that count starts and closes.
 * Dispatch tests run on the fixture's loops and observe the results through pipes, promises and
 * captured log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/dispatcher/config.pb.h"
#include "core/app/proxyman/outbound/handler.h"
#include "core/app/proxyman/outbound/manager.h"
#include "core/common/log/log.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/features/routing/dispatcher.h"
#include "core/instance.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::proxyman::outbound {
namespace {

namespace pipe = transport::pipe;
using MultiplexingConfig = ::norrix::core::app::proxyman::MultiplexingConfig;
using OutboundConfig = ::norrix::core::app::proxyman::OutboundConfig;
using task::testing::RunSync;

using ProcessFn = std::function<Awaitable<Error>(session::Context, transport::Link,
                                                 transport::internet::Dialer&)>;

// Stands in for a real outbound proxy: Process hands the session, its link and the dialer to the
// stored function. A coroutine lambda reaches its captures through the closure object, so this
// object, which owns the function, has to live until Process finishes.
class FakeProxy : public proxy::Outbound {
 public:
  explicit FakeProxy(ProcessFn fn) : fn_(std::move(fn)) {}
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override {
    Error err = co_await fn_(std::move(ctx), std::move(link), dialer);
    co_return err;
  }

 private:
  ProcessFn fn_;
};

// A registry object that does not derive from proxy::Outbound, used to reach the branch of
// NewHandler that rejects such a result.
class NotAProxy : public common::Object {};

// Test proxies are made from a MultiplexingConfig (a message no component is built from): its
// concurrency picks the behaviour registered under that number.
std::mutex g_mu;
// Entries are added and not erased, so a number handed out once stays valid for the whole test
// process. Guarded by g_mu.
std::map<uint32_t, std::function<std::shared_ptr<common::Object>()>> g_proxies;

// The config registry is shared by the whole process while many tests call this, hence the once
// flag: the creator is registered a single time, and Must would not accept a failed registration.
void RegisterTestProxies() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<MultiplexingConfig>(
        [](const session::Context&,
           const MultiplexingConfig& c) -> Result<std::shared_ptr<common::Object>> {
          // The lock also covers the factory call. A number without an entry makes at() throw, so
          // the settings must come from ProxySettings.
          std::lock_guard lock(g_mu);
          return g_proxies.at(c.concurrency())();
        }));
  });
}

// Packs a message as its full type name plus serialized bytes, the form in which the configuration
// carries settings whose type is chosen at run time.
template <typename M>
serial::TypedMessage Typed(const M& m) {
  serial::TypedMessage t;
  t.set_type(m.GetDescriptor()->full_name());
  t.set_value(m.SerializeAsString());
  return t;
}

// A proxy settings entry for the behaviour `fn` (or an object that is no proxy when fn is empty).
serial::TypedMessage ProxySettings(ProcessFn fn) {
  RegisterTestProxies();
  std::lock_guard lock(g_mu);
  // Size plus one gives 1 for the first entry, 2 for the second and so on; this stays unique
  // because nothing is erased and the lock is held from here to the insertion.
  uint32_t id = static_cast<uint32_t>(g_proxies.size()) + 1;
  if (fn) {
    g_proxies[id] = [fn] { return std::make_shared<FakeProxy>(fn); };
  } else {
    g_proxies[id] = [] { return std::make_shared<NotAProxy>(); };
  }
  MultiplexingConfig m;
  m.set_concurrency(id);
  return Typed(m);
}

// A transport that only records how it was asked to dial.
struct DialRecord {
  // The dialer writes the fields from a loop thread while the test body reads them from its own,
  // so both sides take this mutex.
  std::mutex mu;
  std::string protocol;
  std::string gateway;
};
DialRecord g_dials;

// Registers the name both as a protocol with a settings message and as a dialer, since stream
// settings naming it have to be built before a dial can use them. Done once per process, like the
// proxy creator.
void RegisterRecordingTransport() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(transport::internet::RegisterProtocolConfigCreatorByName(
        "outbound-test", [] { return std::make_unique<OutboundConfig>(); }));
    common::Must(transport::internet::RegisterTransportDialer(
        "outbound-test",
        [](session::Context ctx, net::Destination, transport::internet::StreamSettings settings)
            -> Awaitable<Result<transport::internet::ConnectionPtr>> {
          std::lock_guard lock(g_dials.mu);
          g_dials.protocol = settings->protocol_name;
          auto outbound = session::OutboundFromContext(ctx);
          g_dials.gateway = outbound ? outbound->gateway.String() : "none";
          // The dial ends with this fixed error after recording, which also gives the tests a text
          // to recognise.
          co_return std::unexpected(errors::New("not dialling in tests"));
        }));
  });
}

// Sender settings that dial through the recording transport (no test touches the network).
SenderConfig Sender() {
  RegisterRecordingTransport();
  SenderConfig sender;
  sender.mutable_stream_settings()->set_protocol_name("outbound-test");
  return sender;
}

Awaitable<Error> ReturnNone(session::Context, transport::Link, transport::internet::Dialer&) {
  co_return Error();
}

// Without a chain the entry has no sender settings at all; with one it gets the recording
// transport and the tag to dial through. The proxy does nothing unless a behaviour is passed.
core::OutboundHandlerConfig Entry(std::string tag, std::string chain = "",
                                  ProcessFn fn = ReturnNone) {
  core::OutboundHandlerConfig c;
  c.set_tag(std::move(tag));
  if (!chain.empty()) {
    SenderConfig sender = Sender();
    sender.mutable_proxy_settings()->set_tag(std::move(chain));
    *c.mutable_sender_settings() = Typed(sender);
  }
  *c.mutable_proxy_settings() = ProxySettings(std::move(fn));
  return c;
}

// Collects formatted log lines so that a test can look for a part of one. Messages can arrive from
// loop threads while the test searches, so both methods lock.
class CaptureLog : public log::Handler {
 public:
  void Handle(std::shared_ptr<const log::Message> msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back(msg->String());
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A handler that counts how often it is started and closed.
class CountingHandler : public features::outbound::Handler {
 public:
  explicit CountingHandler(std::string tag) : tag_(std::move(tag)) {}
  Error Start() override {
    ++starts;
    return {};
  }
  Error Close() override {
    ++closes;
    return {};
  }
  std::string Tag() const override { return tag_; }
  Awaitable<void> Dispatch(session::Context, transport::Link) override { co_return; }
  // Atomic because handlers may be started or closed on one thread and checked on another.
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};

 private:
  std::string tag_;
};

// Gives each test two running loops, an empty instance and a manager registered in it as a
// feature. NewHandler gets the instance through the creator context, and that is how a handler
// finds this manager for chaining.
class OutboundTest : public ::testing::Test {
 protected:
  OutboundTest() : pool_(2) {
    pool_.Start();
    instance_->AddFeature(manager_);
  }
  ~OutboundTest() override { pool_.Stop(); }

  Result<std::shared_ptr<Handler>> New(const core::OutboundHandlerConfig& c) {
    return NewHandler(instance_->CreatorContext(), c);
  }
  // A failed build is reported without ending the test and gives null; use New where the error
  // itself is what the test examines.
  std::shared_ptr<Handler> MustNew(const core::OutboundHandlerConfig& c) {
    auto h = New(c);
    EXPECT_TRUE(h) << h.error().String();
    return h ? *h : nullptr;
  }
  Error Add(std::shared_ptr<features::outbound::Handler> h) {
    return manager_->AddHandler(session::Context(), std::move(h));
  }

  // Declared first, so it is destroyed last: the instance and the manager go away before the loops
  // object does.
  task::Loops pool_;
  std::shared_ptr<core::Instance> instance_ = core::Instance::NewEmpty();
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
};

// Covers a default without a tag. Removing "a" must leave that default alone, and an empty tag
// must be refused instead of matching the untagged handler.
TEST_F(OutboundTest, DefaultHandlerAndRemoveHandler) {
  auto untagged = std::make_shared<CountingHandler>("");
  auto a = std::make_shared<CountingHandler>("a");
  ASSERT_FALSE(Add(untagged));
  ASSERT_FALSE(Add(a));
  EXPECT_EQ(manager_->GetDefaultHandler(), untagged);  // the first one, even without a tag

  EXPECT_EQ(errors::Cause(manager_->RemoveHandler(session::Context(), "")),
            common::NoDecisionError());
  // An unknown tag is no error and leaves the other handlers in place, as the next lookup shows.
  EXPECT_FALSE(manager_->RemoveHandler(session::Context(), "unknown"));
  EXPECT_EQ(manager_->GetHandler("a"), a);
  EXPECT_FALSE(manager_->RemoveHandler(session::Context(), "a"));
  EXPECT_EQ(manager_->GetHandler("a"), nullptr);
  EXPECT_EQ(a->closes, 1);  // what it held for new sessions goes with it
  EXPECT_EQ(manager_->GetDefaultHandler(), untagged);
}

// Two handlers share the tag "a", and the first is the default. Adding the second closes the first
// and moves the default to it, so the old object is not kept in use through the default pointer.
TEST_F(OutboundTest, ReplacingAndRemovingTheDefaultsTag) {
  auto first = std::make_shared<CountingHandler>("a");
  auto second = std::make_shared<CountingHandler>("a");
  ASSERT_FALSE(Add(first));
  ASSERT_FALSE(Add(second));
  EXPECT_EQ(manager_->GetHandler("a"), second);
  // The replaced default is closed: the new handler of its tag takes its place.
  EXPECT_EQ(manager_->GetDefaultHandler(), second);
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(second->closes, 0);

  EXPECT_FALSE(manager_->RemoveHandler(session::Context(), "a"));
  // Removing the default does not promote another handler; the place stays empty until the next
  // suitable one is added, here "b".
  EXPECT_EQ(manager_->GetDefaultHandler(), nullptr);
  EXPECT_FALSE(manager_->RemoveHandler(session::Context(), "a"));
  auto b = std::make_shared<CountingHandler>("b");
  ASSERT_FALSE(Add(b));
  EXPECT_EQ(manager_->GetDefaultHandler(), b);
}

// The fifth handler has an empty tag and is therefore stored apart, so even the empty selector,
// which is a prefix of every tag, does not return it.
TEST_F(OutboundTest, SelectByPrefix) {
  for (const char* tag : {"a", "abc", "b1", "b2", ""}) {
    ASSERT_FALSE(Add(std::make_shared<CountingHandler>(tag)));
  }
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  };
  // In the second case "abc" matches both "a" and "ab" but must appear once. The last case has no
  // selectors at all and selects nothing, unlike the first with its empty string.
  const Case cases[] = {
      {{""}, {"a", "abc", "b1", "b2"}},
      {{"a", "ab"}, {"a", "abc"}},
      {{"b"}, {"b1", "b2"}},
      {{"c"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = manager_->Select(c.selectors);
    // Select promises no order, so the result is sorted before it is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

class RoutedOnlyHandler final : public CountingHandler, public features::outbound::RoutedOnly {
 public:
  using CountingHandler::CountingHandler;
};

// Both tags begin with "api", so the selection at the end shows that the routed-only handler is
// left out for its kind and not for its name. It was also added first, yet the default stays empty
// until "apiary" comes.
TEST_F(OutboundTest, ARoutedOnlyHandlerIsNeverTheDefaultNorSelected) {
  auto api = std::make_shared<RoutedOnlyHandler>("api");
  ASSERT_FALSE(Add(api));
  EXPECT_EQ(manager_->GetDefaultHandler(), nullptr);  // unrouted traffic never reaches it
  EXPECT_EQ(manager_->GetHandler("api"), api);        // a rule naming its tag does
  auto direct = std::make_shared<CountingHandler>("apiary");
  ASSERT_FALSE(Add(direct));
  EXPECT_EQ(manager_->GetDefaultHandler(), direct);
  EXPECT_EQ(manager_->Select({"api", ""}), std::vector<std::string>{"apiary"});
}

// Handlers come and go from the management API's threads while sessions on every loop look them
// up; run under ThreadSanitizer this shows the manager's state is safe across threads.
TEST_F(OutboundTest, HandlersChangeWhileOtherThreadsLookThemUp) {
  // Starting the still empty manager sets its running state, so every Add below also starts its
  // handler; the start counts checked at the end depend on this.
  ASSERT_FALSE(manager_->Start());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto h = manager_->GetHandler("x");
        if (h) EXPECT_EQ(h->Tag(), "x");
        manager_->GetDefaultHandler();
        manager_->Select({"x"});
      }
    });
  }
  std::vector<std::shared_ptr<CountingHandler>> made;
  // Every third handler is tagged "y" and the rest "x", and each odd round removes "x". Round 4
  // adds an "x" that round 5 replaces and then removes, so both ways of closing a handler occur
  // alongside the readers.
  for (int i = 0; i < 300; ++i) {
    made.push_back(std::make_shared<CountingHandler>(i % 3 == 0 ? "y" : "x"));
    ASSERT_FALSE(Add(made.back()));
    if (i % 2 == 1) ASSERT_FALSE(manager_->RemoveHandler(session::Context(), "x"));
  }
  stop = true;
  // The readers are joined before the counts are read, so no lookup is still running then.
  for (auto& t : readers) t.join();
  // Every handler was started once; all but the last of each tag were replaced or removed, and
  // each of those closed once.
  int closes = 0;
  for (const auto& h : made) {
    EXPECT_EQ(h->starts, 1);
    closes += h->closes;
  }
  // One "y" is left, from round 297. Round 299 adds an "x" and removes it at once, so no "x"
  // remains and 299 closes are expected.
  EXPECT_EQ(closes, 300 - 1 /* y */ - (manager_->GetHandler("x") ? 1 : 0));
}

// Follows three handlers through the manager's life: two added before Start, which must not be
// started early, and one added afterwards, which AddHandler itself has to start.
TEST_F(OutboundTest, StartAndCloseReachEveryHandler) {
  auto a = std::make_shared<CountingHandler>("a");
  auto u = std::make_shared<CountingHandler>("");
  ASSERT_FALSE(Add(a));
  ASSERT_FALSE(Add(u));
  EXPECT_EQ(a->starts, 0);
  ASSERT_FALSE(manager_->Start());
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(u->starts, 1);
  auto late = std::make_shared<CountingHandler>("late");
  ASSERT_FALSE(Add(late));
  EXPECT_EQ(late->starts, 1);
  EXPECT_FALSE(manager_->Close());
  // Three closes in total cover the tagged, the untagged and the late handler, one each. Closing
  // does not unregister, so the lookup that follows still finds the last.
  EXPECT_EQ(a->closes + u->closes + late->closes, 3);
  EXPECT_EQ(manager_->GetHandler("late"), late);
}

// Runs NewHandler over broken and borderline entries and compares the full error text.
// Multiplexing has to be enabled for its concurrency to be checked; 1 and 1024 are accepted, while
// the neighbours 0 and 1025 are refused.
TEST_F(OutboundTest, NewHandlerRefusesBadSettings) {
  auto with_sender = [](SenderConfig sender) {
    core::OutboundHandlerConfig c = Entry("x");
    *c.mutable_sender_settings() = Typed(sender);
    return c;
  };
  auto mux = [&](uint32_t concurrency) {
    SenderConfig s = Sender();
    s.mutable_multiplex_settings()->set_enabled(true);
    s.mutable_multiplex_settings()->set_concurrency(concurrency);
    return with_sender(s);
  };
  core::OutboundHandlerConfig wrong_sender = Entry("x");
  *wrong_sender.mutable_sender_settings() = Typed(OutboundConfig());
  core::OutboundHandlerConfig not_a_proxy = Entry("x");
  *not_a_proxy.mutable_proxy_settings() = ProxySettings(nullptr);
  SenderConfig empty_via = Sender();
  // Calling the mutable accessor is enough to make the field present, with no address in it. That
  // differs from leaving it unset, which the other cases do without error.
  empty_via.mutable_via();

  struct Case {
    std::string name;
    core::OutboundHandlerConfig config;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"sender of another type", wrong_sender,
       "norrix/core/app/proxyman/outbound: settings is not SenderConfig"},
      {"proxy that is no outbound", not_a_proxy,
       "norrix/core/app/proxyman/outbound: not an outbound handler"},
      {"mux 0", mux(0), "norrix/core/app/proxyman/outbound: invalid mux concurrency: 0"},
      {"mux 1", mux(1), ""},
      {"mux 1024", mux(1024), ""},
      {"mux 1025", mux(1025), "norrix/core/app/proxyman/outbound: invalid mux concurrency: 1025"},
      {"send-through without an address", with_sender(empty_via),
       "norrix/core/app/proxyman/outbound: send-through address is empty"},
      {"no sender settings", Entry("x"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = New(c.config);
    if (c.err.empty()) {
      EXPECT_TRUE(h) << h.error().String();
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().String(), c.err);
    }
  }
}

// Runs Dispatch with a proxy that writes "bye" and then succeeds or fails. On success the inbound
// side must still read the data and then a normal end; on failure the pipe is interrupted, so the
// reader gets the closed-pipe error and no data.
TEST_F(OutboundTest, DispatchEndsTheInboundSideByTheProxysOutcome) {
  auto capture = std::make_shared<CaptureLog>();
  log::RegisterHandler(capture);
  struct Case {
    std::string name;
    Error result;
    Error inbound_sees;  // none: end of stream
  };
  const Case cases[] = {
      {"success", {}, {}},
      {"failure", errors::New("upstream refused"), pipe::ClosedPipeError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for this round, which the proxy lambda captures by value.
    Error result = c.result;
    auto h = MustNew(Entry("x", "",
                           [result](session::Context, transport::Link link,
                                    transport::internet::Dialer&) -> Awaitable<Error> {
                             buf::MultiBuffer mb;
                             buf::MergeBytes(mb, "bye");
                             co_await link.writer->WriteMultiBuffer(std::move(mb));
                             co_return result;
                           }));
    auto [up_reader, up_writer] = pipe::New();
    auto [down_reader, down_writer] = pipe::New();
    session::Context ctx = session::ContextWithID(session::Context(), 7);
    // Reading starts after Dispatch has returned, so whatever arrives was queued in the pipe
    // beforehand. This is what makes the difference between closing and interrupting visible.
    auto [data, err] = RunSync(pool_.Next(), [&]() -> Awaitable<std::pair<std::string, Error>> {
      co_await h->Dispatch(ctx, transport::Link{up_reader, down_writer});
      std::string data;
      for (;;) {
        Result<buf::MultiBuffer> got = co_await down_reader->ReadMultiBuffer();
        if (!got) {
          // End of stream is turned into an empty error so that it compares equal to the success
          // row of the table.
          co_return std::pair{data, buf::IsEndOfStream(got.error()) ? Error() : got.error()};
        }
        data += got->String();
      }
    });
    EXPECT_EQ(err, c.inbound_sees);
    EXPECT_EQ(data, c.inbound_sees ? "" : "bye");  // an interruption drops what was queued
    // The uplink is interrupted in both cases.
    EXPECT_EQ(RunSync(pool_.Next(),
                      [w = up_writer]() -> Awaitable<Error> {
                        buf::MultiBuffer mb;
                        buf::MergeBytes(mb, "x");
                        co_return co_await w->WriteMultiBuffer(std::move(mb));
                      }),
              pipe::ClosedPipeError());
  }
  EXPECT_TRUE(capture->Has(
      "[7] norrix/core/app/proxyman/outbound: failed to process outbound traffic > upstream "
      "refused"));
  // Installs a fresh handler so that later log messages no longer go to this test's capture.
  log::RegisterHandler(std::make_shared<CaptureLog>());
}

// Dials through `dialer`, sends "ping" and returns what comes back as the error text (so the test
// sees it), or the dial's error.
ProcessFn PingThrough(std::string dest, std::shared_ptr<std::promise<std::string>> out) {
  return [dest, out](session::Context ctx, transport::Link,
                     transport::internet::Dialer& dialer) -> Awaitable<Error> {
    Result<transport::internet::ConnectionPtr> conn =
        co_await dialer.Dial(ctx, *net::ParseDestination(dest));
    if (!conn) {
      out->set_value("dial failed: " + conn.error().String());
      co_return Error();
    }
    std::string ping = "ping";
    // The bytes passed to Write belong to the local string, which stays in the coroutine frame
    // across the wait.
    co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    (*conn)->Close();  // end of stream for the chained handler's proxy
    std::string reply;
    // Reading continues after Close, which here ends only the sending direction. Any read error,
    // including the normal end of stream, finishes the reply.
    for (;;) {
      Result<buf::MultiBuffer> got = co_await (*conn)->ReadMultiBuffer();
      if (!got) break;
      reply += got->String();
    }
    out->set_value(reply);
    co_return Error();
  };
}

// The front handler's proxy dials, and because its chain names "back", the connection leads into a
// session of that handler. The reply names the target that "back" saw, which proves that the
// dialled destination was passed on.
TEST_F(OutboundTest, ProxyChainingRunsTheNamedHandlerOverPipes) {
  auto capture = std::make_shared<CaptureLog>();
  log::RegisterHandler(capture);
  auto reply = std::make_shared<std::promise<std::string>>();
  auto front = MustNew(Entry("front", "back", PingThrough("tcp:example.com:443", reply)));
  auto back = MustNew(Entry(
      "back", "",
      [](session::Context ctx, transport::Link link,
         transport::internet::Dialer&) -> Awaitable<Error> {
        std::string got;
        // Waits for the end of the stream before answering, so this loop finishes only because the
        // front side closes its sending direction.
        for (;;) {
          Result<buf::MultiBuffer> mb = co_await link.reader->ReadMultiBuffer();
          if (!mb) break;
          got += mb->String();
        }
        buf::MultiBuffer out;
        buf::MergeBytes(
            out, "pong to " + session::OutboundFromContext(ctx)->target.String() + " after " + got);
        co_return co_await link.writer->WriteMultiBuffer(std::move(out));
      }));
  // "back" is not stored yet at this point; the chain check accepts a missing tag, and the name is
  // looked up when the dial happens.
  ASSERT_FALSE(Add(front));
  ASSERT_FALSE(Add(back));

  auto [up_reader, up_writer] = pipe::New();
  auto [down_reader, down_writer] = pipe::New();
  session::Context ctx = session::ContextWithID(session::Context(), 9);
  RunSync(pool_.Next(), [&]() -> Awaitable<void> {
    co_await front->Dispatch(ctx, transport::Link{up_reader, down_writer});
  });
  EXPECT_EQ(task::testing::Await(reply->get_future()), "pong to tcp:example.com:443 after ping");
  EXPECT_TRUE(
      capture->Has("[Debug] [9] norrix/core/app/proxyman/outbound: proxying to back for dest "
                   "tcp:example.com:443"));
  log::RegisterHandler(std::make_shared<CaptureLog>());
}

// A chain tag that nobody bears is not an error: the handler logs a warning and dials with its own
// settings. The recorded protocol and gateway show that its stream settings and send-through
// address were both applied.
TEST_F(OutboundTest, ChainingToAMissingTagDialsDirectlyWithOwnSettings) {
  auto capture = std::make_shared<CaptureLog>();
  log::RegisterHandler(capture);
  auto reply = std::make_shared<std::promise<std::string>>();
  SenderConfig sender = Sender();
  sender.mutable_proxy_settings()->set_tag("missing");
  // The length is given because the second byte is zero and would end a plain C string after one
  // byte. The four bytes are 192, 0, 2 and 9.
  sender.mutable_via()->set_ip(std::string("\xc0\x00\x02\x09", 4));
  // The chain argument is left empty here because the sender settings prepared above replace that
  // part of the entry.
  core::OutboundHandlerConfig c = Entry("front", "", PingThrough("tcp:example.com:80", reply));
  *c.mutable_sender_settings() = Typed(sender);
  auto front = MustNew(c);
  ASSERT_FALSE(Add(front));
  EXPECT_EQ(front->Address().String(), "192.0.2.9");

  auto [up_reader, up_writer] = pipe::New();
  auto [down_reader, down_writer] = pipe::New();
  RunSync(pool_.Next(), [&]() -> Awaitable<void> {
    co_await front->Dispatch(session::ContextWithID(session::Context(), 5),
                             transport::Link{up_reader, down_writer});
  });
  EXPECT_EQ(task::testing::Await(reply->get_future()), "dial failed: not dialling in tests");
  std::lock_guard lock(g_dials.mu);
  EXPECT_EQ(g_dials.protocol, "outbound-test");
  EXPECT_EQ(g_dials.gateway, "192.0.2.9");
  EXPECT_TRUE(capture->Has(
      "[Warning] [5] norrix/core/app/proxyman/outbound: failed to get outbound handler with tag: "
      "missing"));
  log::RegisterHandler(std::make_shared<CaptureLog>());
}

// Each row adds the accepted handlers in order and then tries the last one. The loop is found only
// when the handler that closes it arrives, so the reported path begins and ends with that
// handler's tag.
TEST_F(OutboundTest, AProxyChainLeadingBackToItselfIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> accepted;  // tag, chain
    std::pair<std::string, std::string> last;
    std::string err;  // empty: accepted
  };
  // In the replacing row "b" is already stored as a direct handler and its successor would close
  // the loop. In the last row the walk goes from "c" to "a" to the absent "b" and stops there
  // without an error.
  const Case cases[] = {
      {"itself", {}, {"a", "a"}, "proxy chain leads back to itself: a -> a"},
      {"two hops", {{"a", "b"}}, {"b", "a"}, "proxy chain leads back to itself: b -> a -> b"},
      {"three hops",
       {{"a", "b"}, {"b", "c"}},
       {"c", "a"},
       "proxy chain leads back to itself: c -> a -> b -> c"},
      {"replacing a handler",
       {{"a", "b"}, {"b", ""}},
       {"b", "a"},
       "proxy chain leads back to itself: b -> a -> b"},
      {"untagged into a chain", {{"a", "b"}, {"b", ""}}, {"", "a"}, ""},
      {"chain to a missing tag", {{"a", "b"}}, {"c", "a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and a new instance keep the tags of one row from affecting the next.
    manager_ = std::make_shared<Manager>();
    instance_ = core::Instance::NewEmpty();
    instance_->AddFeature(manager_);
    for (const auto& [tag, chain] : c.accepted) ASSERT_FALSE(Add(MustNew(Entry(tag, chain))));
    // Null when the tag is new, or the stored handler in the replacing row; after a refusal the
    // lookup must give the same answer.
    auto before = manager_->GetHandler(c.last.first);
    Error err = Add(MustNew(Entry(c.last.first, c.last.second)));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.String();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), "norrix/core/app/proxyman/outbound: " + c.err);
    EXPECT_EQ(manager_->GetHandler(c.last.first), before);  // nothing was changed
  }
}

// Builds whole instances from configuration, so the registered creators, the manager and the chain
// check work together. The first outbound becomes the default, here "direct".
TEST_F(OutboundTest, ServerBuiltFromConfiguration) {
  auto config = [](std::vector<core::OutboundHandlerConfig> outbounds) {
    core::Config c;
    *c.add_app() = Typed(::norrix::core::app::dispatcher::Config());
    *c.add_app() = Typed(OutboundConfig());
    for (auto& o : outbounds) *c.add_outbound() = std::move(o);
    return c;
  };
  auto good = core::Instance::New(config({Entry("direct"), Entry("via", "direct")}));
  ASSERT_TRUE(good) << good.error().String();
  EXPECT_NE((*good)->GetFeature<features::routing::Dispatcher>(), nullptr);
  auto ohm = (*good)->GetFeature<features::outbound::Manager>();
  ASSERT_NE(ohm, nullptr);
  EXPECT_EQ(ohm->GetDefaultHandler()->Tag(), "direct");

  // "a" is accepted since "b" does not exist yet; adding "b" closes the loop, and that error makes
  // the creation of the instance fail.
  auto looping = core::Instance::New(config({Entry("a", "b"), Entry("b", "a")}));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().String(),
            "norrix/core/app/proxyman/outbound: proxy chain leads back to itself: b -> a -> b");
}

}  // namespace
}  // namespace norrix::app::proxyman::outbound
