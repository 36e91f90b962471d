#pragma once
// Test helpers for proxies: loopback peers driven from the test thread with blocking sockets,
// and small stand-ins for the dispatcher, the dialer, the policy manager and the DNS client.
// For tests only.

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/features/dns/client.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/dispatcher.h"
#include "core/proxy/proxy.h"
#include "core/proxy/relay.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/link.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::testing {

using transport::internet::ConnectionPtr;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;

inline constexpr std::chrono::seconds kPeerTimeout{10};

// Whether the socket becomes readable within kPeerTimeout, so that a blocking read in a test gives
// up instead of hanging it.
template <typename Socket>
bool WaitReadable(Socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(kPeerTimeout.count() * 1000)) == 1;
}

inline Tcp::endpoint Loopback(uint16_t port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

inline net::Destination ToDest(const Tcp::endpoint& ep) { return net::DestinationFromAddr(ep); }
inline net::Destination ToDest(const Udp::endpoint& ep) { return net::DestinationFromAddr(ep); }

// A loopback TCP connection: the server end as the system's connection (on one of the event loops),
// the client end as a blocking socket for the test thread.
struct TcpPair {
  asio::io_context io;
  Tcp::socket client{io};
  ConnectionPtr server;

  TcpPair() : TcpPair(StartedLoops().Next()) {}
  // The server end on the loop of `ex`.
  explicit TcpPair(const Executor& ex) {
    Tcp::acceptor acceptor(io, Loopback());
    client.connect(acceptor.local_endpoint());
    Tcp::socket accepted(ex);
    acceptor.accept(accepted);
    server = transport::internet::TCPConnection::New(std::move(accepted));
  }

  static task::Loops& StartedLoops() {
    task::DefaultLoops().Start();
    return task::DefaultLoops();
  }
  void Send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
  // Exactly n bytes, or fewer when the stream ends (or fails) first.
  std::string Receive(size_t n) {
    std::string out;
    char chunk[4096];
    while (out.size() < n && WaitReadable(client)) {
      boost::system::error_code ec;
      size_t got =
          client.read_some(asio::buffer(chunk, std::min(sizeof(chunk), n - out.size())), ec);
      out.append(chunk, got);
      if (ec) break;
    }
    return out;
  }
  // Everything until the server end closes.
  std::string ReceiveAll() {
    std::string out;
    char chunk[4096];
    while (WaitReadable(client)) {
      boost::system::error_code ec;
      size_t got = client.read_some(asio::buffer(chunk), ec);
      out.append(chunk, got);
      if (ec) return out;
    }
    return out + "<timed out>";
  }
  // Whether the server end has closed: a read ends with the end of the stream (or a reset).
  bool ServerClosed() {
    if (!WaitReadable(client)) return false;
    char c;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// A blocking UDP socket on 127.0.0.1 for the test thread.
struct UdpPeer {
  asio::io_context io;
  Udp::socket socket{io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  UdpPeer() = default;
  net::Destination Dest() { return ToDest(socket.local_endpoint()); }
  void SendTo(std::string_view bytes, const Udp::endpoint& to) {
    socket.send_to(asio::buffer(bytes), to);
  }
  // One datagram and its sender; nothing after kPeerTimeout.
  std::optional<std::pair<std::string, Udp::endpoint>> Receive() {
    if (!WaitReadable(socket)) return std::nullopt;
    std::string buf(65536, '\0');
    Udp::endpoint from;
    boost::system::error_code ec;
    size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return std::make_pair(std::move(buf), from);
  }
};

// A TCP echo server on 127.0.0.1, run on the event loops. A connection is closed once `close_after`
// bytes have been echoed on it (at once for 0; never by default).
class EchoServer {
 public:
  static constexpr size_t kNever = static_cast<size_t>(-1);

  explicit EchoServer(size_t close_after = kNever)
      : acceptor_(task::DefaultLoops().Next(), Loopback()) {
    task::DefaultLoops().Start();
    asio::co_spawn(acceptor_.get_executor(), Accept(&acceptor_, close_after), asio::detached);
  }
  ~EchoServer() {
    // Closed on its loop; the accept task touches the acceptor no more after that.
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      done.set_value();
    });
    done.get_future().wait();
  }
  net::Destination Dest() const { return ToDest(acceptor_.local_endpoint()); }

 private:
  static Awaitable<void> Accept(Tcp::acceptor* acceptor, size_t close_after) {
    while (true) {
      Tcp::socket s(task::DefaultLoops().Next());
      auto [ec] = co_await acceptor->async_accept(s, kUseTuple);
      if (ec) co_return;
      asio::co_spawn(s.get_executor(), Echo(std::move(s), close_after), asio::detached);
    }
  }
  static Awaitable<void> Echo(Tcp::socket s, size_t close_after) {
    char data[4096];
    size_t echoed = 0;
    while (echoed < close_after) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), kUseTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(data, n), kUseTuple);
      if (wec) co_return;
      echoed += w;
    }
  }

  Tcp::acceptor acceptor_;
};

