// Plain TCP echo through the transport layer: one connection dialled with Dial and accepted by the
// "tcp" listener, the server echoing every MultiBuffer it reads. Each iteration sends 1 MiB and
// reads it back; bytes_per_second counts the payload once.

#include <benchmark/benchmark.h>

#include <future>
#include <mutex>

#include "core/common/buf/multi_buffer.h"
#include "core/common/session/context.h"
#include "core/common/task/loops.h"
#include "core/main/distro/all/all.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet {
namespace {

constexpr int32_t kChunk = 1 << 20;

// One echo server and one client connection for the whole run.
struct EchoPair {
  EchoPair() {
    distro::RegisterAll();
    task::DefaultLoops().Start();
    settings = *ToMemoryStreamConfig(nullptr);
    std::promise<ConnectionPtr> accepted;
    auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0), settings,
                       [&accepted](ConnectionPtr c) { accepted.set_value(std::move(c)); });
    listener = *l;
    std::promise<ConnectionPtr> dialed;
    net::Destination dest = net::TCPDestination(net::LocalHostIP(), listener->Addr().port);
    asio::co_spawn(
        task::DefaultLoops().Next(),
        [&]() -> Awaitable<void> {
          auto c = co_await Dial(session::Context(), dest, settings);
          dialed.set_value(*c);
        },
        asio::detached);
    client = dialed.get_future().get();
    server = accepted.get_future().get();
    asio::co_spawn(
        server->GetExecutor(),
        [s = server]() -> Awaitable<void> {
          for (;;) {
            auto mb = co_await s->ReadMultiBuffer();
            if (!mb) co_return;
            Error err = co_await s->WriteMultiBuffer(std::move(*mb));
            if (err) co_return;
          }
        },
        asio::detached);
  }

  StreamSettings settings;
  ListenerPtr listener;
  ConnectionPtr client;
  ConnectionPtr server;
};

EchoPair& Pair() {
  static EchoPair* p = new EchoPair();
  return *p;
}

void BM_TCPEcho(benchmark::State& state) {
  EchoPair& pair = Pair();
  ConnectionPtr c = pair.client;
  std::vector<uint8_t> payload(kChunk, 0x5a);
  for (auto _ : state) {
    std::promise<void> wrote, read;
    asio::co_spawn(
        c->GetExecutor(),
        [&]() -> Awaitable<void> {
          buf::MultiBuffer mb;
          buf::MergeBytes(mb, payload);
          Error err = co_await c->WriteMultiBuffer(std::move(mb));
          if (err) state.SkipWithError(err.String().c_str());
          wrote.set_value();
        },
        asio::detached);
    asio::co_spawn(
        c->GetExecutor(),
        [&]() -> Awaitable<void> {
          int32_t got = 0;
          while (got < kChunk) {
            auto mb = co_await c->ReadMultiBuffer();
            if (!mb) {
              state.SkipWithError(mb.error().String().c_str());
              break;
            }
            got += mb->Len();
          }
          read.set_value();
        },
        asio::detached);
    wrote.get_future().wait();
    read.get_future().wait();
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_TCPEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norrix::transport::internet
