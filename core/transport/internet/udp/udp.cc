/*
 * Ties UDP to the system dialer and listener, keeping no state of its own. Outbound, the dial
 * function set up by Register passes its arguments through DialUDP to DialSystem. Inbound,
 * ListenUDP gathers the options and socket settings into one HubParams, opens the socket, and
 * hands both to Hub::Open.
 */
#include "core/transport/internet/udp/udp.h"

#include <utility>

#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/system_listener.h"

namespace norrix::transport::internet::udp {

Awaitable<Result<ConnectionPtr>> DialUDP(session::Context ctx, net::Destination dest,
                                         StreamSettings settings) {
  co_return co_await DialSystem(std::move(ctx), std::move(dest),
                                settings ? settings->socket_settings : nullptr);
}

Result<std::shared_ptr<Hub>> ListenUDP(const session::Context& ctx, const net::Address& address,
                                       net::Port port, const StreamSettings& settings,
                                       const std::vector<HubOption>& options) {
  HubParams params;
  for (const HubOption& o : options) o(params);
  const SocketConfig* sockopt = SocketSettingsOf(settings);
  // Runs after the options, so the socket settings can only switch this on: an option that set it
  // to false is overridden, one that set it to true stands.
  if (sockopt != nullptr && sockopt->receive_original_dest_address()) {
    params.recv_orig_dest = true;
  }
  auto socket = ListenSystemPacket(ctx, address, port, sockopt);
  // Returns before the log line, so "listening" is reported only for a socket that did open.
  if (!socket) return std::unexpected(socket.error());
  errors::WriteToLog(newError("listening UDP on ", address.String(), ":", port.String()),
                     session::ExportIDToError(ctx));
  return Hub::Open(std::move(*socket), params);
}

void Register() {
  common::Must(RegisterProtocolConfigCreatorByName(
      "udp", [] { return std::unique_ptr<google::protobuf::Message>(new Config()); }));
  common::Must(RegisterTransportDialer(
      "udp", [](session::Context ctx, net::Destination dest, StreamSettings settings) {
        return DialUDP(std::move(ctx), std::move(dest), std::move(settings));
      }));
}

}  // namespace norrix::transport::internet::udp
