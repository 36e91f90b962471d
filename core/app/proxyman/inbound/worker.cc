#include "core/app/proxyman/inbound/worker.h"

#include <atomic>
#include <utility>
#include <vector>

#include "core/app/proxyman/inbound/inbound.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/common/signal/done/done.h"
#include "core/common/task/loops.h"
#include "core/common/task/periodic.h"
#include "core/proxy/session.h"
#include "core/transport/internet/stat_conn.h"
#include "core/transport/internet/tcp/tcp.h"
#include "core/transport/internet/udp/hub.h"
#include "core/transport/internet/udp/udp.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::proxyman::inbound {

using transport::internet::Connection;
using transport::internet::SocketConfig;
using transport::internet::udp::Hub;

namespace {

// Bytes of datagrams a UDP session may hold waiting for its proxy; more are dropped.
constexpr int32_t kUdpSessionBuffer = 16 * 1024;

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The address sockets bind to: "localhost" means the IPv4 loopback, as for stream listeners.
net::Address BindAddress(const net::Address& a) {
  if (a && net::IsDomain(a.Family()) && a == net::LocalHostDomain()) return net::LocalHostIP();
  return a;
}

}  // namespace

Error JoinErrors(std::string_view message, const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  std::vector<Error::Value> values(errs.begin(), errs.end());
  return newError(message).Base(Error::FromValues(std::move(values)));
}

// ---------------------------------------------------------------------------------------------
// TCP

struct TcpWorker::Shared {
  WorkerSettings settings;
  bool recv_orig_dest = false;
  std::shared_ptr<const SniffingConfig> sniffing;
  // The port the listener took (differs from the configured one only when that was 0).
  mutable std::atomic<uint16_t> bound_port{0};
};

namespace {

// The context of a new session on an accepted connection (its ID, loop, original destination,
// inbound record and sniffing settings); wraps the connection in the traffic counters when the
// handler keeps them. A plain function, so that nothing of the set-up stays in the session's
// coroutine frame.
session::Context NewSessionContext(const TcpWorker::Shared& w, std::shared_ptr<Connection>& conn,
                                   session::ID id) {
  const WorkerSettings& s = w.settings;
  // A fresh root: the session's own cancellation, with nothing above it to be cancelled with.
  session::Context ctx;
  ctx = session::ContextWithID(ctx, id);
  ctx = session::ContextWithExecutor(ctx, conn->GetExecutor());

  if (w.recv_orig_dest) {
    const SocketConfig* sockopt = transport::internet::SocketSettingsOf(s.stream);
    const auto mode = sockopt ? sockopt->tproxy() : SocketConfig::Off;
    net::Destination dest;
    if (mode == SocketConfig::TProxy) {
      dest = conn->LocalAddr();
    } else if (mode == SocketConfig::Redirect) {
      auto orig = transport::internet::tcp::GetOriginalDestination(*conn);
      if (orig) {
        dest = *orig;
      } else {
        errors::WriteToLog(newError("failed to get original destination").Base(orig.error()), id);
      }
    }
    if (dest.IsValid()) {
      auto out = std::make_shared<session::Outbound>();
      out->target = dest;
      ctx = session::ContextWithOutbound(ctx, std::move(out));
    }
  }

  auto in = std::make_shared<session::Inbound>();
  in->source = conn->RemoteAddr();
  const uint16_t port = s.port.Value() != 0 ? s.port.Value() : w.bound_port.load();
  in->gateway = net::TCPDestination(s.address, net::Port(port));
  in->tag = s.tag;
  ctx = session::ContextWithInbound(ctx, std::move(in));

  if (w.sniffing) ctx = ContextWithSniffingConfig(ctx, *w.sniffing);

  if (s.uplink_counter || s.downlink_counter) {
    conn = std::make_shared<transport::internet::StatCouterConnection>(
        std::move(conn), s.uplink_counter, s.downlink_counter);
  }
  return ctx;
}

// The session of an accepted connection. Its end logs the proxy's failure, cancels the session's
// context and closes the connection. It holds `w`, which keeps the proxy alive.
class TcpSession final : public proxy::Session {
 public:
  TcpSession(std::shared_ptr<const TcpWorker::Shared> shared, session::Context ctx, session::ID id,
             std::shared_ptr<Connection> conn)
      : Session(std::move(ctx), conn->GetExecutor()),
        w_(std::move(shared)),
        id_(id),
        conn_(std::move(conn)) {}

