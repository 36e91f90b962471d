// TLS 1.3 with AES-128-GCM through the transport layer: one loopback connection, a client that
// sends a chunk and reads it back, a server that echoes with ReadMultiBuffer / WriteMultiBuffer.
// Payload bytes echoed per second. The same harness without TLS gives the floor that the socket
// connection itself sets.

#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/internet/tls/testing.h"

namespace norrix::transport::internet::tls {
namespace {

namespace cert = protocol::tls::cert;

struct Echo {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<Connection> client, server;

  explicit Echo(bool tls) {
    auto [a, b] = testing::SocketPair(io);
    client = a;
    server = b;
    if (tls) {
      static const cert::PemPair pem = cert::ToPEM(cert::MustGenerate(
          nullptr, {cert::CommonName("bench.test"), cert::DNSNames({"bench.test"})}));
      Config sc;
      auto* c = sc.add_certificate();
      c->set_certificate(pem.certificate);
      c->set_key(pem.private_key);
      Config cc;
      cc.set_allow_insecure(true);
      cc.set_server_name("bench.test");
      auto tc = Client(a, GetTLSConfig(cc));
      auto ts = Server(b, GetTLSConfig(sc));
      for (auto* conn : {tc.get(), ts.get()}) {
        SSL_set_ciphersuites(conn->native_handle(), "TLS_AES_128_GCM_SHA256");
      }
      client = tc;
      server = ts;
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(
        server->GetExecutor(),
        [s = server]() -> Awaitable<void> {
          for (;;) {
            auto mb = co_await s->ReadMultiBuffer();
            if (!mb) co_return;
            if (co_await s->WriteMultiBuffer(std::move(*mb))) co_return;
          }
        },
        asio::detached);
  }
  ~Echo() {
    client->Close();
    server->Close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Sends `size` bytes and reads them back. The client sends with WriteMultiBuffer (multibuffer:1,
// the merging writer: 2048-byte records) or with one Write of the whole chunk (multibuffer:0:
// records of up to 16 KiB); tls:0 is the same without TLS.
void BM_Echo(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool multi = state.range(1) != 0;
  Echo echo(state.range(2) != 0);
  std::string chunk(size, 'x');
  auto round = [&]() -> Awaitable<bool> {
    if (multi) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, chunk);
      if (co_await echo.client->WriteMultiBuffer(std::move(mb))) co_return false;
    } else {
      auto w = co_await echo.client->Write(
          {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
      if (w.err) co_return false;
    }
    size_t got = 0;
    while (got < size) {
      auto mb = co_await echo.client->ReadMultiBuffer();
      if (!mb) co_return false;
      got += static_cast<size_t>(mb->Len());
    }
    co_return true;
  };
  for (auto _ : state) {
    if (!asio::co_spawn(echo.client->GetExecutor(), round, asio::use_future).get()) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Echo)
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}, {1, 0}})
    ->ArgNames({"size", "multibuffer", "tls"})
    ->UseRealTime();

}  // namespace
}  // namespace norrix::transport::internet::tls
