/*
 * Drives the sniffer, the sniffing context values, the dispatcher and the cached reader over
 * in-memory pipes, with fakes standing in for outbound handlers, router, policy and statistics. A
 * typical dispatcher test adds a RecordingHandler to the fixture's outbound manager, builds a
 * dispatcher around that manager, writes to the link it gets back and closes the writer. The
 * handler notes the context and the uplink it saw and hands them back through a promise on which
 * the test waits. The uplink has to be closed before that wait, because the handler reports only
 * once the uplink has ended.
 */
#include "core/app/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/dispatcher/cached_reader.h"
#include "core/app/proxyman/sniffing.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/log/log.h"
#include "core/common/protocol/user.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::dispatcher {
namespace {

namespace pipe = transport::pipe;
using task::testing::RunSync;

// A TLS record holding a ClientHello that names `host`.
std::string ClientHello(const std::string& host) {
  // Two bytes, high byte first, as TLS writes its lengths.
  auto u16 = [](size_t v) { return std::string{char(v >> 8), char(v & 0xff)}; };
  // Built from the inside out, because each layer starts with the length of the one it wraps. For
  // the 9-byte host "x.example" the name entry is 12 bytes, the list 14, the extension 18, the
  // body 61, the handshake message 65 and the whole record 70.
  std::string name = std::string(1, '\0') + u16(host.size()) + host;
  std::string list = u16(name.size()) + name;
  std::string ext = u16(0) + u16(list.size()) + list;
  // Literals are given explicit sizes so that a NUL byte inside one, as in the compression field,
  // does not end the string early.
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                     u16(2) + std::string("\x13\x01", 2) + std::string("\x01\x00", 2) +
                     u16(ext.size()) + ext;
  // The handshake length field is three bytes wide; the extra zero byte is its high byte.
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

// The first byte is 19, the length of the protocol name after it. It is a literal of its own
// because "\x13B" would be read as one longer hex escape, B being a hex digit.
const std::string kBitTorrent =
    std::string("\x13", 1) + "BitTorrent protocol" + std::string(48, 'x');

std::string HTTPRequest(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n";
}

// The probes cover the three outcomes of Sniff: a result, a request for more bytes, and a refusal
// by all three sniffers. The HTTP case also checks that the host comes back in lower case and
// without its port.
TEST(SnifferTest, RecognisesProtocolsAndWaitsForMoreBytes) {
  struct Case {
    std::string name;
    std::string probe;
    std::string protocol;  // empty: an error is expected
    std::string domain;
    Error err;
  };
  const Case cases[] = {
      {"http", HTTPRequest("Example.COM:8080"), "http1", "example.com", {}},
      {"tls", ClientHello("tls.example.com"), "tls", "tls.example.com", {}},
      {"bittorrent", kBitTorrent, "bittorrent", "", {}},
      {"short http", "GET / HT", "", "", common::NoDecisionError()},
      {"short tls", ClientHello("a.example").substr(0, 20), "", "", common::NoDecisionError()},
      {"garbage", std::string(64, '\x01'), "", "", UnknownContentError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new Sniffer, since a call can drop sniffers for good.
    Sniffer sniffer;
    Result<SniffResult> r =
        sniffer.Sniff({reinterpret_cast<const uint8_t*>(c.probe.data()), c.probe.size()});
    if (c.protocol.empty()) {
      ASSERT_FALSE(r);
      // Cause unwraps the error first, so the check holds even if a sniffer added context around
      // the shared error.
      EXPECT_EQ(errors::Cause(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->Protocol(), c.protocol);
    EXPECT_EQ(r->Domain(), c.domain);
  }
}

TEST(SnifferTest, SniffersThatRuledThemselvesOutStayOut) {
  Sniffer sniffer;
  // A TLS record header: HTTP is ruled out, TLS and BitTorrent need more bytes.
  std::string hello = ClientHello("x.example");
  // The span only borrows the string. The temporaries passed below live until the end of the full
  // expression, which is long enough for Sniff to finish with them.
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(errors::Cause(sniffer.Sniff(bytes(hello.substr(0, 10))).error()),
            common::NoDecisionError());
  // Bytes that an HTTP sniffer would accept no longer count: only TLS and BitTorrent are asked.
  EXPECT_EQ(errors::Cause(sniffer.Sniff(bytes(HTTPRequest("h.example"))).error()),
            UnknownContentError());
}

// A context without the values yields null for both lookups. The two values are then added one on
// top of the other, so the later checks also show that adding the result does not hide the
// settings beneath it.
TEST(SniffingContextTest, ResultAndSettingsTravelInTheContext) {
  session::Context ctx;
  EXPECT_EQ(SniffingResultFromContext(ctx), nullptr);
  EXPECT_EQ(proxyman::SniffingConfigFromContext(ctx), nullptr);
  proxyman::SniffingConfig config;
  config.set_enabled(true);
  session::Context with = ContextWithSniffingResult(
      proxyman::ContextWithSniffingConfig(ctx, config), SniffResult("tls", "a.example"));
  ASSERT_NE(SniffingResultFromContext(with), nullptr);
  EXPECT_EQ(SniffingResultFromContext(with)->Domain(), "a.example");
  ASSERT_NE(proxyman::SniffingConfigFromContext(with), nullptr);
  EXPECT_TRUE(proxyman::SniffingConfigFromContext(with)->enabled());
}

// Keeps the text of each message for the tests to search. The lock is there because messages can
// come from the pool's threads while the test thread is searching.
class CaptureLog : public log::Handler {
 public:
  void Handle(std::shared_ptr<const log::Message> msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back(msg->String());
  }
  // Matches a part of a line, so an expected text may leave out the severity or session prefix.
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

// What a handler saw of one session.
struct Seen {
  std::shared_ptr<const SniffResult> sniffed;
  net::Destination target;
  std::string data;
  Error err;          // how the uplink ended (EOF is none)
  Executor executor;  // where the outbound side ran
};

// An outbound handler that records the session, optionally answers, and reads the uplink to its
// end.
class RecordingHandler : public features::outbound::Handler {
 public:
  explicit RecordingHandler(std::string tag, std::string reply = "")
      : tag_(std::move(tag)), reply_(std::move(reply)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  std::string Tag() const override { return tag_; }

  Awaitable<void> Dispatch(session::Context ctx, transport::Link link) override {
    Seen seen;
    seen.sniffed = SniffingResultFromContext(ctx);
    // The target is copied on entry, so it shows the destination after any override by sniffing.
    seen.target = session::OutboundFromContext(ctx)->target;
    seen.executor = co_await asio::this_coro::executor;
    // Signalled before any reading, so a test can wait for routing to happen and only then send
    // its bytes.
    dispatched_.set_value();
    if (!reply_.empty()) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, reply_);
      co_await link.writer->WriteMultiBuffer(std::move(mb));
    }
    // The downlink is closed before the uplink is read. A test can thus read the reply to its end
    // while its own writer is still open; closing after the loop would leave both sides waiting
    // for each other.
    common::Close(link.writer);
    for (;;) {
      Result<buf::MultiBuffer> got = co_await link.reader->ReadMultiBuffer();
      if (!got) {
        if (!buf::IsEndOfStream(got.error())) seen.err = got.error();
        break;
      }
      seen.data += got->String();
    }
    // Reached only when the uplink ends or fails. A test that leaves the link's writer open would
    // never see this future become ready.
    done_.set_value(std::move(seen));
  }

  std::future<void> Dispatched() { return dispatched_.get_future(); }
  std::future<Seen> Done() { return done_.get_future(); }

 private:
  std::string tag_;
  std::string reply_;
  std::promise<void> dispatched_;
  std::promise<Seen> done_;
};

class FakeOutboundManager : public features::outbound::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::outbound::ManagerType(); }
  // The first handler added becomes the default and stays so; later ones are found by tag only. A
  // repeated tag replaces the earlier entry in the map but not the default.
  Error AddHandler(session::Context, std::shared_ptr<features::outbound::Handler> h) override {
    if (!default_) default_ = h;
    tagged_[h->Tag()] = h;
    return {};
  }
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view tag) override {
    // The map compares std::string keys only, so the view has to be copied for the lookup.
    auto it = tagged_.find(std::string(tag));
    return it == tagged_.end() ? nullptr : it->second;
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return default_; }
  Error RemoveHandler(session::Context, std::string_view) override { return {}; }

 private:
  std::shared_ptr<features::outbound::Handler> default_;
  std::map<std::string, std::shared_ptr<features::outbound::Handler>> tagged_;
};

// Gives the same answer, a tag or an error, for every session.
class FixedRouter : public features::routing::Router {
 public:
  explicit FixedRouter(Result<std::string> answer) : answer_(std::move(answer)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::RouterType(); }
  Awaitable<Result<std::string>> PickRoute(session::Context) override { co_return answer_; }

 private:
  Result<std::string> answer_;
};

class StatsPolicy : public features::policy::Manager {
 public:
  StatsPolicy(bool up, bool down) : up_(up), down_(down) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::policy::ManagerType(); }
  // Ignores the level and starts from the default session policy, so only the two traffic flags
  // differ from what a session normally gets.
  features::policy::Session ForLevel(uint32_t) const override {
    features::policy::Session s = features::policy::SessionDefault();
    s.stats.user_uplink = up_;
    s.stats.user_downlink = down_;
    return s;
  }
  features::policy::System ForSystem() const override { return {}; }

 private:
  bool up_;
  bool down_;
};

class SimpleCounter : public features::stats::Counter {
 public:
  int64_t Value() const override { return v_.load(); }
  // Returns the value that was replaced, while Add returns the new total: fetch_add yields the old
  // value, so d is added once more. Adding 7 to 5 returns 12.
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  int64_t Add(int64_t d) override { return v_.fetch_add(d) + d; }

