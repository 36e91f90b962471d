#pragma once
// The QUIC transport ("quic"): each stream connection is one bidirectional stream of a QUIC
// connection over UDP. A client keeps one QUIC connection per destination and settings and opens
// a stream per dial; a listener accepts connections and hands every stream to the inbound
// handler. QUIC is ngtcp2 (version 1 inside, the system's version on the wire) with TLS 1.3 from
// GnuTLS, driven by the timers and the UDP socket of one event loop; every datagram can carry a
// disguising header and be sealed under a key of the settings (packet_conn.h).

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/quic/config.pb.h"

namespace norrix::transport::internet::quic {

inline constexpr errors::Component newError{"core/transport/internet/quic"};

using Config = ::norrix::core::transport::internet::quic::Config;

// The server name of a listener's own certificate when its settings carry no TLS settings.
inline constexpr std::string_view kPlaceholderName = "quic.norrix.internal";

// Registers the settings creator, the dial function and the listen function under "quic".
void Register();

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings);
Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler);

// Process-wide counts, for logs and tests.
struct Stats {
  // Datagrams dropped before the QUIC library saw them: too short, failed authentication, a
  // version other than the system's, a malformed long header, no connection to take them.
  std::atomic<uint64_t> dropped_datagrams{0};
  // First packets of new connections refused because too many handshakes were under way.
  std::atomic<uint64_t> refused_handshakes{0};
  // Stateless resets sent for packets of connections this side does not know.
  std::atomic<uint64_t> stateless_resets{0};
  // QUIC connections a client opened.
  std::atomic<uint64_t> client_connections{0};
};
Stats& GetStats();

}  // namespace norrix::transport::internet::quic
