/*
 * Opens client streams over QUIC connections that several dials can share. A dial resolves its
 * destination, then under one lock either takes a usable connection from the cache or makes and
 * stores a new one, and at last opens its stream on it with the lock released. A new connection
 * gets its own UDP socket and packet codec, and its endpoint feeds it the datagrams received. The
 * statistics object and the registration of the transport's name also live here.
 */
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <mutex>

#include "core/common/common.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/quic/conn.h"
#include "core/transport/internet/quic/quic.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/config.h"

namespace norrix::transport::internet::quic {

namespace {

// The client connections, one per resolved destination and the settings that shape it: dials
// through different QUIC, TLS or socket settings never share one. The lock guards the map only;
// a new connection is stored before its handshake, which the dials then wait for on their own.
std::mutex cache_mu;
// The map is allocated once and never destroyed, so a dial still running while static objects are
// torn down finds it intact. Hold cache_mu for as long as the returned reference is used.
std::map<std::string, std::shared_ptr<QuicConn>>& Cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<QuicConn>>();
  return *m;
}

// Absent TLS settings and default ones both add nothing here, so they share a key, which fits Dial
// treating them alike. The separators keep the slots apart: bytes X as TLS settings end the key
// with X NUL, as socket settings with NUL X.
std::string CacheKey(const UdpEndpoint& remote, const Config& config, const tls::Config* tls_config,
                     const SocketConfig* sockopt) {
  std::string key = net::DestinationFromAddr(remote).String();
  key += '\0';
  key += config.SerializeAsString();
  key += '\0';
  if (tls_config != nullptr) key += tls_config->SerializeAsString();
  key += '\0';
  if (sockopt != nullptr) key += sockopt->SerializeAsString();
  return key;
}

Awaitable<Result<UdpEndpoint>> Resolve(const net::Destination& dest) {
  // An address that is already an IP never reaches the resolver.
  if (auto ip = ToAsioAddress(dest.address)) co_return UdpEndpoint(*ip, dest.port.Value());
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(dest.address.Domain(), dest.port.String(),
                                                       asio::ip::resolver_base::flags(), kUseTuple);
  if (ec) {
    co_return std::unexpected(newError("failed to resolve ", dest.address.Domain())
                                  .Base(Error::Foreign(ec.message(), ec)));
  }
  // IPv4 first, as the client's socket is an IPv4 one unless only IPv6 is there.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  // With no IPv4 result, the resolver's first one is taken.
  if (results.begin() != results.end()) co_return results.begin()->endpoint();
  co_return std::unexpected(newError("no address found for ", dest.address.Domain()));
}

// Runs without suspending, which lets Dial call it while holding a mutex. The codec comes first,
// so bad datagram settings fail before a socket is opened.
Result<std::shared_ptr<QuicConn>> Connect(const session::Context& ctx, const Executor& ex,
                                          const net::Destination& dest, const UdpEndpoint& remote,
                                          const Config& config, const tls::Config& tls_config,
                                          const SocketConfig* sockopt) {
  auto codec = PacketCodec::New(config);
  if (!codec) return std::unexpected(codec.error());
  // The local wildcard address must be of the remote's family; port 0 lets the system pick a free
  // one.
  net::Address any =
      remote.address().is_v6() ? net::ParseAddress("::") : net::ParseAddress("0.0.0.0");
  auto socket = ListenSystemPacket(ctx, any, net::Port(0), sockopt, ex);
  if (!socket) return std::unexpected(socket.error());
  auto ep = std::make_shared<Endpoint>(std::move(*socket), std::move(*codec));
  auto conn =
      QuicConn::Client(ep, remote, tls::GetTLSConfig(tls_config, {tls::WithDestination(dest)}));
  if (!conn) {
    ep->Close();
    return std::unexpected(conn.error());
  }
  // Receiving starts only once there is a connection to hand packets to. The callback holds it
  // weakly, so the endpoint does not keep it alive, and packets that arrive after it is gone are
  // dropped.
  ep->Start(
      [weak = std::weak_ptr<QuicConn>(*conn)](std::span<uint8_t> packets, const UdpEndpoint& from) {
        if (auto c = weak.lock()) c->Receive(packets, from);
      });
  ++GetStats().client_connections;
  errors::WriteToLog(
      newError("opened QUIC connection to ", net::DestinationFromAddr(remote).String()),
      session::IDFromContext(ctx));
  return conn;
}

}  // namespace

// Both settings objects are taken by value, so they stay in the coroutine's frame and remain valid
// across the awaits below.
Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  auto security = tls::SecurityOf(settings, newError);
  if (!security) co_return std::unexpected(security.error());
  // Without TLS settings the server is verified all the same, against the destination's name.
  static const tls::Config kDefaultTls;
  const tls::Config& tls_config = *security != nullptr ? **security : kDefaultTls;
  const Config& config = TransportSettingsOf<Config>(settings);
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("dialing QUIC to ", dest.String()), session::IDFromContext(ctx));
  }
  auto remote = co_await Resolve(dest);
  if (!remote) co_return std::unexpected(remote.error());
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<QuicConn> conn;
  {
    std::lock_guard lock(cache_mu);
    // A first dial creates an empty entry here. If Connect then fails, the entry stays empty or
    // unusable, and the next dial with this key tries again.
    auto& entry = Cache()[CacheKey(*remote, config, *security, SocketSettingsOf(settings))];
    if (!entry || !entry->Usable()) {
      auto made = Connect(ctx, ex, dest, *remote, config, tls_config, SocketSettingsOf(settings));
      if (!made) {
        co_return std::unexpected(
            newError("failed to dial to ", dest.String()).Base(made.error()).AtWarning());
      }
      entry = std::move(*made);
    }
    // The copy keeps the connection alive for this dial even if another one replaces the entry
    // once the lock is released. No await may move into this block, as the mutex would be held
    // while suspended.
    conn = entry;
  }
  auto stream = co_await conn->OpenStream(ctx, net::DestinationFromAddr(*remote));
  if (!stream) {
    co_return std::unexpected(
        newError("failed to dial to ", dest.String()).Base(stream.error()).AtWarning());
  }
  co_return std::move(*stream);
}

Stats& GetStats() {
  static Stats* stats = new Stats();
  return *stats;
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("quic", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("quic", Dial));
  common::Must(RegisterTransportListener("quic", Listen));
}

}  // namespace norrix::transport::internet::quic