 private:
  std::atomic<int64_t> v_{0};
};

class MapStats : public features::stats::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::stats::ManagerType(); }
  // A name registered twice gets a new counter starting at zero; holders of the old one keep
  // counting into an object that GetCounter no longer finds.
  Result<std::shared_ptr<features::stats::Counter>> RegisterCounter(
      std::string_view name) override {
    std::lock_guard lock(mu_);
    auto c = std::make_shared<SimpleCounter>();
    counters_[std::string(name)] = c;
    return c;
  }
  std::shared_ptr<features::stats::Counter> GetCounter(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = counters_.find(std::string(name));
    return it == counters_.end() ? nullptr : it->second;
  }
  // Lets a test show that no counter was registered under any name, not just under the names it
  // looks up.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return counters_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<features::stats::Counter>> counters_;
};

template <typename T>
T Wait(std::future<T> f) {
  return task::testing::Await(std::move(f));
}

// Owns the running loops and the outbound manager. The destructor body stops the loops before any
// member is destroyed, and pool_ is declared first so that it outlives ohm_.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : pool_(2) { pool_.Start(); }
  ~DispatcherTest() override { pool_.Stop(); }

  // With the default arguments the router makes no decision, so sessions go to the default
  // handler, and nothing is counted. The dispatcher keeps the manager that ohm_ points to at this
  // moment; assigning a new one to ohm_ later does not change it.
  std::shared_ptr<DefaultDispatcher> Make(
      Result<std::string> route = std::unexpected(common::NoDecisionError()),
      std::shared_ptr<features::policy::Manager> policy =
          std::make_shared<features::policy::DefaultManager>(),
      std::shared_ptr<features::stats::Manager> stats =
          std::make_shared<features::stats::NoopManager>()) {
    auto d = std::make_shared<DefaultDispatcher>(pool_.Next());
    d->Init(Config(), ohm_, std::make_shared<FixedRouter>(std::move(route)), std::move(policy),
            std::move(stats));
    return d;
  }

  std::shared_ptr<RecordingHandler> AddHandler(std::string tag, std::string reply = "") {
    auto h = std::make_shared<RecordingHandler>(std::move(tag), std::move(reply));
    ohm_->AddHandler(session::Context(), h);
    return h;
  }

  // Blocks the test thread until the write has an outcome. The coroutine holds its own copies of
  // the writer and the text.
  Error Write(const transport::Link& link, std::string text) {
    return RunSync(pool_.Next(), [w = link.writer, text]() -> Awaitable<Error> {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, text);
      Error err = co_await w->WriteMultiBuffer(std::move(mb));
      co_return err;
    });
  }

  // Reads the link to its end: the data, and the error that ended it (none at end of stream).
  std::pair<std::string, Error> ReadAll(const transport::Link& link) {
    return RunSync(pool_.Next(), [r = link.reader]() -> Awaitable<std::pair<std::string, Error>> {
      std::string data;
      for (;;) {
        Result<buf::MultiBuffer> got = co_await r->ReadMultiBuffer();
        if (!got) {
          co_return std::pair{data, buf::IsEndOfStream(got.error()) ? Error() : got.error()};
        }
        data += got->String();
      }
    });
  }

  // Settings for a session with sniffing on: the overrides are the protocol prefixes whose sniffed
  // host may replace the target, and the buffer goes into the policy for the session's pipes.
  static session::Context Sniffing(std::vector<std::string> overrides, int32_t buffer = -1) {
    proxyman::SniffingConfig config;
    config.set_enabled(true);
    for (auto& o : overrides) config.add_destination_override(o);
    session::Context ctx = session::ContextWithID(session::Context(), 42);
    ctx = features::policy::ContextWithBufferPolicy(ctx, {.per_connection = buffer});
    return proxyman::ContextWithSniffingConfig(ctx, config);
  }

  task::Loops pool_;
  std::shared_ptr<FakeOutboundManager> ohm_ = std::make_shared<FakeOutboundManager>();
};

