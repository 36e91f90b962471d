// The two ends of a multiplexed connection: the server worker driven with hand-made frames, and
// client workers over in-memory pipes to a server worker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/readers.h"
#include "core/common/mux/client.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/reader.h"
#include "core/common/mux/server.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/common/testing/hex.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {
namespace {

namespace pipe = transport::pipe;
using proxy::testing::FakeDispatcher;
using task::testing::RunSync;

struct Frame {
  FrameMetadata meta;
  std::string data;
};

// A frame's bytes: metadata for `status` (a New frame's target is 127.0.0.1:80 over TCP), and
// the data part when `data` is given.
std::string Make(uint16_t id, uint8_t status, std::optional<std::string> data = std::nullopt,
                 uint8_t option = 0) {
  FrameMetadata meta;
  meta.session_id = id;
  meta.status = status;
  meta.option = static_cast<uint8_t>(option | (data ? kOptionData : 0));
  meta.target = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(80));
  buf::Buffer b = buf::New();
  EXPECT_FALSE(meta.WriteTo(b));
  std::string out = b.String();
  if (data) {
    // The length goes high byte first in two bytes: 5 bytes of data give 00 05, and 8000 give 1F
    // 40. Data must stay within 65535 bytes, since a larger size loses its upper bits here.
    out.push_back(static_cast<char>(data->size() >> 8));
    out.push_back(static_cast<char>(data->size() & 0xFF));
    out += *data;
  }
  return out;
}

// Gathers everything up to a regular end of the stream. An interrupted pipe comes back as an error
// instead, and the text read before it is dropped, which is how the tests tell a closed session
// from an aborted one.
Awaitable<Result<std::string>> ReadAll(std::shared_ptr<buf::Reader> r) {
  std::string out;
  for (;;) {
    Result<buf::MultiBuffer> mb = co_await r->ReadMultiBuffer();
    if (!mb) {
      if (buf::IsEndOfStream(mb.error())) co_return out;
      co_return std::unexpected(mb.error());
    }
    out += mb->String();
  }
}

// A client of a ServerWorker that writes raw frames and reads the frames it answers with.
class ServerPeer {
 public:
  // Wires two pipes crosswise: frames go up through to_server and answers come down through
  // from_server. The worker holds the opposite ends and runs on ex_, the loop that Send and Next
  // also use. The ID 77 marks the context so that a test can recognise it at the dispatcher.
  explicit ServerPeer(FakeDispatcher::Mode mode)
      : dispatcher(std::make_shared<FakeDispatcher>(mode)), mode_(mode) {
    task::DefaultLoops().Start();
    ex_ = task::DefaultLoops().Next();
    ctx = session::ContextWithID(session::Context().WithCancel(), 77);
    auto [up_reader, up_writer] = pipe::New();
    auto [down_reader, down_writer] = pipe::New();
    to_server = up_writer;
    from_server = std::make_shared<buf::BufferedReader>(down_reader);
    worker = ServerWorker::Start(ctx, dispatcher, {up_reader, down_writer}, ex_);
  }
  // Ends the connection and every held session, and waits until the worker has written its last
  // frame, so that no task outlives the test.
  ~ServerPeer() {
    common::Close(to_server);
    // Held links have no one else to end them, so without this the answer tasks would go on
    // waiting and the Next loop below would not finish. Other modes leave the loop at its first
    // step.
    for (size_t i = 0; i < dispatcher->Dests().size(); ++i) {
      if (mode_ != FakeDispatcher::Mode::kHold) break;
      transport::Link held = dispatcher->HeldAt(i);
      pipe::CloseError(held.reader);
      pipe::CloseError(held.writer);
    }
    while (Next()) {
    }
    ctx.Cancel();
  }