 private:
  void Close(Error err) override {
    if (err) errors::WriteToLog(newError("connection ends").Base(err), id_);
    context().Cancel();
    if (Error close_err = conn_->Close()) {
      errors::WriteToLog(newError("failed to close connection").Base(close_err), id_);
    }
  }

  const std::shared_ptr<const TcpWorker::Shared> w_;
  const session::ID id_;
  const std::shared_ptr<Connection> conn_;
};

// Sets up the session of an accepted connection and starts serving it on the connection's loop.
void StartTcpSession(const std::shared_ptr<const TcpWorker::Shared>& w,
                     std::shared_ptr<Connection> conn) {
  Executor ex = conn->GetExecutor();
  const session::ID id = session::NewID();
  session::Context ctx = NewSessionContext(*w, conn, id);
  auto s = std::make_shared<TcpSession>(w, ctx, id, conn);
  // Coroutines start when awaited: nothing of the processing runs here.
  Awaitable<Error> process = w->settings.proxy->Process(
      proxy::WithSession(ctx, s), net::Network::TCP, std::move(conn), w->settings.dispatcher);
  // Started through the loop's queue, not here: spawning runs the session on this thread up to its
  // first wait, inside the accept loop, which accepts nothing meanwhile (a forwarded connection
  // whose data is already there and whose dial completes at once would run its whole set-up
  // there, one connection after another).
  asio::post(ex, [ex, serve = proxy::Serve(std::move(s), std::move(process))]() mutable {
    asio::co_spawn(std::move(ex), std::move(serve), asio::detached);
  });
}

}  // namespace

TcpWorker::TcpWorker(WorkerSettings settings, bool recv_orig_dest,
                     std::shared_ptr<const SniffingConfig> sniffing) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->recv_orig_dest = recv_orig_dest;
  shared->sniffing = std::move(sniffing);
  shared_ = std::move(shared);
}

TcpWorker::~TcpWorker() = default;

Error TcpWorker::Start() {
  std::shared_ptr<const Shared> shared = shared_;
  const WorkerSettings& s = shared->settings;
  auto listener = transport::internet::ListenTCP(
      session::Context(), s.address, s.port, s.stream,
      [shared](std::shared_ptr<Connection> conn) { StartTcpSession(shared, std::move(conn)); });
  if (!listener) {
    return newError("failed to listen TCP on ", s.port.String()).AtWarning().Base(listener.error());
  }
  shared->bound_port.store((*listener)->Addr().port.Value());
  std::lock_guard lock(mu_);
  hub_ = std::move(*listener);
  return {};
}

Error TcpWorker::Close() {
  transport::internet::ListenerPtr hub;
  {
    std::lock_guard lock(mu_);
    hub = hub_;
  }
  if (!hub) return {};
  std::vector<Error> errs;
  if (Error err = hub->Close()) errs.push_back(err);
  if (Error err = common::Close(shared_->settings.proxy)) errs.push_back(err);
  return JoinErrors("failed to close all resources", errs);
}

net::Port TcpWorker::Port() const { return shared_->settings.port; }

std::shared_ptr<proxy::Inbound> TcpWorker::Proxy() const { return shared_->settings.proxy; }

net::Destination TcpWorker::Addr() const {
  std::lock_guard lock(mu_);
  if (!hub_) return {};
  return net::TCPDestination(shared_->settings.address, net::Port(shared_->bound_port.load()));
}

// ---------------------------------------------------------------------------------------------
// UDP