// Copies everything from the reader back into the writer; closes the writer at the end of the
// stream and interrupts it on an error.
inline Awaitable<void> EchoLink(std::shared_ptr<buf::Reader> reader,
                                std::shared_ptr<buf::Writer> writer) {
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) {
      if (buf::IsEndOfStream(mb.error())) {
        common::Close(writer);
      } else {
        transport::pipe::CloseError(writer);
      }
      co_return;
    }
    Error err = co_await writer->WriteMultiBuffer(std::move(*mb));
    if (err) {
      transport::pipe::CloseError(reader);
      co_return;
    }
  }
}

// The routing dispatcher's stand-in: records each dispatch and serves it by echoing the uplink
// back (kEcho), by keeping the outbound side for the test (kHold), or fails it (kFail).
class FakeDispatcher final : public features::routing::Dispatcher {
 public:
  enum class Mode { kEcho, kHold, kFail };
  explicit FakeDispatcher(Mode mode = Mode::kEcho) : mode_(mode) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override {
    std::lock_guard lock(mu_);
    dests_.push_back(dest);
    contexts_.push_back(ctx);
    cv_.notify_all();
    if (mode_ == Mode::kFail) return std::unexpected(errors::New("no route"));
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    if (mode_ == Mode::kEcho) {
      asio::co_spawn(task::DefaultLoops().Next(), EchoLink(up_reader, down_writer), asio::detached);
    } else {
      held_.push_back(transport::Link{up_reader, down_writer});
    }
    return transport::Link{down_reader, up_writer};
  }

  std::vector<net::Destination> Dests() {
    std::lock_guard lock(mu_);
    return dests_;
  }
  session::Context ContextAt(size_t i) {
    std::lock_guard lock(mu_);
    return contexts_.at(i);
  }
  // The outbound side of held dispatch i (reader: the uplink; writer: the downlink).
  transport::Link HeldAt(size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i);
  }
  // Waits until n dispatches happened; false after kPeerTimeout.
  bool WaitDispatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPeerTimeout, [&] { return dests_.size() >= n; });
  }

 private:
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::Destination> dests_;
  std::vector<session::Context> contexts_;
  std::vector<transport::Link> held_;
};

// The outbound handler's stand-in: records the destinations asked for, fails the first
// `fail_first` dials, and dials the rest with the system dialer (to `redirect` when set).
class FakeDialer final : public transport::internet::Dialer {
 public:
  net::Address via;
  int fail_first = 0;
  std::optional<net::Destination> redirect;

  net::Address Address() const override { return via; }
  Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest) override {
    bool fail;
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(dest);
      fail = static_cast<int>(dialed_.size()) <= fail_first;
    }
    if (fail) co_return std::unexpected(errors::New("dial refused"));
    co_return co_await transport::internet::DialSystem(ctx, redirect.value_or(dest), nullptr);
  }
  std::vector<net::Destination> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  std::mutex mu_;
  std::vector<net::Destination> dialed_;
};

// A policy manager with chosen sessions per level; other levels get the defaults.
class FakePolicy final : public features::policy::Manager {
 public:
  std::map<uint32_t, features::policy::Session> levels;

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::policy::ManagerType(); }
  features::policy::Session ForLevel(uint32_t level) const override {
    auto it = levels.find(level);
    return it == levels.end() ? features::policy::SessionDefault() : it->second;
  }
  features::policy::System ForSystem() const override { return {}; }
};

// A DNS client that answers every name with fixed addresses (or an error) and records which
// lookup was asked. WithFamilies adds the one-family lookups.
class FakeDns : public features::dns::Client {
 public:
  std::vector<net::Address> answer;
  Error failure;

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::dns::ClientType(); }
  Awaitable<Result<std::vector<net::Address>>> LookupIP(std::string domain) override {
    co_return Answer("ip", domain);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  Result<std::vector<net::Address>> Answer(std::string kind, const std::string& domain) {
    std::lock_guard lock(mu_);
    calls_.push_back(kind + " " + domain);
    if (failure) return std::unexpected(failure);
    return answer;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeDnsWithFamilies final : public FakeDns,
                                  public features::dns::IPv4Lookup,
                                  public features::dns::IPv6Lookup {
 public:
  Awaitable<Result<std::vector<net::Address>>> LookupIPv4(std::string domain) override {
    co_return Answer("ip4", domain);
  }
  Awaitable<Result<std::vector<net::Address>>> LookupIPv6(std::string domain) override {
    co_return Answer("ip6", domain);
  }
};

// A session context with an ID, an Inbound record (client `source`, listening `gateway`) and,
// when `target` is valid, an Outbound record.
inline session::Context SessionContext(const net::Destination& source,
                                       const net::Destination& gateway,
                                       const net::Destination& target = {}) {
  session::Context ctx = session::ContextWithID(session::Context().WithCancel(), session::NewID());
  auto in = std::make_shared<session::Inbound>();
  in->source = source;
  in->gateway = gateway;
  ctx = session::ContextWithInbound(ctx, std::move(in));
  if (target.IsValid()) {
    auto out = std::make_shared<session::Outbound>();
    out->target = target;
    ctx = session::ContextWithOutbound(ctx, std::move(out));
  }
  return ctx;
}

// Reads the reader until it ends; the bytes and the error that ended it.
inline Awaitable<std::pair<std::string, Error>> Drain(std::shared_ptr<buf::Reader> reader) {
  std::string out;
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) co_return std::make_pair(std::move(out), mb.error());
    out += mb->String();
  }
}

