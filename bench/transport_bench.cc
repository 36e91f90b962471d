// Echo through the transport layer over each stream transport: connections dialled with Dial and
// accepted by the transport's listener, the server echoing every MultiBuffer it reads. Each
// iteration sends 1 MiB on every connection and reads it back; bytes_per_second counts the payload
// once. Transports: TCP, TCP+TLS, WebSocket ("ws"), WebSocket+TLS ("wss"), HTTP/2 (with TLS),
// QUIC (with TLS, datagrams sealed with AES-128-GCM); 1 or 16 connections (the HTTP/2 and QUIC
// ones all share one connection). cpu_s_per_GiB is the process's CPU time (user and system, both
// ends) per GiB of payload.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/common/protocol/tls/cert/cert.h"
#include "core/common/session/context.h"
#include "core/common/task/loops.h"
#include "core/main/distro/all/all.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/quic/quic.h"
#include "core/transport/internet/tcp/tcp.h"
#include "core/transport/internet/testing.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/websocket/websocket.h"

namespace norrix::transport::internet {
namespace {

namespace cert = ::norrix::protocol::tls::cert;

// Also the count at which Receive stops, so the payload sent must have exactly this length.
constexpr int32_t kChunk = 1 << 20;

// The values index kNames and travel as the first benchmark argument, so both lists must keep the
// same order. kKinds is the count, not a transport.
enum Kind { kTCP, kTLS, kWS, kWSS, kH2, kQuic, kKinds };
const char* const kNames[kKinds] = {"tcp", "tcp+tls", "ws", "wss", "h2", "quic"};

// Server and client stream settings of one transport.
std::pair<StreamSettings, StreamSettings> SettingsOf(Kind kind) {
  // Generated once and reused for each transport, so the key pair is made only on the first call.
  static const cert::PemPair pem = cert::ToPEM(cert::MustGenerate(
      nullptr, {cert::CommonName("bench.test"), cert::DNSNames({"bench.test"})}));
  tls::Config server_tls;
  auto* c = server_tls.add_certificate();
  c->set_certificate(pem.certificate);
  c->set_key(pem.private_key);
  tls::Config client_tls;
  client_tls.set_server_name("bench.test");
  // Only plain TCP and plain WebSocket run without TLS; for those `make` passes a null TLS config.
  const bool secure = kind == kTLS || kind == kWSS || kind == kH2 || kind == kQuic;
  auto make = [&](const tls::Config& t) {
    const tls::Config* sec = secure ? &t : nullptr;
    switch (kind) {
      case kWS:
      case kWSS:
        return testing::TestStreamSettings("websocket", websocket::Config(), sec);
      case kH2:
        return testing::TestStreamSettings("http", http::Config(), sec);
      // Both ends are built by this same branch, so their key and packet security agree, as they
      // must to read each other's datagrams.
      case kQuic: {
        quic::Config q;
        q.set_key("bench");
        q.mutable_security()->set_type(::norrix::core::common::protocol::AES128_GCM);
        return testing::TestStreamSettings("quic", q, sec);
      }
      default:
        return testing::TestStreamSettings("tcp", tcp::Config(), sec);
    }
  };
  return {make(server_tls), make(client_tls)};
}

// One echo server and `n` client connections of one transport for the whole run.
struct EchoSet {
  // Order matters: the transports are registered and the loops started before anything listens or
  // dials, because the constructor then blocks on work that those loops carry out.
  EchoSet(Kind kind, int n) {
    distro::RegisterAll();
    task::DefaultLoops().Start();
    auto [server_settings, client_settings] = SettingsOf(kind);
    // Port 0 lets the system choose a free port, which is read back from the listener for
    // dialling. The same call serves all six kinds, QUIC included; the settings select the
    // transport.
    auto l = ListenTCP(session::Context(), net::LocalHostIP(), net::Port(0), server_settings,
                       [](ConnectionPtr s) {
                         asio::co_spawn(
                             s->GetExecutor(),
                             [s]() -> Awaitable<void> {
                               for (;;) {
                                 // The next read waits until the echo is written, so a client that
                                 // does not read its data eventually stops the server from reading
                                 // as well.
                                 auto mb = co_await s->ReadMultiBuffer();
                                 if (!mb) co_return;
                                 Error err = co_await s->WriteMultiBuffer(std::move(*mb));
                                 if (err) co_return;
                               }
                             },
                             asio::detached);
                       });
    listener = *l;
    net::Destination dest = net::TCPDestination(net::LocalHostIP(), listener->Addr().port);
    for (int i = 0; i < n; ++i) {
      // Dials one at a time. The coroutine captures locals by reference, which works because this
      // thread waits for the result before they go out of scope. The constructor must therefore
      // not run on the loop that does the dialling.
      std::promise<ConnectionPtr> dialed;
      asio::co_spawn(
          task::DefaultLoops().Next(),
          [&]() -> Awaitable<void> {
            auto c = co_await Dial(session::Context(), dest, client_settings);
            // A failed dial is stored as null, so the set still has `n` entries; BM_Echo looks for
            // nulls before it measures.
            dialed.set_value(c ? *c : nullptr);
          },
          asio::detached);
      clients.push_back(dialed.get_future().get());
    }
  }