  // Sends the bytes as they are, so one call may carry several frames or a broken one. It returns
  // when the pipe has taken them, which does not mean the worker has acted on them; tests wait for
  // dispatches or answers before checking.
  Error Send(const std::string& bytes) {
    return RunSync(ex_, [this, bytes]() -> Awaitable<Error> {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, bytes);
      co_return co_await to_server->WriteMultiBuffer(std::move(mb));
    });
  }
  // The next frame from the server; an error at the end of the connection.
  Result<Frame> Next() {
    return RunSync(ex_, [this]() -> Awaitable<Result<Frame>> {
      Result<FrameMetadata> meta = co_await ReadMetadata(*from_server);
      if (!meta) co_return std::unexpected(meta.error());
      Frame f{*meta, {}};
      if (meta->Has(kOptionData)) {
        // The stream reader ends with this frame's data part, so ReadAll returns there and the
        // connection stands at the next frame's metadata.
        Result<std::string> data = co_await ReadAll(NewStreamReader(from_server));
        if (!data) co_return std::unexpected(data.error());
        f.data = *data;
      }
      co_return f;
    });
  }
  // Data of session `id` until its End frame (whose error option is returned in `failed`).
  std::string DataUntilEnd(uint16_t id, bool* failed) {
    // Frames of other sessions are read and thrown away, so a later call cannot find them. If the
    // connection ends first, `failed` stays as the caller set it and the marker text spoils the
    // comparison.
    std::string out;
    for (;;) {
      Result<Frame> f = Next();
      if (!f) return out + "<connection ended>";
      if (f->meta.session_id != id) continue;
      if (f->meta.Is(SessionStatus::kEnd)) {
        *failed = f->meta.Has(kOptionError);
        return out;
      }
      out += f->data;
    }
  }
  // Reads what the worker delivered to the i-th dispatched session, counted from 0, until that
  // session's output is closed or interrupted. The dispatch must have happened, so callers use
  // WaitDispatches first.
  Result<std::string> ReadHeld(size_t i) {
    return RunSync(ex_, [r = dispatcher->HeldAt(i).reader] { return ReadAll(r); });
  }

  std::shared_ptr<FakeDispatcher> dispatcher;
  session::Context ctx;
  std::shared_ptr<pipe::Writer> to_server;
  std::shared_ptr<buf::BufferedReader> from_server;
  std::shared_ptr<ServerWorker> worker;

 private:
  const FakeDispatcher::Mode mode_;
  Executor ex_;
};

// Make takes a plain byte rather than SessionStatus, so a test can also write a status such as 9
// that the worker must reject.
constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;

// All three frames travel in one write, so the worker has to split them itself. The echo turns the
// two data parts into one answer, "hello world", however many frames carry it back.
TEST(MuxServerTest, SessionRoundTripInTheConnectionsContext) {
  ServerPeer peer(FakeDispatcher::Mode::kEcho);
  ASSERT_FALSE(peer.Send(Make(1, kNew, "hello") + Make(1, kKeep, " world") + Make(1, kEnd)));
  bool failed = true;
  EXPECT_EQ(peer.DataUntilEnd(1, &failed), "hello world");
  EXPECT_FALSE(failed);
  ASSERT_TRUE(peer.dispatcher->WaitDispatches(1));
  EXPECT_EQ(peer.dispatcher->Dests()[0].String(), "tcp:127.0.0.1:80");
  EXPECT_EQ(session::IDFromContext(peer.dispatcher->ContextAt(0)), 77U);
}

TEST(MuxServerTest, UnknownSessionGetsEndAndKeepAliveIsIgnored) {
  ServerPeer peer(FakeDispatcher::Mode::kEcho);
  // Data for a session never opened, a KeepAlive with data, then a real session: the skipped
  // frames leave the next one intact.
  ASSERT_FALSE(peer.Send(Make(5, kKeep, "zz") + Make(6, kKeepAlive, "ignored") +
                         Make(2, kNew, "x") + Make(2, kEnd)));
  // The stray Keep for ID 5 precedes session 2 on the wire, so its End is the first frame back.
  // The single dispatch checked at the end shows that IDs 5 and 6 opened nothing.
  Result<Frame> first = peer.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->meta.session_id, 5);
  EXPECT_TRUE(first->meta.Is(SessionStatus::kEnd));
  bool failed = true;
  EXPECT_EQ(peer.DataUntilEnd(2, &failed), "x");
  EXPECT_EQ(peer.dispatcher->Dests().size(), 1U);
}