// Serves every connection to a loopback port with the inbound proxy, as the inbound worker does: a
// session context with an ID and the Inbound record, Process, then the context is cancelled and
// the connection closed. Each result is kept.
class InboundListener {
 public:
  InboundListener(std::shared_ptr<proxy::Inbound> handler,
                  std::shared_ptr<features::routing::Dispatcher> dispatcher)
      : acceptor_(task::DefaultLoops().Next(), Loopback()), state_(std::make_shared<State>()) {
    task::DefaultLoops().Start();
    asio::co_spawn(acceptor_.get_executor(),
                   Accept(&acceptor_, std::move(handler), std::move(dispatcher), Dest(), state_),
                   asio::detached);
  }
  ~InboundListener() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      done.set_value();
    });
    done.get_future().wait();
  }
  net::Destination Dest() const { return ToDest(acceptor_.local_endpoint()); }

  // Waits until n connections were served; their results in the order they ended.
  std::vector<Error> WaitResults(size_t n) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, kPeerTimeout, [&] { return state_->results.size() >= n; });
    return state_->results;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Error> results;
  };

  static Awaitable<void> Accept(Tcp::acceptor* acceptor, std::shared_ptr<proxy::Inbound> handler,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                net::Destination gateway, std::shared_ptr<State> state) {
    while (true) {
      Tcp::socket s(task::DefaultLoops().Next());
      auto [ec] = co_await acceptor->async_accept(s, kUseTuple);
      if (ec) co_return;
      auto conn = transport::internet::TCPConnection::New(std::move(s));
      asio::co_spawn(
          conn->GetExecutor(),
          [handler, dispatcher, gateway, conn, state]() -> Awaitable<void> {
            session::Context ctx = SessionContext(conn->RemoteAddr(), gateway);
            Error err = co_await handler->Process(ctx, net::Network::TCP, conn, dispatcher);
            ctx.Cancel();
            conn->Close();
            std::lock_guard lock(state->mu);
            state->results.push_back(err);
            state->cv.notify_all();
          },
          asio::detached);
    }
  }

  Tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
};

// A plain relay between two socket connections, as a session's relay runs once its target is
// dialled: each direction's clean end half-closes its destination, and the relay's end closes
// both connections (unless close_at_end is off). For tests, benchmarks and test programs.
struct SocketDirection final : RelayDirection {
  std::shared_ptr<transport::internet::Connection> to;
  std::optional<Error> ended;  // what OnEnd got
  Error OnEnd(Error err) override {
    ended = err;
    if (err) {
      Failed();
      return err;
    }
    (void)EndedFirst();
    (void)to->CloseWrite();
    return Error();
  }
};

struct SocketRelay final : RelayOf<SocketDirection, SocketDirection> {
  std::shared_ptr<transport::internet::Connection> a, b;
  bool close_at_end = true;
  Error Finish(Error err) override {
    if (close_at_end) {
      (void)a->Close();
      (void)b->Close();
    }
    return err;
  }
};

// The relay of `a` and `b` (request: a to b), prepared for `ctx` on `ex`, its loop; with `splice`,
// both directions are asked to splice (SpliceBetween).
inline std::shared_ptr<SocketRelay> NewSocketRelay(
    const session::Context& ctx, const Executor& ex, const features::policy::Session& policy,
    std::shared_ptr<transport::internet::Connection> a,
    std::shared_ptr<transport::internet::Connection> b, bool splice) {
  auto relay = std::make_shared<SocketRelay>();
  relay->Prepare(ctx, ex, policy);
  relay->a = a;
  relay->b = b;
  for (auto [d, from, to] :
       {std::tuple{&relay->request, a, b}, std::tuple{&relay->response, b, a}}) {
    d->reader = from;
    d->writer = to;
    d->to = to;
    if (splice) (void)d->SpliceBetween(from, to);
  }
  return relay;
}

}  // namespace norrix::proxy::testing
