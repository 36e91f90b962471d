// A bare TCP port forwarder on the relay engine, for measuring a relay of two sockets (copy pump
// or splice) without the proxy around it: `splicefwd LISTEN_PORT:TARGET_PORT...` on 127.0.0.1,
// one event loop per core, each with its own SO_REUSEPORT listener per port. NORRIX_RELAY_SPLICE
// =disable copies with the pump. For benchmarks only.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/common/asio.h"
#include "core/common/session/context.h"
#include "core/features/policy/policy.h"
#include "core/proxy/relay.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/system_connection.h"

namespace norrix {
namespace {

using asio::ip::tcp;
using transport::internet::Connection;
using transport::internet::TCPConnection;

Awaitable<void> Forward(tcp::socket client, uint16_t target_port) {
  const Executor ex = co_await asio::this_coro::executor;
  tcp::socket target(ex);
  auto [ec] =
      co_await target.async_connect({asio::ip::address_v4::loopback(), target_port}, kUseTuple);
  if (ec) co_return;
  auto in = TCPConnection::New(std::move(client));
  auto out = TCPConnection::New(std::move(target));
  auto relay = proxy::testing::NewSocketRelay(session::Context(), ex,
                                              features::policy::SessionDefault(), in, out,
                                              /*splice=*/true);
  co_await relay->Run();
}

Awaitable<void> Accept(uint16_t listen_port, uint16_t target_port) {
  const Executor ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), listen_port);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  int on = 1;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  acceptor.bind(ep);
  acceptor.listen(1024);
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kUseTuple);
    if (ec) continue;
    asio::co_spawn(ex, Forward(std::move(s), target_port), asio::detached);
  }
}

}  // namespace
}  // namespace norrix

int main(int argc, char** argv) {
  using namespace norrix;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  for (int i = 1; i < argc; ++i) {
    unsigned l = 0;
    unsigned t = 0;
    if (std::sscanf(argv[i], "%u:%u", &l, &t) != 2) {
      std::fprintf(stderr, "usage: splicefwd LISTEN_PORT:TARGET_PORT...\n");
      return 2;
    }
    ports.emplace_back(static_cast<uint16_t>(l), static_cast<uint16_t>(t));
  }
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&ports] {
      asio::io_context io(1);
      for (auto [l, t] : ports) asio::co_spawn(io, Accept(l, t), asio::detached);
      io.run();
    });
  }
  for (auto& t : threads) t.join();
}