// The connection of one UDP session: reads give the client's datagrams (one buffer each), each
// write sends one datagram back to the client through the worker's hub.
class UdpConn final : public Connection {
 public:
  UdpConn(std::shared_ptr<Hub> hub, net::Destination remote, net::Destination local,
          std::shared_ptr<features::stats::Counter> uplink,
          std::shared_ptr<features::stats::Counter> downlink, UdpWorker::Clock clock)
      : hub_(std::move(hub)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        uplink_(std::move(uplink)),
        downlink_(std::move(downlink)),
        clock_(std::move(clock)),
        executor_(hub_->GetExecutor()) {
    auto [r, w] = transport::pipe::New(
        {transport::pipe::WithSizeLimit(kUdpSessionBuffer), transport::pipe::DiscardOverflow()});
    reader_ = std::move(r);
    writer_ = std::move(w);
    Touch();
  }

  // Queues a datagram from the client; dropped when the session holds too much already.
  Awaitable<void> Deliver(buf::Buffer payload) {
    Error ignored = co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(payload)));
    (void)ignored;
  }

  bool Closed() const { return done_.Done(); }
  int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    Result<buf::MultiBuffer> mb = co_await reader_->ReadMultiBuffer();
    if (mb) {
      Touch();
      if (uplink_) uplink_->Add(mb->Len());
    }
    co_return mb;
  }

  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override {
    co_return buf::IoResult{0, errors::New("not implemented")};
  }

  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    // The time of the send, taken before the datagram can reach (and be answered by) the client.
    const int64_t at = clock_();
    Result<size_t> n = hub_->WriteTo(src, remote_);
    if (!n) co_return buf::IoResult{0, n.error()};
    if (downlink_) downlink_->Add(static_cast<int64_t>(*n));
    last_activity_.store(at, std::memory_order_relaxed);
    co_return buf::IoResult{*n, Error()};
  }

  Error Close() override {
    done_.Close();
    return writer_->Close();
  }

  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(transport::internet::TimePoint) override { return {}; }
  Error SetWriteDeadline(transport::internet::TimePoint) override { return {}; }
  Executor GetExecutor() const override { return executor_; }

 private:
  void Touch() { last_activity_.store(clock_(), std::memory_order_relaxed); }

  const std::shared_ptr<Hub> hub_;
  const net::Destination remote_;
  const net::Destination local_;
  const std::shared_ptr<features::stats::Counter> uplink_;
  const std::shared_ptr<features::stats::Counter> downlink_;
  const UdpWorker::Clock clock_;
  const Executor executor_;
  std::shared_ptr<transport::pipe::Reader> reader_;
  std::shared_ptr<transport::pipe::Writer> writer_;
  signal::done::Instance done_;
  std::atomic<int64_t> last_activity_{0};
};

UdpWorker::UdpWorker(WorkerSettings settings, Timing timing)
    : settings_(std::move(settings)), timing_(std::move(timing)) {}

UdpWorker::~UdpWorker() = default;

UdpWorker::Clock UdpWorker::SessionClock() const {
  return timing_.clock ? timing_.clock : UdpWorker::Clock(SystemSeconds);
}

int64_t UdpWorker::Now() const { return timing_.clock ? timing_.clock() : SystemSeconds(); }

Error UdpWorker::Start() {
  auto hub = transport::internet::udp::ListenUDP(session::Context(), BindAddress(settings_.address),
                                                 settings_.port, settings_.stream,
                                                 {transport::internet::udp::HubCapacity(256)});
  if (!hub) return hub.error();
  std::weak_ptr<UdpWorker> weak = weak_from_this();
  auto checker = std::make_shared<task::Periodic>(
      (*hub)->GetExecutor(), timing_.check_interval, [weak]() -> Error {
        auto self = weak.lock();
        if (!self) return newError("no more connections. stopping...");
        return self->Cleanup();
      });
  {
    std::lock_guard lock(mu_);
    active_ = {};
    active_.reserve(16);
    hub_ = *hub;
    local_ = net::UDPDestination(BindAddress(settings_.address), (*hub)->Addr().port);
    checker_ = std::move(checker);
  }
  // The hub's datagrams and the sessions they open all live on the hub's loop.
  asio::co_spawn((*hub)->GetExecutor(),
                 [self = shared_from_this(), hub = *hub]() -> Awaitable<void> {
                   co_await self->ReceiveLoop(hub);
                 },
                 asio::detached);
  return {};
}

Awaitable<void> UdpWorker::ReceiveLoop(std::shared_ptr<Hub> hub) {
  for (;;) {
    std::optional<transport::internet::udp::Payload> p = co_await hub->Receive();
    if (!p) break;
    co_await HandleDatagram(hub, std::move(p->content), std::move(p->source),
                            std::move(p->original_destination));
  }
}

Awaitable<void> UdpWorker::HandleDatagram(std::shared_ptr<Hub> hub, buf::Buffer content,
                                          net::Destination source, net::Destination original) {
  ConnID key{std::move(source), original.IsValid() ? std::move(original) : net::Destination{}};
  std::shared_ptr<UdpConn> conn;
  std::shared_ptr<task::Periodic> checker;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    // Payloads still queued when the worker closed open no session.
    if (closed_) co_return;
    auto it = active_.find(key);
    if (it != active_.end() && !it->second->Closed()) {
      conn = it->second;
    } else {
      conn = std::make_shared<UdpConn>(hub, key.src, local_, settings_.uplink_counter,
                                       settings_.downlink_counter, SessionClock());
      active_[key] = conn;
      fresh = true;
      checker = checker_;
    }
  }
  co_await conn->Deliver(std::move(content));
  if (!fresh) co_return;
  // Starting runs a pass at once; it keeps the new session, which is active now.
  if (checker) checker->Start();
  Executor ex = conn->GetExecutor();
  asio::co_spawn(
      std::move(ex),
      [self = shared_from_this(), key = std::move(key),
       conn = std::move(conn)]() -> Awaitable<void> { co_await self->Serve(key, conn); },
      asio::detached);
}

