/*
 * Opens an mKCP conversation over a UDP socket of its own and returns it, wrapped in TLS when the
 * settings ask for it. Outgoing segments go through the packet writer to a non-blocking send on
 * the socket; incoming datagrams are read by a detached task on the socket's loop, parsed and
 * given to the connection. The connection's closer holds the socket and closes it, which in turn
 * ends the reading task. That task holds the connection weakly, so it does not keep an abandoned
 * one alive.
 */
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/common/dice/dice.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/kcp/connection.h"
#include "core/transport/internet/kcp/crypt.h"
#include "core/transport/internet/kcp/kcp.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::kcp {

namespace {

using UdpConnection = SocketConnection<asio::ip::udp>;

std::atomic<uint32_t>& ConversationCounter() {
  // Starts at a random 16-bit value and is shared by the dials of the process. DialKCP keeps the
  // low 16 bits, so the number after 65535 is 0.
  static std::atomic<uint32_t> counter{dice::RollUint16()};
  return counter;
}

// Feeds the datagrams of a dialed socket to its connection until the socket is closed (when the
// conversation terminates).
Awaitable<void> FetchInput(std::shared_ptr<UdpConnection> udp,
                           std::shared_ptr<const KCPPacketReader> reader,
                           std::weak_ptr<Connection> weak) {
  std::array<uint8_t, kMaxMTU> datagram;
  auto& socket = udp->socket();
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, kUseTuple);
    if (ec || !socket.is_open()) co_return;
    // One wakeup takes at most 64 receive attempts and then goes back to the wait, so a busy
    // socket leaves the loop time for other work.
    for (int burst = 0; burst < 64; ++burst) {
      const ssize_t n =
          ::recv(socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // An ICMP error of an earlier send (the peer is not there yet): not the socket's end.
        if (errno == ECONNREFUSED) break;
        co_return;
      }
      // The reader decodes in place and changes the buffer, which the next receive overwrites
      // anyway. An empty datagram (n is 0) yields no segments and is counted as invalid.
      std::vector<Segment> segs = reader->Read(std::span(datagram.data(), static_cast<size_t>(n)));
      if (segs.empty()) {
        ++GlobalCounters().invalid_datagrams;
        continue;
      }
      // Locked for this one datagram only; holding it across the wait would keep the connection
      // alive as long as the socket.
      auto conn = weak.lock();
      if (!conn) co_return;
      conn->Input(segs);
    }
  }
}

}  // namespace

Counters& GlobalCounters() {
  static Counters counters;
  return counters;
}

Awaitable<Result<ConnectionPtr>> DialKCP(session::Context ctx, net::Destination dest,
                                         StreamSettings settings) {
  // The caller may pass a TCP destination, since the stream is what it asks for; the socket below
  // is UDP.
  dest.network = net::Network::UDP;
  const session::ID sid = session::IDFromContext(ctx);
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("dialing mKCP to ", dest.String()), sid);
  }
  const auto* config =
      settings ? dynamic_cast<const Config*>(settings->protocol_settings.get()) : nullptr;
  // Missing settings are fine and leave config null, which stands for the defaults. Settings of
  // another type also give null from the cast, and this check tells the two apart.
  if (settings && settings->protocol_settings && config == nullptr) {
    co_return std::unexpected(newError("the transport settings are not mKCP settings").AtError());
  }
  auto security = tls::SecurityOf(settings, newError);
  if (!security) co_return std::unexpected(security.error());
  auto header = GetPackerHeader(config);
  if (!header) {
    co_return std::unexpected(newError("failed to create packet header").Base(header.error()));
  }
  // Settings, security and header are checked before the socket is opened, so a refusal here has
  // nothing to clean up. The header's size counts because it takes room from the MTU.
  if (Error err = CheckConfig(config, *header ? (*header)->Size() : 0)) {
    co_return std::unexpected(err);
  }

  auto dialed = co_await DialSystem(ctx, dest, settings ? settings->socket_settings : nullptr);
  if (!dialed) {
    co_return std::unexpected(newError("failed to dial to dest: ", dialed.error().String())
                                  .AtWarning()
                                  .Base(dialed.error()));
  }
  auto udp = std::dynamic_pointer_cast<UdpConnection>(*dialed);
  if (!udp) {
    (*dialed)->Close();
    co_return std::unexpected(newError("mKCP needs a UDP socket of its own"));
  }

  auto auth = std::make_shared<SimpleAuthenticator>();
  auto reader = std::make_shared<const KCPPacketReader>(*header, auth);
  // The sink holds the socket weakly and reports ClosedError once it is gone or closed.
  std::weak_ptr<UdpConnection> weak_udp = udp;
  auto writer = std::make_unique<KCPPacketWriter>(
      *header, auth, [weak_udp](std::span<const uint8_t> b) -> Error {
        auto u = weak_udp.lock();
        if (!u || !u->socket().is_open()) return ClosedError();
        ssize_t n;
        do {
          // A full socket buffer comes back as an error instead of blocking the loop; the
          // connection counts it and treats the datagram as lost.
          n = ::send(u->socket().native_handle(), b.data(), b.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errors::FromCode(std::error_code(errno, std::generic_category()));
        return {};
      });
  const uint16_t conv = static_cast<uint16_t>(++ConversationCounter());
  ConnMetadata meta{udp->LocalAddr(), udp->RemoteAddr(), conv};
  const Executor ex = udp->GetExecutor();
  auto conn = Connection::New(
      ex, meta, std::move(writer), [udp] { udp->Close(); }, config != nullptr ? *config : Config());
  asio::co_spawn(ex, FetchInput(udp, reader, conn), asio::detached);

  const tls::Config* tls_config = *security;
  if (tls_config != nullptr) {
    co_return tls::Client(conn, tls::GetTLSConfig(*tls_config, {tls::WithDestination(dest)}));
  }
  co_return ConnectionPtr(conn);
}

}  // namespace norrix::transport::internet::kcp
