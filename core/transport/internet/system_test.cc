/*
 * Exercises system sockets end to end over loopback: dialling, accepting, reading, writing,
 * polling, deadlines, closing and socket options. The connection tests start a TestServer, call
 * Connect to get both ends of one connection, and run coroutines through RunOnPool, which hands
 * their result back to the test thread. The server queues what it accepts in `accepted`, so a test
 * that needs the peer of a dial must take it with Next() before it dials again. Option tests go
 * below the connection interface and read values back from the kernel with GetInt; those that need
 * root skip themselves without it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/common/buf/testing.h"
#include "core/common/session/session.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/testing.h"

namespace norrix::transport::internet {
namespace {

using testing::Accepted;
using testing::Bytes;
using testing::RunOnPool;
using testing::ScopedCapture;

// Starts from -1 so that a failed getsockopt cannot pass for a flag that reads 0 or 1. The failure
// itself is reported without ending the test.
int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0) << "option " << opt;
  return v;
}

// Works only on bare system connections: the reference cast throws std::bad_cast on any other
// type. The optional descriptor is dereferenced unchecked, so call this before Close, after which
// SyscallFd() is empty.
int FdOf(const ConnectionPtr& c) { return *dynamic_cast<SyscallConn&>(*c).SyscallFd(); }

// A TCP listener on 127.0.0.1 whose accepted connections queue up in `accepted`.
struct TestServer {
  explicit TestServer(const net::Address& ip = net::LocalHostIP(),
                      const SocketConfig* sockopt = nullptr) {
    task::DefaultLoops().Start();  // accept tasks run on the process's I/O pool
    // Port 0 lets the kernel pick a free port, which Dest() later reads from the loop.
    auto acceptor = ListenSystem(session::Context(), ip, net::Port(0), sockopt);
    EXPECT_TRUE(acceptor) << acceptor.error().String();
    // Read before the acceptor is moved into the loop, which owns the descriptor from then on.
    fd = acceptor->native_handle();
    // The null wrap leaves accepted connections as plain system connections, which FdOf relies on.
    loop = std::make_shared<AcceptLoop<asio::ip::tcp>>(
        std::move(*acceptor), nullptr, accepted.Handler(), errors::Component("test"));
    loop->Start();
  }
  ~TestServer() { loop->Close(); }
  // The port comes from the loop but the address from the caller, so a server listening on the any
  // address can be dialled over IPv4 or IPv6 loopback.
  net::Destination Dest(const net::Address& ip = net::LocalHostIP()) const {
    return net::TCPDestination(ip, loop->Addr().port);
  }
  // Declared before `loop` and so destroyed after it, because the loop's handler feeds this queue.
  Accepted accepted;
  std::shared_ptr<AcceptLoop<asio::ip::tcp>> loop;
  int fd = -1;
};

// Dials on the I/O pool and blocks until the outcome is known. Call it from a test thread, not
// from a coroutine on the pool, which would block the thread it runs on.
Result<ConnectionPtr> DialNow(net::Destination dest, std::shared_ptr<const SocketConfig> so = {},
                              session::Context ctx = session::Context()) {
  return RunOnPool<Result<ConnectionPtr>>([=] { return DialSystem(ctx, dest, so); });
}

// A connection dialled to a test server, and the server's end of it (null when the dial failed).
struct Connected {
  Result<ConnectionPtr> client;
  ConnectionPtr peer;
};

// The queue is asked for a peer only after a successful dial, since a failed one leaves nothing to
// accept.
Connected Connect(TestServer& server) {
  Connected c{DialNow(server.Dest()), nullptr};
  if (c.client) c.peer = server.accepted.Next();
  return c;
}

TEST(SystemConnectionTest, StreamRoundTripKeepsEveryByte) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client) << client.error().String();
  ASSERT_NE(peer, nullptr);
  // The two ends must mirror each other: what one calls remote is the other's local address.
  EXPECT_EQ((*client)->RemoteAddr(), server.Dest());
  EXPECT_EQ(peer->RemoteAddr(), (*client)->LocalAddr());
  // Both ends send small writes at once.
  EXPECT_EQ(GetInt(FdOf(*client), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(GetInt(FdOf(peer), IPPROTO_TCP, TCP_NODELAY), 1);

  // 1 MiB in buffers one way, read back with ReadMultiBuffer; then a few bytes the other way.
  std::string sent(1 << 20, '\0');
  // The second term shifts the pattern every 4096 bytes, so lost or swapped blocks show. Without
  // it i * 7 repeats every 256 bytes: bytes 0 and 4096 would both be 0, but with it byte 4096 is
  // 1.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  // Writing needs its own thread, because the socket buffers may not hold the whole 1 MiB: the
  // write may only finish while the peer is reading below.
  std::thread writer([&] {
    RunOnPool<Error>([&]() -> Awaitable<Error> {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, sent);
      Error err = co_await (*client)->WriteMultiBuffer(std::move(mb));
      EXPECT_FALSE(err) << err.String();
      co_return co_await buf::WriteAllBytes(**client, Bytes("pong"));
    });
  });
  std::string got = RunOnPool<std::string>([&]() -> Awaitable<std::string> {
    std::string out;
    // TCP keeps no message boundaries, so the loop counts bytes: 1,048,576 plus the 4 of "pong".
    // An error ends it early and the comparison below then fails.
    while (out.size() < sent.size() + 4) {
      auto mb = co_await peer->ReadMultiBuffer();
      if (!mb) break;
      for (const buf::Buffer& b : *mb) EXPECT_LE(b.Len(), buf::kSize);
      out += mb->String();
    }
    co_return out;
  });
  // Joined before Close below, so that closing cannot cut the write short.
  writer.join();
  // Compared with EXPECT_TRUE so that a mismatch does not print two strings of a megabyte.
  EXPECT_TRUE(got == sent + "pong") << "received " << got.size() << " bytes";

  // The end of the stream reaches the byte reader and the buffer reader alike.
  (*client)->Close();
  auto end = RunOnPool<Result<buf::MultiBuffer>>([&] { return peer->ReadMultiBuffer(); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(buf::IsEndOfStream(end.error())) << end.error().String();
  auto r = RunOnPool<buf::IoResult>([&]() -> Awaitable<buf::IoResult> {
    uint8_t b[4];
    co_return co_await peer->Read(b);
  });
  EXPECT_TRUE(buf::IsEndOfStream(r.err));
  peer->Close();
}

TEST(SystemConnectionTest, CloseWriteEndsOneDirectionOnly) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client) << client.error().String();
  ASSERT_NE(peer, nullptr);
  RunOnPool<int>([&]() -> Awaitable<int> {
    // An Error converts to true when something failed, so EXPECT_FALSE on one means success.
    EXPECT_FALSE((*client)->CloseWrite());
    // The peer reads the end of the stream, and can still send.
    auto end = co_await peer->ReadMultiBuffer();
    EXPECT_TRUE(!end && buf::IsEndOfStream(end.error()));
    EXPECT_FALSE(co_await buf::WriteAllBytes(*peer, Bytes("still here")));
    auto got = co_await (*client)->ReadMultiBuffer();
    EXPECT_TRUE(got && got->String() == "still here");
    (*client)->Close();
    // After a full Close, ending the write side is reported as an error and not silently accepted.
    EXPECT_EQ((*client)->CloseWrite(), ClosedError());
    co_return 0;
  });
  peer->Close();
}

TEST(SystemConnectionTest, CloseIsIdempotentAndNeverClosesAReusedDescriptor) {
  TestServer server;
  RunOnPool<int>([&]() -> Awaitable<int> {
    // Dialled inside the coroutine and not through DialNow, so that the Close below runs on the
    // connection's own executor.
    auto c = co_await DialSystem(session::Context(), server.Dest(), nullptr);
    // The ASSERT macros use a plain return, which a coroutine does not allow. Hence an EXPECT
    // followed by an explicit co_return.
    EXPECT_TRUE(c);
    if (!c) co_return 0;
    int fd = FdOf(*c);
    // The server takes its end first, so that no descriptor is made behind the test's back.
    ConnectionPtr peer = server.accepted.Next();
    EXPECT_NE(peer, nullptr);
    // Called on the connection's own executor, Close takes effect at once.
    EXPECT_FALSE((*c)->Close());
    // fcntl fails on a number that is not open, which shows that the descriptor is already gone
    // when Close returns.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    int reused = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(reused, fd);  // the lowest free number comes back at once
    // The number now belongs to the test's own socket. A second Close that still used the old
    // number would close that socket, and the fcntl below would then return -1.
    EXPECT_FALSE((*c)->Close());
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "a second Close closed someone else's descriptor";
    close(reused);
    uint8_t b[1];
    buf::IoResult r = co_await (*c)->Read(b);
    EXPECT_EQ(r.err, ClosedError());
    auto w = co_await (*c)->WriteMultiBuffer(buf::testing::MakeMulti({"x"}));
    EXPECT_EQ(w, ClosedError());
    // A closed connection gives out no descriptor, so callers cannot act on a number that may
    // already belong to another socket.
    EXPECT_FALSE((*dynamic_cast<SyscallConn*>(c->get())).SyscallFd());
    co_return 0;
  });
}

TEST(SystemConnectionTest, CloseFromAnotherThreadEndsAPendingRead) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client);
  ASSERT_NE(peer, nullptr);
  std::promise<Result<buf::MultiBuffer>> done;
  // The lambda holds its own reference to the peer, so the connection outlives the read. The
  // promise carries the result to the test thread, where a bounded wait turns a hang into a
  // failure.
  asio::co_spawn(
      peer->GetExecutor(),
      [peer, &done]() -> Awaitable<void> { done.set_value(co_await peer->ReadMultiBuffer()); },
      asio::detached);
  // May run before the read has started or while it is pending. Both orders must give the closed
  // error.
  peer->Close();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClosedError());
}

TEST(SystemConnectionTest, PolledReadsSeeWhatReadsSee) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client);
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(peer->Poller(), nullptr);
  RunOnPool<int>([&]() -> Awaitable<int> {
    // A try has three outcomes: an empty optional when nothing has arrived, a value holding data,
    // or a value holding an error. The checks below therefore test the optional, then the result,
    // then the text.
    buf::PollReader& poll = *peer->Poller();
    // Nothing there: a try gives nothing, and the next one does not even read before a wait.
    EXPECT_FALSE(poll.TryReadMultiBuffer().has_value());
    EXPECT_FALSE(poll.TryReadMultiBuffer().has_value());
    co_await buf::WriteAllBytes(**client, Bytes("hello"));
    // An empty error means that the socket became readable; the data still has to be fetched with
    // a try.
    EXPECT_FALSE(co_await poll.WaitReadable());
    auto got = poll.TryReadMultiBuffer();
    EXPECT_TRUE(got && *got && (*got)->String() == "hello");
    // A read deadline cuts the wait short.
    peer->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    EXPECT_FALSE(poll.TryReadMultiBuffer().has_value());
    EXPECT_EQ(co_await poll.WaitReadable(), TimeoutError());
    // A default time point removes the deadline, so the next wait can only end through the stream.
    peer->SetReadDeadline(TimePoint{});
    // The end of the stream ends the wait: a read would only see it again.
    EXPECT_FALSE((*client)->CloseWrite());
    EXPECT_TRUE(buf::IsEndOfStream(co_await poll.WaitReadable()));
    co_return 0;
  });
  // Closing from another thread ends a pending wait (or the try before it) with the closed error.
  auto [client2, idle] = Connect(server);
  ASSERT_TRUE(client2);
  ASSERT_NE(idle, nullptr);
  std::promise<Error> done;
  // Alternates tries and waits as a real user of the poller would. The close can surface in either
  // step, and both paths set the promise once and leave the loop.
  asio::co_spawn(
      idle->GetExecutor(),
      [idle, &done]() -> Awaitable<void> {
        buf::PollReader& poll = *idle->Poller();
        for (;;) {
          // Nothing is sent on this connection, so a value should hold the close's error. Data is
          // turned into a different error, which makes the final comparison fail.
          if (auto now = poll.TryReadMultiBuffer()) {
            done.set_value(*now ? Error::Foreign("data on an idle connection") : now->error());
            co_return;
          }
          if (Error err = co_await poll.WaitReadable()) {
            done.set_value(err);
            co_return;
          }
        }
      },
      asio::detached);
  idle->Close();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), ClosedError());
}

TEST(SystemConnectionTest, CallbackWaitsAndWritesThatNeverWait) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client);
  ASSERT_NE(peer, nullptr);
  buf::PollReader& poll = *peer->Poller();
  const Executor ex = peer->GetExecutor();
  // Runs `f` on the connection's executor, as the socket's users must, and waits for it.
  auto on_conn = [&](const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(ex, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  // Turns the callback into a future. A promise takes one value, so a second OnReadable on the
  // same object would throw.
  struct Callback final : buf::ReadableCallback {
    std::promise<Error> called;
    void OnReadable(Error err) override { called.set_value(std::move(err)); }
  };
  // Starts a callback wait after a try that found nothing; `then` runs while it is pending.
  auto wait = [&](const std::function<void()>& then) -> Error {
    Callback cb;
    std::future<Error> called = cb.called.get_future();
    on_conn([&] {
      EXPECT_FALSE(poll.TryReadMultiBuffer().has_value());
      poll.AsyncWaitReadable(ex, cb);
    });
    then();
    EXPECT_EQ(called.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return called.get();
  };

  // The write happens while the wait is pending, so the callback fires with an empty error. The
  // data stays in the socket for the try that follows.
  EXPECT_FALSE(wait([&] {
    EXPECT_FALSE(RunOnPool<Error>([&]() -> Awaitable<Error> {
      co_return co_await buf::WriteAllBytes(**client, Bytes("hello"));
    }));
  }));
  on_conn([&] {
    auto got = poll.TryReadMultiBuffer();
    EXPECT_TRUE(got && *got && (*got)->String() == "hello");
  });

  // Immediate writes take what the socket takes; the rest is left for WriteMultiBuffer.
  int64_t sent = 0;
  buf::MultiBuffer rest;
  // The client reads nothing yet, so the socket fills and some write stops short. The bound of
  // 4096 rounds of 256 KiB, 1 GiB in total, only keeps the loop finite.
  on_conn([&] {
    for (int round = 0; round < 4096; ++round) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, std::string(256 * 1024, 'x'));
      // Taken before the write, which removes from `mb` whatever the socket accepts.
      int64_t before = mb.Len();
      // A value means that the write is finished, with its error if it had one. An empty optional
      // means that the socket took only part, perhaps nothing, and the remainder is still in `mb`.
      std::optional<Error> wrote = peer->TryWriteMultiBuffer(mb);
      if (!wrote) {
        // Counts the whole chunk, including the part not yet written, because that part follows
        // through WriteMultiBuffer. `sent` is thus the full number of bytes the client must
        // receive.
        sent += before;
        rest = std::move(mb);
        return;
      }
      EXPECT_FALSE(*wrote);
      EXPECT_TRUE(mb.IsEmpty());
      sent += before;
    }
  });
  ASSERT_FALSE(rest.IsEmpty()) << "the socket never filled up";
  std::promise<Error> rest_written;
  // Runs alongside the reading below: the socket is full, so this write cannot finish until the
  // client drains it.
  asio::co_spawn(
      ex,
      [&]() -> Awaitable<void> {
        rest_written.set_value(co_await peer->WriteMultiBuffer(std::move(rest)));
      },
      asio::detached);
  int64_t received = RunOnPool<int64_t>([&]() -> Awaitable<int64_t> {
    int64_t n = 0;
    // Stops on the byte count, as the stream stays open and a further read would wait for data
    // that never comes.
    while (n < sent) {
      Result<buf::MultiBuffer> mb = co_await (*client)->ReadMultiBuffer();
      if (!mb) break;
      n += mb->Len();
      buf::ReleaseMulti(*mb);
    }
    co_return n;
  });
  EXPECT_EQ(received, sent);
  // Waiting here also keeps `rest` and the promise alive until the coroutine, which refers to
  // both, has set its result.
  EXPECT_FALSE(rest_written.get_future().get());

  // The end of the stream ends a wait; so does a close from another thread.
  EXPECT_TRUE(buf::IsEndOfStream(wait([&] { EXPECT_FALSE((*client)->CloseWrite()); })));
  auto [client2, idle] = Connect(server);
  ASSERT_TRUE(client2);
  ASSERT_NE(idle, nullptr);
  Callback cb;
  std::future<Error> called = cb.called.get_future();
  asio::post(idle->GetExecutor(), [&] {
    // The close may come first: the try then gives its error.
    if (auto now = idle->Poller()->TryReadMultiBuffer()) {
      cb.called.set_value(*now ? Error::Foreign("data on an idle connection") : now->error());
      return;
    }
    idle->Poller()->AsyncWaitReadable(idle->GetExecutor(), cb);
  });
  // Races with the posted task. If the close wins, the task sets the promise itself and returns;
  // otherwise the pending wait ends through OnReadable. Either way the promise is set once.
  idle->Close();
  ASSERT_EQ(called.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(called.get(), ClosedError());
}

TEST(SystemConnectionTest, ReadDeadline) {
  TestServer server;
  auto [client, peer] = Connect(server);
  ASSERT_TRUE(client);
  ASSERT_NE(peer, nullptr);
  RunOnPool<int>([&]() -> Awaitable<int> {
    // Passed deadline: fails at once. A near one: fails when it passes, consuming nothing.
    peer->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    auto r = co_await peer->ReadMultiBuffer();
    EXPECT_EQ(r.error(), TimeoutError());
    // Uses SetDeadline, where the other steps use SetReadDeadline, to show that the general
    // deadline covers reads as well. The byte reader is tried here, the buffer reader above.
    peer->SetDeadline(Clock::now() + std::chrono::milliseconds(20));
    uint8_t b[8];
    buf::IoResult br = co_await peer->Read(b);
    EXPECT_EQ(br.err, TimeoutError());
    // Under a far deadline the read waits with its buffer: what arrives is read in full, a
    // buffer at a time, the rest at once by the next read.
    peer->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    // One hundred bytes more than a single buffer holds, so one buffer cannot carry it all.
    const std::string big(buf::kSize + 100, 'x');
    co_await buf::WriteAllBytes(**client, Bytes(big));
    std::string got;
    // The split between reads is not fixed, so the pieces are joined until the size matches.
    while (got.size() < big.size()) {
      r = co_await peer->ReadMultiBuffer();
      EXPECT_TRUE(r);
      if (!r) break;
      got += r->String();
    }
    EXPECT_EQ(got, big);
    // Cleared: the connection is still good.
    peer->SetReadDeadline(TimePoint{});
    co_await buf::WriteAllBytes(**client, Bytes("late"));
    r = co_await peer->ReadMultiBuffer();
    EXPECT_TRUE(r);
    if (r) EXPECT_EQ(r->String(), "late");
    co_return 0;
  });
}

// A listener that never accepts, with a backlog of one that the first connection fills: later
// connection attempts stay unanswered.
TEST(AcceptLoopTest, TakesARunOfWaitingConnectionsReadyForUse) {
  TestServer server;
  // More clients than the loop takes in a row, connected before the test looks at any.
  constexpr int kClients = 3 * AcceptLoop<asio::ip::tcp>::kAcceptsInARow;
  std::set<uint16_t> ports;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    // Raw blocking sockets: connect returns once the kernel has completed the handshake, whether
    // or not the loop has accepted the connection.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.Dest().port.Value());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    // Overwrites the server's address in `sa` with the client's own, whose port the kernel chose
    // during connect. That port identifies the client later.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ports.insert(ntohs(sa.sin_port));
    clients.push_back(fd);
  }
  for (int i = 0; i < kClients; ++i) {
    ConnectionPtr c = server.accepted.Next();
    ASSERT_NE(c, nullptr) << "connection " << i;
    // Each knows its own peer, sends at once and never blocks.
    EXPECT_EQ(ports.erase(c->RemoteAddr().port.Value()), 1u) << c->RemoteAddr().String();
    EXPECT_EQ(GetInt(FdOf(c), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_NE(fcntl(FdOf(c), F_GETFL) & O_NONBLOCK, 0);
  }
  for (int fd : clients) close(fd);
}

// Nothing calls accept on this socket, and `filler` is a member so that the connection holding the
// queue's one place lives as long as the object.
struct Blackhole {
  Blackhole() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // Linux admits one connection more than the backlog, so 0 leaves room for exactly one.
    EXPECT_EQ(listen(fd, 0), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Needs `port`, which is known only after getsockname above.
    filler = DialNow(Dest());
    // The dial may end before the listener has queued the connection; until it has, another
    // attempt could still take the one place.
    pollfd queued{.fd = fd, .events = POLLIN, .revents = 0};
    // A listening socket polls as readable once a connection waits in its queue. The wait lasts at
    // most 5 seconds, and a result of 1 means the place is taken.
    EXPECT_EQ(poll(&queued, 1, 5000), 1);
  }
  ~Blackhole() { close(fd); }
  net::Destination Dest() const { return net::TCPDestination(net::LocalHostIP(), net::Port(port)); }
  int fd;
  uint16_t port;
  Result<ConnectionPtr> filler;
};

TEST(SystemDialerTest, DialGivesUpOnTimeoutAndOnCancel) {
  Blackhole hole;
  ASSERT_TRUE(hole.filler);
  // A short limit of its own keeps this half of the test quick; the second half goes through
  // DialSystem.
  DefaultSystemDialer quick(std::chrono::milliseconds(100));
  auto timed = RunOnPool<Result<ConnectionPtr>>(
      [&] { return quick.Dial(session::Context(), net::Address(), hole.Dest(), nullptr); });
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().String(),
            "dial tcp 127.0.0.1:" + std::to_string(hole.port) + ": i/o timeout");

  // Cancelling the session ends a pending dial with the session's reason.
  session::Context ctx = session::Context().WithCancel();
  std::promise<Result<ConnectionPtr>> done;
  task::DefaultLoops().Start();
  asio::co_spawn(
      task::DefaultLoops().Next(),
      [&]() -> Awaitable<void> { done.set_value(co_await DialSystem(ctx, hole.Dest(), nullptr)); },
      asio::detached);
  Error why = errors::New("session over");
  // May come before the dial has started or while it is pending; the expected error is the same.
  ctx.Cancel(why);
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The error must be the reason passed to Cancel, which tells this ending apart from a timeout.
  EXPECT_EQ(r.error(), why);
}

TEST(SystemDialerTest, RefusedAndGatewaySource) {
  // A bound port that listens on nothing refuses connections.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  auto refused = DialNow(net::TCPDestination(net::LocalHostIP(), net::Port(ntohs(sa.sin_port))));
  // Closed only after the dial. Until then the port stays bound, so no other program can start
  // listening on it.
  close(probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), std::errc::connection_refused) << refused.error().String();

  TestServer live;
  struct Case {
    net::Address gateway;
    net::Address want_local;
  } cases[] = {
      {net::AnyIP(), net::LocalHostIP()},
      {net::ParseAddress("127.0.0.2"), net::ParseAddress("127.0.0.2")},
  };
  for (const Case& c : cases) {
    // The gateway is not an argument of the dial: it travels in the session context, inside the
    // outbound.
    auto ob = std::make_shared<session::Outbound>();
    ob->gateway = c.gateway;
    auto conn = DialNow(live.Dest(), nullptr, session::ContextWithOutbound(session::Context(), ob));
    ASSERT_TRUE(conn) << conn.error().String();
    EXPECT_EQ((*conn)->LocalAddr().address, c.want_local) << c.gateway.String();
    (*conn)->Close();
  }
}

TEST(SystemDialerTest, DialsADomainName) {
  TestServer server(net::AnyIP());
  auto conn = DialNow(net::TCPDestination(net::DomainAddress("localhost"), server.Dest().port));
  ASSERT_TRUE(conn) << conn.error().String();
  EXPECT_NE(server.accepted.Next(), nullptr);
}

TEST(SystemListenerTest, AnyAddressTakesBothFamilies) {
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  // Binding to ::1 is the probe: the family may exist while the loopback address does not. The
  // socket is closed before the skip, which returns from the test.
  bool have_v6 = v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)) == 0;
  if (v6 >= 0) close(v6);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback in this environment";
  TestServer server(net::AnyIP());
  for (const net::Address& ip : {net::LocalHostIP(), net::LocalHostIPv6()}) {
    auto conn = DialNow(server.Dest(ip));
    ASSERT_TRUE(conn) << ip.String() << ": " << conn.error().String();
    ConnectionPtr peer = server.accepted.Next();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->RemoteAddr().address, ip);  // an IPv4 client shows as IPv4
  }
}

// Sets just the four fields that the option tests vary; the others keep their defaults.
SocketConfig Sockopt(int32_t mark, SocketConfig::TCPFastOpenState tfo,
                     SocketConfig::TProxyMode tproxy, bool orig_dest = false) {
  SocketConfig c;
  c.set_mark(mark);
  c.set_tfo(tfo);
  c.set_tproxy(tproxy);
  c.set_receive_original_dest_address(orig_dest);
  return c;
}

TEST(SocketOptionsTest, OutboundOptionsReadBack) {
  if (geteuid() != 0) GTEST_SKIP() << "setting SO_MARK and IP_TRANSPARENT needs root";
  TestServer server;
  asio::io_context io;
  // Bound only to give the UDP dial a real destination port. It must be declared after `io`, which
  // it refers to.
  asio::ip::udp::socket udp_peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  net::Destination udp_dest =
      net::UDPDestination(net::LocalHostIP(), net::Port(udp_peer.local_endpoint().port()));
  // The numbers are the values expected back from the kernel; -1 marks an option that is not
  // checked.
  struct Case {
    const char* name;
    SocketConfig config;
    bool tcp;
    int mark, fastopen_connect, transparent;
  } cases[] = {
      {"nothing set", Sockopt(0, SocketConfig::AsIs, SocketConfig::Off), true, 0, 0, 0},
      {"all on", Sockopt(7, SocketConfig::Enable, SocketConfig::TProxy), true, 7, 1, 1},
      {"redirect is transparent too", Sockopt(0, SocketConfig::Disable, SocketConfig::Redirect),
       true, 0, 0, 1},
      {"udp ignores fast open", Sockopt(9, SocketConfig::Enable, SocketConfig::Off), false, 9, -1,
       0},
  };
  // In "all on", mark 7 reads back as 7 and both switches as 1. In the redirect case fast open
  // stays 0 while IP_TRANSPARENT is still 1.
  for (const Case& c : cases) {
    auto conn =
        DialNow(c.tcp ? server.Dest() : udp_dest, std::make_shared<const SocketConfig>(c.config));
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().String();
    int fd = FdOf(*conn);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_MARK), c.mark) << c.name;
    // A UDP socket has no TCP options, so asking would fail inside GetInt.
    if (c.tcp)
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), c.fastopen_connect) << c.name;
    EXPECT_EQ(GetInt(fd, IPPROTO_IP, IP_TRANSPARENT), c.transparent) << c.name;
    (*conn)->Close();
  }
}

TEST(SocketOptionsTest, InboundOptionsReadBack) {
  if (geteuid() != 0) GTEST_SKIP() << "setting IP_TRANSPARENT needs root";
  struct Case {
    const char* name;
    SocketConfig config;
    bool tcp;
    int fastopen, transparent, origdst;
  } cases[] = {
      {"tcp fast open", Sockopt(5, SocketConfig::Enable, SocketConfig::Off, true), true, 1, 0, 0},
      {"tcp tproxy", Sockopt(0, SocketConfig::Disable, SocketConfig::TProxy), true, 0, 1, 0},
      {"udp original destination", Sockopt(0, SocketConfig::Enable, SocketConfig::Off, true), false,
       -1, 0, 1},
  };
  for (const Case& c : cases) {
    int fd;
    // These hold the socket past the branch that opened it. Left in the local result, it would be
    // closed at the end of the branch and `fd` would no longer be valid for the checks.
    std::optional<asio::ip::tcp::acceptor> a;
    std::optional<asio::ip::udp::socket> u;
    if (c.tcp) {
      auto r = ListenSystem(session::Context(), net::LocalHostIP(), net::Port(0), &c.config);
      ASSERT_TRUE(r) << c.name;
      a.emplace(std::move(*r));
      fd = a->native_handle();
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN), c.fastopen) << c.name;
    } else {
      auto r = ListenSystemPacket(session::Context(), net::LocalHostIP(), net::Port(0), &c.config);
      ASSERT_TRUE(r) << c.name;
      u.emplace(std::move(*r));
      fd = u->native_handle();
    }
    // The first case configures mark 5 and must still read 0 here. It also asks for the original
    // destination, which shows up only on the UDP socket.
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_MARK), 0) << c.name << ": never on listeners";
    EXPECT_EQ(GetInt(fd, IPPROTO_IP, IP_TRANSPARENT), c.transparent) << c.name;
    EXPECT_EQ(GetInt(fd, IPPROTO_IP, IP_RECVORIGDSTADDR), c.origdst) << c.name;
  }
}

TEST(SocketOptionsTest, UDPSourceBinding) {
  asio::io_context io;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  net::Destination dest =
      net::UDPDestination(net::LocalHostIP(), net::Port(peer.local_endpoint().port()));
  // A free port to bind to.
  uint16_t free_port;
  {
    // The kernel picks the port, and the end of the block closes the probe so that the dial can
    // bind the same number.
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    free_port = probe.local_endpoint().port();
  }
  // Starts before both dials, so the single matching line found later also shows that the good
  // address logged no such failure.
  ScopedCapture capture;
  auto good = std::make_shared<SocketConfig>();
  // The explicit length is needed because the address contains zero bytes: built from a plain C
  // string it would end after the first byte.
  good->set_bind_address(std::string("\x7f\x00\x00\x01", 4));
  good->set_bind_port(free_port);
  auto conn = DialNow(dest, good);
  ASSERT_TRUE(conn) << conn.error().String();
  EXPECT_EQ((*conn)->LocalAddr(), net::UDPDestination(net::LocalHostIP(), net::Port(free_port)));
  EXPECT_EQ(GetInt(FdOf(*conn), SOL_SOCKET, SO_REUSEADDR), 1);
  // Datagram semantics: one write, one datagram.
  RunOnPool<int>([&]() -> Awaitable<int> {
    co_await (*conn)->Write(Bytes("one"));
    co_return 0;
  });
  char got[16];
  asio::ip::udp::endpoint from;
  size_t n = peer.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::string(got, n), "one");
  EXPECT_EQ(from.port(), free_port);

  // Keeps the port but gives six address bytes, which is neither an IPv4 nor an IPv6 length. The
  // dial must go on unbound, so a local port other than `free_port` shows that the whole binding
  // was skipped.
  auto bad = std::make_shared<SocketConfig>(*good);
  bad->set_bind_address(std::string("\x7f\x00\x00\x01\x00\x00", 6));
  auto unbound = DialNow(dest, bad);
  ASSERT_TRUE(unbound);
  EXPECT_NE((*unbound)->LocalAddr().port, net::Port(free_port));
  auto lines = capture.log->Matching("failed to bind source address to");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[Info] norrix/core/transport/internet: failed to bind source address to "
            "[127 0 0 1 0 0] > norrix/core/transport/internet: unexpected length of ip");
}

// Takes capabilities out of the calling thread's effective set for the scope.
class WithoutCapabilities {
 public:
  // Linux keeps capabilities per thread, and pid 0 names the calling one. Threads already running
  // keep theirs, so the code under test must run on this thread, and the object must be destroyed
  // on it too.
  explicit WithoutCapabilities(std::initializer_list<int> caps) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct reduced[2];
    std::copy(std::begin(saved_), std::end(saved_), reduced);
    // The 64 capability bits are split over two 32-bit words. Number 12 is bit 12 of word 0;
    // number 38 would be bit 6 of word 1.
    for (int c : caps) reduced[c / 32].effective &= ~(1u << (c % 32));
    ok_ = ok_ && syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Only the effective set was lowered. The permitted set still holds the capabilities, which is
  // why the kernel lets the thread raise them again.
  ~WithoutCapabilities() { syscall(SYS_capset, &header_, saved_); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  // True only when both the read and the change succeeded; callers check it before relying on the
  // reduced set.
  bool ok_ = false;
};

TEST(SocketOptionsTest, RefusedMarkIsLoggedOnceAndTheDialGoesOn) {
  TestServer server;
  ScopedCapture capture;
  auto sockopt =
      std::make_shared<const SocketConfig>(Sockopt(5, SocketConfig::Enable, SocketConfig::TProxy));
  asio::io_context io;  // outlives the connection made on it
  // Starts as an error, so the test fails if the coroutine never assigns a result.
  Result<ConnectionPtr> conn = std::unexpected(Error());
  {
    // The scope restores the capabilities before the results are checked.
    WithoutCapabilities drop({CAP_NET_ADMIN, CAP_NET_RAW});
    if (!drop.ok()) GTEST_SKIP() << "cannot change this thread's capabilities";
    // A private loop on this thread, so that the socket is made without the capabilities.
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          conn = co_await DialSystem(session::ContextWithID(session::Context(), 77), server.Dest(),
                                     sockopt);
        },
        asio::detached);
    // Returns when the coroutine has finished, so `conn` is set and the socket options were tried
    // while the capabilities were still missing.
    io.run();
  }
  ASSERT_TRUE(conn) << conn.error().String();
  int fd = FdOf(*conn);
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_MARK), 0);
  // Fast open needs no privilege, so a 0 here means that it was not tried after the mark failed,
  // not that the kernel refused it.
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 0) << "tried after the failure";
  EXPECT_EQ(GetInt(fd, IPPROTO_IP, IP_TRANSPARENT), 0) << "tried after the failure";
  auto lines = capture.log->Matching("failed to apply socket options");
  ASSERT_EQ(lines.size(), 1u);
  // A match at position 0 makes this a prefix test. The system's own error text follows and is
  // left out. The 77 is the session ID given to the dial.
  EXPECT_EQ(lines[0].text.rfind(
                "[Info] [77] norrix/core/transport/internet: failed to apply socket options > "
                "norrix/core/transport/internet: failed to set SO_MARK > ",
                0),
            0u)
      << lines[0].text;
  EXPECT_NE(server.accepted.Next(), nullptr);
}

}  // namespace
}  // namespace norrix::transport::internet