// The fakes open no connections, so this destination is only compared and printed. Its port 80
// shows up again in overridden targets, since an override replaces the address alone.
const net::Destination kTarget = net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(80));

// Neither first piece is enough to decide. The 74-byte hello is cut at byte 30, inside its random
// field, and the request at byte 20, right after the word "Host". The result has to come from both
// pieces together, and the handler still has to receive them whole and in order.
TEST_F(DispatcherTest, SniffsAHostSplitAcrossTwoReadsAndDeliversBothPieces) {
  struct Case {
    std::string name;
    std::string first, second;
    std::string protocol, domain;
  };
  std::string hello = ClientHello("split.example");
  std::string request = HTTPRequest("www.example.org");
  const Case cases[] = {
      {"tls", hello.substr(0, 30), hello.substr(30), "tls", "split.example"},
      {"http", request.substr(0, 20), request.substr(20), "http1", "www.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = AddHandler("");
    auto dispatcher = Make();
    // A buffer of 0 lets one write wait in the pipe: the second piece is queued only after the
    // first sniffing read has taken the first, so the two arrive in two reads.
    Result<transport::Link> link = dispatcher->Dispatch(Sniffing({}, 0), kTarget);
    ASSERT_TRUE(link);
    EXPECT_FALSE(Write(*link, c.first));
    EXPECT_FALSE(Write(*link, c.second));
    common::Close(link->writer);
    Seen seen = Wait(h->Done());
    ASSERT_NE(seen.sniffed, nullptr);
    EXPECT_EQ(seen.sniffed->Protocol(), c.protocol);
    EXPECT_EQ(seen.sniffed->Domain(), c.domain);
    EXPECT_EQ(seen.data, c.first + c.second);
    // A new manager for the next case. In the old one the first handler would remain the default,
    // and its promises have already been used.
    ohm_ = std::make_shared<FakeOutboundManager>();
  }
}

// The listed entries are prefixes of the sniffed protocol name, so "http" covers "http1". The
// result is recorded in each case, whether or not the target changes. The Host header with port
// 8080 still gives port 80, because the target's own port is kept.
TEST_F(DispatcherTest, DestinationOverrideByProtocolPrefix) {
  struct Case {
    std::string name;
    std::vector<std::string> overrides;
    std::string payload;
    std::string protocol;
    std::string target;
  };
  const Case cases[] = {
      {"http host",
       {"http", "tls"},
       HTTPRequest("www.example.com:8080"),
       "http1",
       "tcp:www.example.com:80"},
      {"tls server name",
       {"http", "tls"},
       ClientHello("tls.example.com"),
       "tls",
       "tcp:tls.example.com:80"},
      {"bittorrent is sniffed, not overridden",
       {"http", "tls"},
       kBitTorrent,
       "bittorrent",
       "tcp:192.0.2.1:80"},
      {"protocol not listed", {"tls"}, HTTPRequest("www.example.com"), "http1", "tcp:192.0.2.1:80"},
      {"ip literal host", {"http"}, HTTPRequest("10.0.0.1"), "http1", "tcp:10.0.0.1:80"},
      {"empty entry matches all", {""}, ClientHello("any.example"), "tls", "tcp:any.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = AddHandler("");
    Result<transport::Link> link = Make()->Dispatch(Sniffing(c.overrides), kTarget);
    ASSERT_TRUE(link);
    EXPECT_FALSE(Write(*link, c.payload));
    common::Close(link->writer);
    Seen seen = Wait(h->Done());
    ASSERT_NE(seen.sniffed, nullptr);
    EXPECT_EQ(seen.sniffed->Protocol(), c.protocol);
    EXPECT_EQ(seen.target.String(), c.target);
    EXPECT_EQ(seen.data, c.payload);
    ohm_ = std::make_shared<FakeOutboundManager>();
  }
  // The printed target looks the same whether the address is an IP or a domain with the same text,
  // so the family is checked separately: a literal IP in the Host header must become a real IPv4
  // address.
  auto h = AddHandler("");
  Result<transport::Link> link = Make()->Dispatch(Sniffing({"http"}), kTarget);
  EXPECT_FALSE(Write(*link, HTTPRequest("10.0.0.1")));
  common::Close(link->writer);
  EXPECT_TRUE(net::IsIPv4(Wait(h->Done()).target.address.Family()));
}

// The undecided payload claims a record of 0x3e80, or 16000, bytes but carries 3000, so TLS keeps
// waiting for the rest. Its 3005 bytes in all are more than the 2048 at which sniffing gives up.
TEST_F(DispatcherTest, SessionsThatCannotBeSniffedAreRoutedWithoutAResultAndLoseNothing) {
  // UDP is never sniffed; a silent client and 2048 undecided bytes both end sniffing.
  std::string undecided = std::string("\x16\x03\x01\x3e\x80", 5) + std::string(3000, '\x01');
  struct Case {
    std::string name;
    net::Destination dest;
    std::string before;  // written before the session is routed
    std::string after;   // written once it is
  };
  const Case cases[] = {
      {"udp", net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53)), "", "query"},
      {"silent client", kTarget, "", "late bytes"},
      {"unknown content", kTarget, undecided, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = AddHandler("");
    Result<transport::Link> link = Make()->Dispatch(Sniffing({"http", "tls"}), c.dest);
    ASSERT_TRUE(link);
    if (!c.before.empty()) EXPECT_FALSE(Write(*link, c.before));
    // For the silent client this waits until sniffing has given up, so the bytes written next
    // arrive on a session that is already routed and must still reach the handler.
    Wait(h->Dispatched());
    if (!c.after.empty()) EXPECT_FALSE(Write(*link, c.after));
    common::Close(link->writer);
    Seen seen = Wait(h->Done());
    EXPECT_EQ(seen.sniffed, nullptr);
    EXPECT_EQ(seen.target, c.dest);
    EXPECT_EQ(seen.data, c.before + c.after);
    ohm_ = std::make_shared<FakeOutboundManager>();
  }
}

// Only a tag that names a known handler diverts the session. No decision, a failing router and an
// unknown tag all end at the default handler, the last with a warning in the log.
TEST_F(DispatcherTest, RoutesToTheTaggedHandlerAndFallsBackToTheDefault) {
  auto capture = std::make_shared<CaptureLog>();
  log::RegisterHandler(capture);
  struct Case {
    std::string name;
    Result<std::string> route;
    bool tagged;  // whether handler "b" takes the session
    std::string log;
  };
  const Case cases[] = {
      {"tag", std::string("b"), true,
       "[42] norrix/core/app/dispatcher: taking detour [b] for "
       "[tcp:192.0.2.1:80]"},
      {"no decision", std::unexpected(common::NoDecisionError()), false,
       "[42] norrix/core/app/dispatcher: default route for tcp:192.0.2.1:80"},
      {"router failure", std::unexpected(errors::New("balancer broke")), false,
       "default route for tcp:192.0.2.1:80"},
      {"missing tag", std::string("nope"), false,
       "[Warning] [42] norrix/core/app/dispatcher: non existing tag: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ohm_ = std::make_shared<FakeOutboundManager>();
    // Added first, so "a" is the default and "b" can be reached by its tag only.
    auto def = AddHandler("a", "from a");
    auto b = AddHandler("b", "from b");
    Result<transport::Link> link =
        Make(c.route)->Dispatch(session::ContextWithID(session::Context(), 42), kTarget);
    ASSERT_TRUE(link);
    // Reading the reply to its end shows that a handler has taken the session, so routing is over
    // by the time the log is searched.
    auto [reply, err] = ReadAll(*link);
    EXPECT_EQ(reply, c.tagged ? "from b" : "from a");
    EXPECT_FALSE(err);
    EXPECT_TRUE(capture->Has(c.log)) << c.log;
    common::Close(link->writer);
    // Only the chosen handler's future can become ready; the other one never sees a session.
    Wait((c.tagged ? b : def)->Done());
  }
  // The log handler is global, so the one this test searched is replaced before other tests run.
  log::RegisterHandler(std::make_shared<CaptureLog>());
}

// A strand named in the context must be the very executor the handler's coroutine runs on. Without
// one the executor must differ from the strand taken here, which the session was never told about.
TEST_F(DispatcherTest, OutboundSideRunsOnTheSessionStrand) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    ohm_ = std::make_shared<FakeOutboundManager>();
    auto handler = AddHandler("a");
    const Executor strand = pool_.Next();
    session::Context ctx = session::ContextWithID(session::Context(), 42);
    if (named) ctx = session::ContextWithExecutor(ctx, strand);
    Result<transport::Link> link = Make()->Dispatch(ctx, kTarget);
    ASSERT_TRUE(link);
    common::Close(link->writer);
    Seen seen = Wait(handler->Done());
    // Without a strand in the context the session gets one of its own.
    EXPECT_EQ(seen.executor == strand, named);
  }
}