// Session 1 ends with the error option and session 2 without it. The first reader must therefore
// fail, while the second still receives "data" and then a regular end. Held index 0 is session 1
// because sessions are dispatched in frame order.
TEST(MuxServerTest, EndWithErrorInterruptsAndPlainEndCloses) {
  ServerPeer peer(FakeDispatcher::Mode::kHold);
  ASSERT_FALSE(peer.Send(Make(1, kNew) + Make(2, kNew, "data")));
  ASSERT_TRUE(peer.dispatcher->WaitDispatches(2));
  ASSERT_FALSE(peer.Send(Make(1, kEnd, std::nullopt, kOptionError) + Make(2, kEnd)));
  EXPECT_FALSE(peer.ReadHeld(0));
  EXPECT_EQ(peer.ReadHeld(1).value_or("<failed>"), "data");
}

TEST(MuxServerTest, MalformedFramesEndTheConnectionAndEverySession) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown status", Make(3, 9)},
      {"metalen 513", norrix::testing::UnhexString("02 01")},
      {"unknown network",
       norrix::testing::UnhexString("00 0C 00 03 01 00 07 00 50 01 7F 00 00 01")},
      {"oversized datagram",
       norrix::testing::UnhexString("00 0C 00 03 01 01 02 00 35 01 7F 00 00 01 08 01")},
  };
  // Each case runs on a fresh connection with two good sessions open, to show that one bad frame
  // takes down the sessions that did nothing wrong. The log capture is made before the peer, so it
  // is still there while the peer's destructor ends the worker.
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    transport::internet::testing::ScopedCapture capture;
    ServerPeer peer(FakeDispatcher::Mode::kHold);
    ASSERT_FALSE(peer.Send(Make(1, kNew) + Make(2, kNew)));
    ASSERT_TRUE(peer.dispatcher->WaitDispatches(2));
    ASSERT_FALSE(peer.Send(bad));
    EXPECT_TRUE(capture.log->WaitFor("unexpected EOF", 1));
    // Both sessions are cut short, and the connection ends.
    EXPECT_FALSE(peer.ReadHeld(0));
    EXPECT_FALSE(peer.ReadHeld(1));
    for (;;) {
      Result<Frame> f = peer.Next();
      if (!f) break;
    }
    EXPECT_TRUE(peer.worker->Closed());
  }
}

TEST(MuxServerTest, FailedDispatchEndsTheConnection) {
  transport::internet::testing::ScopedCapture capture;
  ServerPeer peer(FakeDispatcher::Mode::kFail);
  // No End frame is expected for the refused session: the failed dispatch ends the connection
  // itself, so the first read already fails.
  ASSERT_FALSE(peer.Send(Make(1, kNew, "lost")));
  EXPECT_TRUE(capture.log->WaitFor("failed to dispatch request.", 1));
  EXPECT_FALSE(peer.Next());
}

TEST(MuxServerTest, ReusedLiveIdEndsTheEarlierSession) {
  transport::internet::testing::ScopedCapture capture;
  ServerPeer peer(FakeDispatcher::Mode::kHold);
  ASSERT_FALSE(peer.Send(Make(1, kNew)));
  ASSERT_TRUE(peer.dispatcher->WaitDispatches(1));
  // The second New must wait for the first dispatch, so that ID 1 is really open when it is used
  // again; held index 0 is then the replaced session and index 1 its successor.
  ASSERT_FALSE(peer.Send(Make(1, kNew)));
  ASSERT_TRUE(peer.dispatcher->WaitDispatches(2));
  EXPECT_TRUE(capture.log->WaitFor("session 1 opened again while open", 1));
  EXPECT_FALSE(peer.ReadHeld(0));
  // The new session answers; nothing of the earlier one (no End for ID 1) comes first.
  std::shared_ptr<buf::Writer> answer = peer.dispatcher->HeldAt(1).writer;
  RunSync(task::DefaultLoops().Next(), [answer]() -> Awaitable<Error> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, "new");
    Error err = co_await answer->WriteMultiBuffer(std::move(mb));
    common::Close(answer);
    co_return err;
  });
  Result<Frame> f = peer.Next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->meta.Is(SessionStatus::kKeep));
  EXPECT_EQ(f->data, "new");
}

