#pragma once
// An inbound's work by network, and a client's datagrams on the inbound side: each to the
// destination it names, the answers back to the client, written from whichever task has them.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/network.h"
#include "core/common/protocol/headers.h"
#include "core/common/session/context.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/internet/dialer.h"

namespace norrix::proxy {

// An inbound's Process for the network it is given: `tcp()` for a stream connection, `udp()` for
// a UDP session (each makes the coroutine that serves it); any other network fails with "unknown
// network: " and its name, in the component's name.
inline Awaitable<Error> UnknownNetwork(const errors::Component& component, net::Network network) {
  co_return component("unknown network: ", std::string(net::NetworkName(network)));
}
template <typename Tcp, typename Udp>
Awaitable<Error> ByNetwork(net::Network network, const errors::Component& component, Tcp&& tcp,
                           Udp&& udp) {
  switch (network) {
    case net::Network::TCP:
      return tcp();
    case net::Network::UDP:
      return udp();
    default:
      return UnknownNetwork(component, network);
  }
}

// Sends the datagram to the client through its connection on the connection's executor, without
// waiting for the write: a reply that cannot be written is lost like any datagram.
void SendDatagram(transport::internet::ConnectionPtr conn, buf::Buffer datagram);

// The request a client's datagram names, the buffer left holding its payload; nothing drops the
// datagram (the decoder logs why).
using DecodeDatagram = std::function<std::optional<protocol::RequestHeader>(buf::Buffer& datagram)>;
// The datagram that carries a reply to the client, for the request that first reached the
// reply's destination, or why it cannot be made.
using EncodeReply = std::function<Result<buf::Buffer>(const session::Context& reply_ctx,
                                                      const protocol::RequestHeader& request,
                                                      std::span<const uint8_t> payload)>;

// Serves a client's datagram flow on `conn` until its reads end, and returns their error. Each
// datagram that decodes goes to its destination through a per-destination UDP dispatcher, under a
// context of the flow's own (the routed sessions end with the flow); each reply is encoded and
// sent on `conn`. A reply that cannot be encoded is logged at Warning as `encode_failed` in the
// component's name.
Awaitable<Error> ServeDatagrams(const session::Context& ctx,
                                transport::internet::ConnectionPtr conn,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                DecodeDatagram decode, EncodeReply encode,
                                const errors::Component& component, const char* encode_failed);

}  // namespace norrix::proxy