// The manager is empty, so there is no default to fall back on. ReadAll comes first because it
// returns only once the link has been interrupted; a write made earlier could run before that and
// not see the error.
TEST_F(DispatcherTest, WithoutAnyHandlerBothDirectionsAreInterrupted) {
  Result<transport::Link> link = Make()->Dispatch(session::Context(), kTarget);
  ASSERT_TRUE(link);
  auto [reply, err] = ReadAll(*link);
  EXPECT_EQ(err, pipe::ClosedPipeError());
  EXPECT_EQ(Write(*link, "x"), pipe::ClosedPipeError());
}

// A direction is counted only if the policy asks for it, the user has an e-mail and a real
// statistics manager is present. The expected 5 is the length of "hello", sent up, and 7 that of
// "answer!", sent down.
TEST_F(DispatcherTest, UserCountersOnlyWhenStatsAndPolicyAsk) {
  struct Case {
    std::string name;
    std::string email;
    bool up, down;
    bool real_stats;
    int64_t want_up, want_down;  // -1: no such counter
  };
  const Case cases[] = {
      {"uplink only", "love@example.com", true, false, true, 5, -1},
      {"both", "love@example.com", true, true, true, 5, 7},
      {"no e-mail", "", true, true, true, -1, -1},
      {"policy off", "love@example.com", false, false, true, -1, -1},
      {"no statistics app", "love@example.com", true, true, false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ohm_ = std::make_shared<FakeOutboundManager>();
    auto h = AddHandler("", "answer!");
    auto stats = std::make_shared<MapStats>();
    std::shared_ptr<features::stats::Manager> manager = stats;
    // The dispatcher then never sees the map, which must stay empty.
    if (!c.real_stats) manager = std::make_shared<features::stats::NoopManager>();
    auto inbound = std::make_shared<session::Inbound>();
    inbound->user = std::make_shared<protocol::MemoryUser>(
        protocol::MemoryUser{.account = nullptr, .email = c.email, .level = 1});
    session::Context ctx = session::ContextWithInbound(session::Context(), inbound);

    Result<transport::Link> link = Make(std::unexpected(common::NoDecisionError()),
                                        std::make_shared<StatsPolicy>(c.up, c.down), manager)
                                       ->Dispatch(ctx, kTarget);
    ASSERT_TRUE(link);
    EXPECT_FALSE(Write(*link, "hello"));
    common::Close(link->writer);
    EXPECT_EQ(ReadAll(*link).first, "answer!");
    // The handler has read the whole uplink by now, so the uplink count is final when it is looked
    // up.
    Wait(h->Done());

    auto up = stats->GetCounter("user>>>love@example.com>>>traffic>>>uplink");
    auto down = stats->GetCounter("user>>>love@example.com>>>traffic>>>downlink");
    EXPECT_EQ(up ? up->Value() : -1, c.want_up);
    EXPECT_EQ(down ? down->Value() : -1, c.want_down);
    // Catches a counter registered under some other name, such as one built from the missing
    // e-mail.
    if (c.want_up < 0 && c.want_down < 0) EXPECT_EQ(stats->Size(), 0u);
  }
}

// Cache shows the probe all the bytes held so far, not just the new ones, so the second call gives
// "firstsecond". Looking does not consume: the later read returns the same bytes whole. After
// CloseError a read fails with the pipe's closed error.
TEST_F(DispatcherTest, CachedReaderKeepsSniffedBytesForTheOutbound) {
  auto [reader, writer] = pipe::New();
  auto cached = std::make_shared<CachedReader>(reader);
  // Capturing by reference works here because RunSync returns only after the coroutine has
  // finished, while the locals are still alive.
  std::string got = RunSync(pool_.Next(), [&]() -> Awaitable<std::string> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, "first");
    co_await writer->WriteMultiBuffer(std::move(mb));
    buf::Buffer probe = buf::New();
    co_await cached->Cache(probe);
    std::string seen = probe.String();
    buf::MultiBuffer more;
    buf::MergeBytes(more, "second");
    co_await writer->WriteMultiBuffer(std::move(more));
    co_await cached->Cache(probe);
    seen += "|" + probe.String();
    co_await cached->Cache(probe);  // nothing more within the wait: the probe stays the same
    seen += "|" + probe.String();
    Result<buf::MultiBuffer> all = co_await cached->ReadMultiBuffer();
    seen += "|" + all->String();
    cached->CloseError();
    Result<buf::MultiBuffer> after = co_await cached->ReadMultiBuffer();
    if (!after && after.error() == pipe::ClosedPipeError()) seen += "|interrupted";
    co_return seen;
  });
  EXPECT_EQ(got, "first|firstsecond|firstsecond|firstsecond|interrupted");
}

}  // namespace
}  // namespace norrix::app::dispatcher