TEST(MuxServerTest, SessionsPerConnectionAreCapped) {
  transport::internet::testing::ScopedCapture capture;
  ServerPeer peer(FakeDispatcher::Mode::kHold);
  std::string opens;
  // Opens IDs 1 to 2049, one more than the limit of 2048. As the held sessions answer nothing, the
  // refusal of ID 2049 is the first frame back, and by then the 2048 earlier frames have been
  // handled, which makes the counts below exact.
  for (size_t id = 1; id <= ServerWorker::kMaxSessions + 1; ++id) {
    opens += Make(static_cast<uint16_t>(id), kNew);
  }
  ASSERT_FALSE(peer.Send(opens));
  Result<Frame> f = peer.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.session_id, ServerWorker::kMaxSessions + 1);
  EXPECT_TRUE(f->meta.Is(SessionStatus::kEnd));
  EXPECT_TRUE(f->meta.Has(kOptionError));
  EXPECT_EQ(peer.dispatcher->Dests().size(), ServerWorker::kMaxSessions);
  EXPECT_EQ(peer.worker->ActiveConnections(), ServerWorker::kMaxSessions);
  EXPECT_EQ(capture.log->Matching("too many sessions").size(), 1U);
}

// Holds every dispatched session with pipes that take one write at a time, as sessions' pipes do
// by default.
class TightDispatcher final : public features::routing::Dispatcher {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }
  // Returns the worker's ends and keeps the target's: the held reader yields what the peer sent,
  // and the held writer takes the answer. The lock is needed because the dispatch runs on the
  // worker's loop while HeldAt is called from the test's thread.
  Result<transport::Link> Dispatch(session::Context, const net::Destination&) override {
    auto [up_reader, up_writer] = pipe::New({pipe::WithSizeLimit(0)});
    auto [down_reader, down_writer] = pipe::New({pipe::WithSizeLimit(0)});
    std::lock_guard lock(mu_);
    held_.push_back({up_reader, down_writer});
    return transport::Link{down_reader, up_writer};
  }
  transport::Link HeldAt(size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<transport::Link> held_;
};