// The session of a UDP flow. Its end logs the proxy's failure, closes the flow's connection and
// takes the flow out of the worker's table.
class UdpSession final : public proxy::Session {
 public:
  UdpSession(std::shared_ptr<UdpWorker> worker, ConnID key, std::shared_ptr<UdpConn> conn,
             session::Context ctx, session::ID id)
      : Session(std::move(ctx), conn->GetExecutor()),
        worker_(std::move(worker)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        id_(id) {}

 private:
  void Close(Error err) override {
    if (err) errors::WriteToLog(newError("connection ends").Base(err), id_);
    conn_->Close();
    worker_->Forget(key_, conn_);
  }

  const std::shared_ptr<UdpWorker> worker_;
  const ConnID key_;
  const std::shared_ptr<UdpConn> conn_;
  const session::ID id_;
};

Awaitable<void> UdpWorker::Serve(ConnID key, std::shared_ptr<UdpConn> conn) {
  const session::ID id = session::NewID();
  session::Context ctx = session::ContextWithID(session::Context(), id);
  ctx = session::ContextWithExecutor(ctx, conn->GetExecutor());
  if (key.dest.IsValid()) {
    auto out = std::make_shared<session::Outbound>();
    out->target = key.dest;
    ctx = session::ContextWithOutbound(ctx, std::move(out));
  }
  auto in = std::make_shared<session::Inbound>();
  in->source = key.src;
  in->gateway = conn->LocalAddr();
  in->tag = settings_.tag;
  ctx = session::ContextWithInbound(ctx, std::move(in));

  auto s = std::make_shared<UdpSession>(shared_from_this(), std::move(key), conn, ctx, id);
  co_await proxy::Serve(s, settings_.proxy->Process(proxy::WithSession(ctx, s), net::Network::UDP,
                                                    conn, settings_.dispatcher));
}

void UdpWorker::Forget(const ConnID& key, const std::shared_ptr<UdpConn>& conn) {
  std::lock_guard lock(mu_);
  // A clean-up pass may have replaced this session by a newer one under the same key already;
  // that one stays.
  auto it = active_.find(key);
  if (it != active_.end() && it->second == conn) active_.erase(it);
}

Error UdpWorker::Cleanup() {
  std::lock_guard lock(mu_);
  if (active_.empty()) {
    // Stopped here, under the lock, so that a session added after this pass always finds the
    // clean-up stopped and starts it again.
    if (checker_) checker_->Close();
    return newError("no more connections. stopping...");
  }
  const int64_t now = Now();
  for (auto it = active_.begin(); it != active_.end();) {
    if (now - it->second->LastActivity() > timing_.idle_seconds) {
      it->second->Close();
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  if (active_.empty()) {
    active_ = {};
    active_.reserve(16);
  }
  return {};
}

bool UdpWorker::CleanupRunning() const {
  std::lock_guard lock(mu_);
  return checker_ && checker_->Running();
}

size_t UdpWorker::ActiveSessions() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

Error UdpWorker::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<Error> errs;
  if (hub_) {
    if (Error err = hub_->Close()) errs.push_back(err);
  }
  if (checker_) {
    if (Error err = checker_->Close()) errs.push_back(err);
  }
  // Without the hub a session can neither receive nor answer, and without the clean-up nothing
  // would end it: its proxy sees the end of the stream instead.
  for (auto& [key, conn] : active_) conn->Close();
  active_ = {};
  if (Error err = common::Close(settings_.proxy)) errs.push_back(err);
  return JoinErrors("failed to close all resources", errs);
}

net::Port UdpWorker::Port() const { return settings_.port; }

std::shared_ptr<proxy::Inbound> UdpWorker::Proxy() const { return settings_.proxy; }

net::Destination UdpWorker::Addr() const {
  std::lock_guard lock(mu_);
  return hub_ ? local_ : net::Destination{};
}

}  // namespace norrix::app::proxyman::inbound