  ListenerPtr listener;
  std::vector<ConnectionPtr> clients;
};

// The benchmark library may call BM_Echo several times while it settles on an iteration count.
// Keeping the set per {kind, n} and never deleting it means that only the first call pays for
// handshakes.
EchoSet& Set(Kind kind, int n) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, EchoSet*> sets;
  std::lock_guard lock(mu);
  EchoSet*& s = sets[{kind, n}];
  if (s == nullptr) s = new EchoSet(kind, n);
  return *s;
}

// Covers all threads of the process, so only differences between two calls are meaningful. 2 s and
// 500,000 us count as 2.5.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// `c` is taken by value to keep the connection alive across suspension. `payload` is a reference
// and must outlive the coroutine, which BM_Echo ensures by waiting for the future.
Awaitable<Error> Send(ConnectionPtr c, const std::vector<uint8_t>& payload) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, payload);
  co_return co_await c->WriteMultiBuffer(std::move(mb));
}

// Reads arrive in pieces of varying size, so it counts bytes until a full chunk is back; it does
// not compare contents. The echo returns exactly what was sent, so nothing is left over for the
// next round.
Awaitable<Error> Receive(ConnectionPtr c) {
  int32_t got = 0;
  while (got < kChunk) {
    auto mb = co_await c->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    got += mb->Len();
  }
  co_return Error();
}

void BM_Echo(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  state.SetLabel(kNames[kind]);
  EchoSet& set = Set(kind, n);
  for (const ConnectionPtr& c : set.clients) {
    if (c == nullptr) {
      state.SkipWithError("dial failed");
      return;
    }
  }
  std::vector<uint8_t> payload(kChunk, 0x5a);
  // Taken after the set exists, which keeps dialling and handshakes out of the CPU figure.
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    std::vector<std::future<Error>> rounds;
    for (const ConnectionPtr& c : set.clients) {
      rounds.push_back(asio::co_spawn(
          c->GetExecutor(), [c, &payload] { return Send(c, payload); }, asio::use_future));
      // Sending and receiving must overlap. If the receive began only after the send had finished,
      // 1 MiB could fill the buffers both ways: the server would be stuck writing its echo and the
      // client stuck sending.
      rounds.push_back(
          asio::co_spawn(c->GetExecutor(), [c] { return Receive(c); }, asio::use_future));
    }
    // Waits for both futures of each connection, so rounds never overlap and the captured payload
    // stays valid.
    for (auto& r : rounds) {
      if (Error err = r.get()) state.SkipWithError(err.String().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunk * n);
  // With 16 connections, 64 iterations make 64 * 16 MiB = 1 GiB. The test for zero below avoids a
  // division when nothing ran.
  const double gib = static_cast<double>(state.iterations()) * kChunk * n / (1 << 30);
  if (gib > 0) state.counters["cpu_s_per_GiB"] = (CpuSeconds() - cpu_before) / gib;
}
BENCHMARK(BM_Echo)
    ->ArgsProduct({{kTCP, kTLS, kWS, kWSS, kH2, kQuic}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace norrix::transport::internet