TEST(MuxServerTest, ASlowSessionDoesNotHoldUpTheOthersBelowItsQueue) {
  task::DefaultLoops().Start();
  auto d = std::make_shared<TightDispatcher>();
  auto [up_reader, up_writer] = pipe::New();
  auto [down_reader, down_writer] = pipe::New();
  Executor ex = task::DefaultLoops().Next();
  auto worker =
      ServerWorker::Start(session::Context().WithCancel(), d, {up_reader, down_writer}, ex);
  const std::string chunk(8000, 's');
  std::string frames = Make(1, kNew) + Make(2, kNew);
  // Twelve chunks of 8000 bytes make 96000 for session 1, well under the 262144 that Deliver
  // queues before it waits. Above that, the frame loop would stop at session 1 and the frames for
  // session 2 behind it would stay unread.
  for (int i = 0; i < 12; ++i) frames += Make(1, kKeep, chunk);
  frames += Make(2, kKeep, "quick") + Make(2, kEnd) + Make(1, kEnd);
  auto w = up_writer;
  ASSERT_FALSE(RunSync(ex, [w, frames]() -> Awaitable<Error> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, frames);
    co_return co_await w->WriteMultiBuffer(std::move(mb));
  }));
  // Session 1's side has read nothing, yet session 2's data and end arrive.
  EXPECT_EQ(RunSync(ex, [r = d->HeldAt(1).reader] { return ReadAll(r); }).value_or("<failed>"),
            "quick");
  // The End frame for session 1 must not cut off what is still queued: its output closes after the
  // last of the 96000 bytes, so the slow reader gets them all and then a regular end.
  Result<std::string> slow = RunSync(ex, [r = d->HeldAt(0).reader] { return ReadAll(r); });
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->size(), 12 * chunk.size());
  // The connection's end and the interrupted answers let the worker finish; the loop gives it up
  // to 500 waits of 10 ms, about five seconds.
  common::Close(up_writer);
  pipe::CloseError(d->HeldAt(0).writer);
  pipe::CloseError(d->HeldAt(1).writer);
  for (int i = 0; i < 500 && !worker->Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- client workers over pipes to a server worker ----

// Makes client workers whose connections reach server workers over pipes; counts them.
class PipeFactory final : public ClientWorkerFactory {
 public:
  PipeFactory(std::shared_ptr<features::routing::Dispatcher> d, ClientStrategy s)
      : dispatcher_(std::move(d)), strategy_(s) {}
  Result<std::shared_ptr<ClientWorker>> Create() override {
    auto [up_reader, up_writer] = pipe::New();
    auto [down_reader, down_writer] = pipe::New();
    Executor ex = task::DefaultLoops().Next();
    ServerWorker::Start(session::Context().WithCancel(), dispatcher_, {up_reader, down_writer}, ex);
    ++made;
    return ClientWorker::Start({down_reader, up_writer}, strategy_, ex);
  }
  int made = 0;

 private:
  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  ClientStrategy strategy_;
};

// One application-side session: the inbound's ends of its link, and the context with its target.
struct AppSession {
  std::shared_ptr<pipe::Writer> to_mux;
  std::shared_ptr<pipe::Reader> from_mux;
  session::Context ctx;
  transport::Link mux_side;

  // The mux side reads from the up pipe what the application writes, and writes to the down pipe
  // what the application reads. The outbound's target is the destination that the client passes on
  // for the session, so it shows up again at the server's dispatcher.
  explicit AppSession(net::Network network = net::Network::TCP) {
    auto [up_reader, up_writer] = pipe::New();
    auto [down_reader, down_writer] = pipe::New();
    to_mux = up_writer;
    from_mux = down_reader;
    mux_side = {up_reader, down_writer};
    auto outbound = std::make_shared<session::Outbound>();
    outbound->target = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(7), network};
    ctx = session::ContextWithOutbound(session::Context().WithCancel(), outbound);
  }
  Error Write(const std::string& s) {
    return RunSync(task::DefaultLoops().Next(), [w = to_mux, s]() -> Awaitable<Error> {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, s);
      co_return co_await w->WriteMultiBuffer(std::move(mb));
    });
  }
  // Reads until `n` bytes arrived.
  Result<std::string> Read(size_t n) {
    // May return more than `n` bytes, since a whole read is added at a time; an end or an
    // interruption before `n` is an error.
    return RunSync(task::DefaultLoops().Next(),
                   [r = from_mux, n]() -> Awaitable<Result<std::string>> {
                     std::string out;
                     while (out.size() < n) {
                       Result<buf::MultiBuffer> mb = co_await r->ReadMultiBuffer();
                       if (!mb) co_return std::unexpected(mb.error());
                       out += mb->String();
                     }
                     co_return out;
                   });
  }
};

TEST(MuxClientTest, SessionsShareAConnectionAndOneAbortLeavesTheOthers) {
  task::DefaultLoops().Start();
  auto echo = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kEcho);
  // The strategy allows 8 sessions at once and 128 in a lifetime, so three sessions fit on one
  // connection and `made` stays 1.
  auto factory = std::make_shared<PipeFactory>(echo, ClientStrategy{8, 128});
  ClientManager manager(std::make_shared<IncrementalWorkerPicker>(factory));

  std::vector<std::unique_ptr<AppSession>> apps;
  for (int i = 0; i < 3; ++i) {
    apps.push_back(std::make_unique<AppSession>(i == 2 ? net::Network::UDP : net::Network::TCP));
    ASSERT_FALSE(manager.Dispatch(apps.back()->ctx, apps.back()->mux_side));
  }
  EXPECT_EQ(factory->made, 1);
  for (size_t i = 0; i < apps.size(); ++i) {
    const std::string msg = "message " + std::to_string(i);
    ASSERT_FALSE(apps[i]->Write(msg));
    EXPECT_EQ(apps[i]->Read(msg.size()).value_or("<failed>"), msg);
  }
  ASSERT_TRUE(echo->WaitDispatches(3));
  EXPECT_EQ(echo->Dests()[2].String(), "udp:127.0.0.1:7");

  // Session 0 aborts: its own link fails, the others carry on.
  pipe::CloseError(apps[0]->to_mux);
  EXPECT_FALSE(apps[0]->Read(1));
  ASSERT_FALSE(apps[1]->Write("still here"));
  EXPECT_EQ(apps[1]->Read(10).value_or("<failed>"), "still here");
}

