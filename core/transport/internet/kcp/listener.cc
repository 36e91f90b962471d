/*
 * Accepts mKCP conversations over one UDP hub and hands each new one to a handler, wrapped in TLS
 * when configured. ListenKCP checks the settings, opens the hub and starts a receive loop, which
 * parses each datagram, finds or creates its connection in a table and feeds it the segments. The
 * loop, the timer and the shutdown task run on the hub's executor, so the table needs no lock, and
 * an atomic count mirrors its size for other threads. Conversations that have yet to carry data
 * are also queued, limited in number and ended by a periodic sweep.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <tuple>

#include "core/common/common.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/kcp/connection.h"
#include "core/transport/internet/kcp/crypt.h"
#include "core/transport/internet/kcp/kcp.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/internet/udp/udp.h"

namespace norrix::transport::internet::kcp {

namespace {

// The key of a listener session: the peer's IP, port and conversation.
using ConnectionID = std::tuple<std::string, uint16_t, uint16_t>;

class KCPListener final : public Listener, public std::enable_shared_from_this<KCPListener> {
 public:
  KCPListener(std::shared_ptr<udp::Hub> hub, tls::TlsConfigPtr tls, Config config,
              std::shared_ptr<PacketHeader> header, ConnHandler handler)
      : hub_(std::move(hub)),
        ex_(hub_->GetExecutor()),
        tls_(std::move(tls)),
        config_(std::move(config)),
        header_(std::move(header)),
        security_(std::make_shared<SimpleAuthenticator>()),
        reader_(header_, security_),
        handler_(std::move(handler)),
        sweeper_(ex_) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The coroutine then keeps the listener alive until the hub stops delivering.
  void Start() {
    asio::co_spawn(
        ex_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->Serve(); },
        asio::detached);
  }

  net::Destination Addr() const override { return hub_->Addr(); }

  Error Close() override {
    hub_->Close();
    // The hub is closed at once, but the rest is posted because closed_, the timer and the table
    // belong to the executor. Sessions may therefore still exist when Close returns.
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->sweeper_.cancel();
      // Each conversation leaves the table when its connection closes its writer.
      std::vector<std::shared_ptr<Connection>> conns;
      // Copied first because Abort can lead to Remove, which erases from sessions_ and would
      // invalidate an iterator over it.
      for (auto& [id, conn] : self->sessions_) conns.push_back(conn);
      for (auto& c : conns) c->Abort();
    });
    return {};
  }

  // Readable from any thread (tests ask from theirs).
  size_t Count() const { return count_.load(); }

 private:
  struct HalfOpen {
    ConnectionID id;
    // Weak, so a queued entry doesn't prolong a connection that has already left the table.
    std::weak_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  Awaitable<void> Serve() {
    auto self = shared_from_this();
    for (;;) {
      auto p = co_await hub_->Receive();
      if (!p) break;
      OnReceive(*p);
    }
  }

  // Erasing an absent id does nothing, so a repeated call is harmless.
  void Remove(const ConnectionID& id) {
    sessions_.erase(id);
    count_ = sessions_.size();
  }

  void OnReceive(udp::Payload& p) {
    std::vector<Segment> segs = reader_.Read(p.content.Bytes());
    // The buffer is given back before any of the returns below, so p.content must not be read past
    // this point.
    p.content.Release();
    if (segs.empty()) {
      ++GlobalCounters().invalid_datagrams;
      if (log::Enabled(log::Severity::kInfo)) {
        errors::WriteToLog(newError("discarding invalid payload from ", p.source.String()));
      }
      return;
    }
    // The first segment alone decides the conversation and how it is admitted. If an
    // acknowledgement comes first and data second, the session starts out as half-open, and a
    // later sweep drops it from the queue once data has been received.
    const uint16_t conv = Conversation(segs.front());
    const Command cmd = CommandOf(segs.front());
    const auto ip = p.source.address.IP();
    ConnectionID id{std::string(ip.begin(), ip.end()), p.source.port.Value(), conv};
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      // A terminate for an unknown conversation would open a session only to end it. After
      // closing, no new session may enter the table, since the abort pass has already taken its
      // copy.
      if (cmd == CommandTerminate || closed_) return;
      if (!Admit(cmd == CommandData)) {
        ++GlobalCounters().refused_sessions;
        return;
      }
      it = sessions_.emplace(id, NewSession(id, p.source, conv)).first;
      count_ = sessions_.size();
      if (cmd != CommandData) TrackHalfOpen(id, it->second);
      std::shared_ptr<Connection> conn = it->second;
      // The handler runs inline, before the first segments reach the connection, so blocking here
      // for data would stall the receive loop.
      if (tls_) {
        handler_(tls::Server(conn, tls_));
      } else {
        handler_(conn);
      }
    }
    // Keep the connection alive through Input even if it terminates inside.
    std::shared_ptr<Connection> conn = it->second;
    conn->Input(segs);
  }

  // Whether one more conversation may open; a data segment opens a full one, anything else a
  // half-open one.
  bool Admit(bool with_data) {
    // With kMaxSessions - 1 sessions and a full half-open queue, a data segment is still admitted,
    // while another kind is refused unless the sweep frees a place. One session later, both are
    // refused.
    if (sessions_.size() >= kMaxSessions) return false;
    if (with_data) return true;
    Sweep();
    return half_open_.size() < kMaxHalfOpen;
  }

  std::shared_ptr<Connection> NewSession(const ConnectionID& id, const net::Destination& source,
                                         uint16_t conv) {
    // The table owns the connection, which is given the callback below, so a strong pointer there
    // could form a cycle that keeps the listener alive.
    std::weak_ptr<KCPListener> weak = shared_from_this();
    std::weak_ptr<udp::Hub> weak_hub = hub_;
    auto writer = std::make_unique<KCPPacketWriter>(
        header_, security_, [weak_hub, source](std::span<const uint8_t> b) -> Error {
          auto hub = weak_hub.lock();
          if (!hub) return ClosedError();
          auto sent = hub->WriteTo(b, source);
          return sent ? Error{} : sent.error();
        });
    ConnMetadata meta{hub_->Addr(), net::UDPDestination(source.address, source.port), conv};
    return Connection::New(
        ex_, meta, std::move(writer),
        [weak, id] {
          if (auto l = weak.lock()) l->Remove(id);
        },
        config_);
  }

  void TrackHalfOpen(const ConnectionID& id, const std::shared_ptr<Connection>& conn) {
    half_open_.push_back({id, conn, std::chrono::steady_clock::now()});
    // A queue going from empty to one entry starts the timer; with more entries it is already
    // running. If a sweep from Admit emptied the queue while a wait was pending, rearming cancels
    // that wait and its handler returns on the error code.
    if (half_open_.size() == 1) ArmSweeper();
  }

  void ArmSweeper() {
    sweeper_.expires_after(std::chrono::seconds(1));
    sweeper_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->Sweep();
      // The chain stops when the queue is empty, so an idle listener has no periodic wakeups.
      if (!self->half_open_.empty()) self->ArmSweeper();
    });
  }

  // Forgets conversations that carried data or ended, and ends those half-open for too long.
  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::deque<HalfOpen> kept;
    for (auto& h : half_open_) {
      auto conn = h.conn.lock();
      if (!conn || conn->HasReceivedData() || conn->GetState() == State::kTerminated) continue;
      // Checked about once a second and on non-data admissions, so an entry that comes of age just
      // after a tick may live nearly a second longer.
      if (now - h.since >= std::chrono::milliseconds(kHalfOpenTimeoutMs)) {
        ++GlobalCounters().expired_half_open;
        conn->Abort();
        continue;
      }
      kept.push_back(std::move(h));
    }
    half_open_ = std::move(kept);
  }

  // Declaration order matters: ex_ is read from hub_, reader_ is built from header_ and security_,
  // and sweeper_ from ex_, so each source must come first.
  std::shared_ptr<udp::Hub> hub_;
  Executor ex_;
  tls::TlsConfigPtr tls_;
  Config config_;
  std::shared_ptr<PacketHeader> header_;
  std::shared_ptr<SimpleAuthenticator> security_;
  KCPPacketReader reader_;
  ConnHandler handler_;
  std::map<ConnectionID, std::shared_ptr<Connection>> sessions_;
  std::atomic<size_t> count_{0};
  std::deque<HalfOpen> half_open_;
  asio::steady_timer sweeper_;
  bool closed_ = false;
};

}  // namespace

size_t SessionCount(const Listener& l) {
  const auto* k = dynamic_cast<const KCPListener*>(&l);
  // The pointer form of the cast gives null for another kind of listener, which then counts as 0.
  return k != nullptr ? k->Count() : 0;
}

Result<ListenerPtr> ListenKCP(session::Context ctx, net::Address address, net::Port port,
                              StreamSettings settings, ConnHandler handler) {
  const auto* config =
      settings ? dynamic_cast<const Config*>(settings->protocol_settings.get()) : nullptr;
  // Absent settings are accepted and lead to a default Config below; settings of another type are
  // an error.
  if (settings && settings->protocol_settings && config == nullptr) {
    return std::unexpected(newError("the transport settings are not mKCP settings").AtError());
  }
  auto header = GetPackerHeader(config);
  if (!header) {
    return std::unexpected(
        newError("failed to create packet header").Base(header.error()).AtError());
  }
  // The header pointer may be null even on success, in which case its size counts as 0.
  if (Error err = CheckConfig(config, *header ? (*header)->Size() : 0)) {
    return std::unexpected(err);
  }
  auto security = tls::SecurityOf(settings, newError);
  if (!security) return std::unexpected(security.error());
  tls::TlsConfigPtr server_tls;
  // A null security value means no TLS, leaving server_tls null, and the handler then gets the
  // bare connection.
  if (*security != nullptr) server_tls = tls::GetTLSConfig(**security);
  auto hub = udp::ListenUDP(ctx, address, port, settings, {udp::HubCapacity(1024)});
  if (!hub) return std::unexpected(hub.error());
  auto l = std::make_shared<KCPListener>(*hub, std::move(server_tls),
                                         config != nullptr ? *config : Config(), *header,
                                         std::move(handler));
  errors::WriteToLog(newError("listening on ", address.String(), ":", port.String()),
                     session::IDFromContext(ctx));
  l->Start();
  return l;
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("mkcp", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("mkcp", DialKCP));
  common::Must(RegisterTransportListener("mkcp", ListenKCP));
}

}  // namespace norrix::transport::internet::kcp
