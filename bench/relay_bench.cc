// One relayed TCP connection: client -> [relay] -> sink over loopback. The relay is either the
// system's data path (socket reader -> Copy -> pipe -> Copy -> socket writer, as a proxied session
// moves data) or a plain read/write loop on the same sockets, measured in the same run.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/socket.h"
#include "core/common/buf/writers.h"
#include "core/features/policy/policy.h"
#include "core/proxy/relay.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/splice.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/pipe/pipe.h"

namespace norrix {
namespace {

using asio::ip::tcp;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 64 << 10;

struct Sockets {
  explicit Sockets(asio::io_context& ctx) : client(ctx), relay_in(ctx), relay_out(ctx), sink(ctx) {
    tcp::acceptor a1(ctx, {asio::ip::address_v4::loopback(), 0});
    client.connect(a1.local_endpoint());
    relay_in = a1.accept();
    tcp::acceptor a2(ctx, {asio::ip::address_v4::loopback(), 0});
    relay_out.connect(a2.local_endpoint());
    sink = a2.accept();
  }
  tcp::socket client, relay_in, relay_out, sink;
};

Awaitable<void> Send(tcp::socket& s) {
  std::string chunk(kChunk, 'x');
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    co_await asio::async_write(s, asio::buffer(chunk), kUseTuple);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

Awaitable<void> Drain(tcp::socket& s, size_t& got) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    got += n;
    if (ec) break;
  }
}

void BM_RelayPlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    Sockets s(ctx);
    size_t got = 0;
    asio::co_spawn(ctx, Send(s.client), asio::detached);
    asio::co_spawn(ctx, Drain(s.sink, got), asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          std::string buf(kChunk, '\0');
          for (;;) {
            auto [ec, n] = co_await s.relay_in.async_read_some(asio::buffer(buf), kUseTuple);
            if (n > 0)
              co_await asio::async_write(s.relay_out, asio::buffer(buf.data(), n), kUseTuple);
            if (ec) break;
          }
          s.relay_out.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    ctx.run();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayCopyThroughPipe(benchmark::State& state) {
  const bool readv = state.range(0) != 0;
  for (auto _ : state) {
    asio::io_context ctx;
    Sockets s(ctx);
    size_t got = 0;
    auto in = std::make_shared<buf::TcpStream>(std::move(s.relay_in));
    auto out = std::make_shared<buf::TcpStream>(std::move(s.relay_out));
    auto reader = buf::NewReader(in, readv);
    auto writer = buf::NewWriter(out);
    auto [pipe_r, pipe_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 << 10)});
    asio::co_spawn(ctx, Send(s.client), asio::detached);
    asio::co_spawn(ctx, Drain(s.sink, got), asio::detached);
    asio::co_spawn(
        ctx,
        [&, pipe_w = pipe_w]() -> Awaitable<void> {
          co_await buf::Copy(*reader, *pipe_w);
          pipe_w->Close();
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&, pipe_r = pipe_r]() -> Awaitable<void> {
          co_await buf::Copy(*pipe_r, *writer);
          out->Close();
        },
        asio::detached);
    ctx.run();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayCopyThroughPipe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The relay of a plain session between two sockets, as a fused relay runs it: each direction's
// clean end half-closes its destination, the relay's end closes both. Its loop runs on a thread of
// its own, the clients on the benchmark's thread, the targets on a third. Modes: 0 = copy pump,
// 1 = splice.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `conns` relayed connections: the clients' ends on `peers`, the targets' on `targets_io`, the
// relay's on `relay_io`.
struct RelayedConns {
  std::vector<tcp::socket> clients, targets;
  std::vector<std::shared_ptr<proxy::testing::SocketRelay>> relays;
  session::Context ctx = session::Context().WithCancel();

  RelayedConns(asio::io_context& peers, asio::io_context& targets_io, asio::io_context& relay_io,
               int conns, bool splice) {
    for (int i = 0; i < conns; ++i) {
      tcp::acceptor a1(peers, {asio::ip::address_v4::loopback(), 0});
      tcp::socket c(peers);
      c.connect(a1.local_endpoint());
      tcp::socket r1(relay_io);
      a1.accept(r1);
      tcp::acceptor a2(peers, {asio::ip::address_v4::loopback(), 0});
      tcp::socket r2(relay_io);
      r2.connect(a2.local_endpoint());
      tcp::socket t(targets_io);
      a2.accept(t);
      clients.push_back(std::move(c));
      targets.push_back(std::move(t));
      auto in = transport::internet::TCPConnection::New(std::move(r1));
      auto out = transport::internet::TCPConnection::New(std::move(r2));
      relays.push_back(proxy::testing::NewSocketRelay(
          ctx, relay_io.get_executor(), features::policy::SessionDefault(), in, out, splice));
    }
  }
  // Starts every relay on its loop (which runs later).
  void Start() {
    for (auto& r : relays) {
      asio::post(r->executor(), [r] { asio::co_spawn(r->executor(), r->Run(), asio::detached); });
    }
  }
};

// Runs `relay_io` on a thread of its own until `done`, and returns that thread's CPU seconds.
struct RelayThread {
  asio::io_context& io;
  std::atomic<double> cpu{0};
  std::thread thread;
  explicit RelayThread(asio::io_context& relay_io)
      : io(relay_io), thread([this] {
          auto guard = asio::make_work_guard(io);
          const double start = ThreadCpuSeconds();
          io.run();
          cpu = ThreadCpuSeconds() - start;
        }) {}
  double Stop() {
    io.stop();
    thread.join();
    return cpu;
  }
};

// Bulk: each client sends kTotal / conns bytes up; the relay's CPU per GB is reported.
// The peers of the bulk runs copy nothing, so that the relay is what limits: the clients send
// from a memory file (sendfile), the targets discard what arrives (MSG_TRUNC). Each runs its
// sockets without blocking, waiting in poll.
void SendFromFile(std::vector<tcp::socket>& socks, int file, size_t each) {
  std::vector<off_t> off(socks.size(), 0);
  std::vector<pollfd> waits;
  for (;;) {
    waits.clear();
    for (size_t i = 0; i < socks.size(); ++i) {
      const int fd = socks[i].native_handle();
      while (static_cast<size_t>(off[i]) < each) {
        ssize_t n = ::sendfile(fd, file, &off[i], each - static_cast<size_t>(off[i]));
        if (n <= 0) break;
      }
      if (static_cast<size_t>(off[i]) < each) {
        waits.push_back({fd, POLLOUT, 0});
      } else if (off[i] >= 0) {
        ::shutdown(fd, SHUT_WR);
        off[i] = static_cast<off_t>(each) + 1;  // ended
      }
    }
    if (waits.empty()) return;
    ::poll(waits.data(), waits.size(), 1000);
  }
}

size_t Discard(std::vector<tcp::socket>& socks) {
  size_t got = 0;
  std::vector<bool> ended(socks.size(), false);
  std::vector<pollfd> waits;
  static char sink[1];
  for (;;) {
    waits.clear();
    for (size_t i = 0; i < socks.size(); ++i) {
      if (ended[i]) continue;
      const int fd = socks[i].native_handle();
      for (;;) {
        ssize_t n = ::recv(fd, sink, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
          got += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) waits.push_back({fd, POLLIN, 0});
        if (n == 0 || (n < 0 && errno != EAGAIN)) ended[i] = true;
        break;
      }
    }
    if (waits.empty()) return got;
    ::poll(waits.data(), waits.size(), 1000);
  }
}

// Whether a spliced run must be skipped (splice switched off for this process).
bool SpliceOff(benchmark::State& state, bool splice) {
  if (!splice || transport::internet::SpliceEnabled()) return false;
  state.SkipWithError("splice switched off");
  return true;
}

void BM_RelaySockets(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  const int conns = static_cast<int>(state.range(1));
  if (SpliceOff(state, splice)) return;
  constexpr size_t kBulk = 1u << 30;
  const size_t each = kBulk / static_cast<size_t>(conns);
  const int file = ::memfd_create("bulk", MFD_CLOEXEC);
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(each)) != 0) {
    state.SkipWithError("no memory file");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context peers;
    asio::io_context relay_io(1);
    RelayedConns rc(peers, peers, relay_io, conns, splice);
    rc.Start();
    RelayThread rt(relay_io);
    size_t got = 0;
    std::thread sinks([&] { got = Discard(rc.targets); });
    SendFromFile(rc.clients, file, each);
    sinks.join();
    cpu += rt.Stop();
    if (got != each * static_cast<size_t>(conns)) state.SkipWithError("short relay");
  }
  ::close(file);
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBulk);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["relay_cpu_s_per_GB"] = cpu / (bytes / 1e9);
}
BENCHMARK(BM_RelaySockets)
    ->ArgsProduct({{0, 1}, {1, 16}})
    ->ArgNames({"splice", "conns"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Small messages: each client sends `size` bytes, its target echoes them back, 2000 rounds per
// connection: the relay's cost per message both ways.
void BM_RelaySocketsEcho(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  const int conns = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  constexpr int kRounds = 2000;
  if (SpliceOff(state, splice)) return;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context peers;
    asio::io_context relay_io(1);
    asio::io_context targets_io;
    RelayedConns rc(peers, targets_io, relay_io, conns, splice);
    rc.Start();
    RelayThread rt(relay_io);
    int done = 0;
    for (int i = 0; i < conns; ++i) {
      asio::co_spawn(
          peers,
          [&, i]() -> Awaitable<void> {
            std::string msg(size, 'm');
            std::string back(size, '\0');
            for (int k = 0; k < kRounds; ++k) {
              co_await asio::async_write(rc.clients[i], asio::buffer(msg), kUseTuple);
              co_await asio::async_read(rc.clients[i], asio::buffer(back), kUseTuple);
            }
            ++done;
            rc.clients[i].shutdown(tcp::socket::shutdown_send);
          },
          asio::detached);
      asio::co_spawn(
          targets_io,
          [&, i]() -> Awaitable<void> {
            std::string buf(size, '\0');
            for (;;) {
              auto [ec, n] = co_await asio::async_read(rc.targets[i], asio::buffer(buf), kUseTuple);
              if (ec) break;
              co_await asio::async_write(rc.targets[i], asio::buffer(buf.data(), n), kUseTuple);
            }
            rc.targets[i].shutdown(tcp::socket::shutdown_send);
          },
          asio::detached);
    }
    std::thread echoes([&] { targets_io.run(); });
    peers.run();
    echoes.join();
    cpu += rt.Stop();
    if (done != conns) state.SkipWithError("short relay");
  }
  const double msgs = static_cast<double>(state.iterations()) * conns * kRounds;
  state.counters["msgs_per_s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
  state.counters["relay_cpu_us_per_round"] = cpu / msgs * 1e6;
}
BENCHMARK(BM_RelaySocketsEcho)
    ->ArgsProduct({{0, 1}, {1, 16}, {64, 16384}})
    ->ArgNames({"splice", "conns", "size"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Idle: what a relayed pair holds once data went both ways and it waits again (descriptors
// beyond its four sockets; heap of a spliced direction's pump).
void BM_RelaySocketsIdle(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  constexpr int kConns = 200;
  double extra_fds = 0;
  for (auto _ : state) {
    transport::internet::DropPooledPipes();
    asio::io_context peers;
    asio::io_context relay_io(1);
    RelayedConns rc(peers, peers, relay_io, kConns, splice);
    auto count_fds = [] {
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
      }
      return n;
    };
    const size_t before = count_fds();
    rc.Start();
    RelayThread rt(relay_io);
    // One byte each way on every connection, then idle.
    char c = 'i';
    for (int i = 0; i < kConns; ++i) {
      asio::write(rc.clients[i], asio::buffer(&c, 1));
      asio::read(rc.targets[i], asio::buffer(&c, 1));
      asio::write(rc.targets[i], asio::buffer(&c, 1));
      asio::read(rc.clients[i], asio::buffer(&c, 1));
    }
    extra_fds += static_cast<double>(count_fds()) - static_cast<double>(before);
    rc.ctx.Cancel();
    for (int i = 0; i < kConns; ++i) {
      boost::system::error_code ended;
      asio::read(rc.clients[i], asio::buffer(&c, 1), ended);
    }
    rt.Stop();
  }
  state.counters["extra_fds_per_idle_pair"] =
      extra_fds / static_cast<double>(state.iterations()) / kConns;
}
BENCHMARK(BM_RelaySocketsIdle)->Arg(0)->Arg(1)->ArgName("splice")->Iterations(3);

}  // namespace
}  // namespace norrix