TEST(MuxClientTest, ConcurrencyAndLifetimeLimitsMakeNewWorkers) {
  task::DefaultLoops().Start();
  auto hold = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  auto factory = std::make_shared<PipeFactory>(hold, ClientStrategy{1, 2});
  auto picker = std::make_shared<IncrementalWorkerPicker>(factory);
  ClientManager manager(picker);

  AppSession a, b;
  // With limits of 1 at once and 2 in all, `a` takes the first worker and `b` needs a second. Once
  // `a` has ended, `c` reuses the first, which has then carried 2 and is closing. For `d` the
  // first is used up and the second is busy with `b`, so a third is made.
  ASSERT_FALSE(manager.Dispatch(a.ctx, a.mux_side));
  ASSERT_FALSE(manager.Dispatch(b.ctx, b.mux_side));
  EXPECT_EQ(factory->made, 2);  // concurrency 1: one connection each
  // The first worker has ended its session and is not full, so it is taken again; after that
  // it has carried its lifetime's two sessions.
  common::Close(a.to_mux);
  std::shared_ptr<ClientWorker> w;
  for (int i = 0; i < 500 && !w; ++i) {
    for (auto& x : picker->Workers()) {
      if (x->ActiveConnections() == 0) w = x;
    }
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(w, nullptr);
  AppSession c, d;
  ASSERT_FALSE(manager.Dispatch(c.ctx, c.mux_side));
  EXPECT_EQ(factory->made, 2);
  EXPECT_TRUE(w->IsClosing());
  ASSERT_FALSE(manager.Dispatch(d.ctx, d.mux_side));
  EXPECT_EQ(factory->made, 3);
}

TEST(MuxClientTest, QuietSessionOpensWithoutDataAndIdleWorkerCloses) {
  task::DefaultLoops().Start();
  auto hold = std::make_shared<FakeDispatcher>(FakeDispatcher::Mode::kHold);
  auto [up_reader, up_writer] = pipe::New();
  auto [down_reader, down_writer] = pipe::New();
  Executor ex = task::DefaultLoops().Next();
  auto server =
      ServerWorker::Start(session::Context().WithCancel(), hold, {up_reader, down_writer}, ex);
  auto worker =
      ClientWorker::Start({down_reader, up_writer}, {}, ex, std::chrono::milliseconds(50));
  AppSession quiet;
  ASSERT_TRUE(worker->Dispatch(quiet.ctx, quiet.mux_side));
  // The server opens the session before any data exists.
  ASSERT_TRUE(hold->WaitDispatches(1));
  ASSERT_FALSE(quiet.Write("late"));
  // Ends the session's data, so that ReadAll below sees a regular end after "late" rather than
  // waiting for more.
  common::Close(quiet.to_mux);
  EXPECT_EQ(RunSync(ex, [r = hold->HeldAt(0).reader] { return ReadAll(r); }).value_or("<failed>"),
            "late");
  // With no session left, a check of the idle worker closes it and its connection.
  for (int i = 0; i < 500 && !worker->Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(worker->Closed());
  // The target's side ends too, so that the server's tasks end with the test.
  common::Close(hold->HeldAt(0).writer);
  for (int i = 0; i < 500 && !server->Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace norrix::mux
