#pragma once
// The SOCKS inbound: a SOCKS 4, 4a and 5 server with an optional SOCKS 5 UDP relay.
//
// A TCP connection carries one handshake and then either a CONNECT session, relayed through the
// dispatcher, or a UDP association, which lasts as long as the client keeps that connection open.
// The UDP worker of the same inbound relays datagrams only for client addresses that hold an open
// association.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/task/task.h"
#include "core/features/policy/policy.h"
#include "core/proxy/proxy.h"
#include "core/proxy/relay.h"
#include "core/proxy/socks/config.h"

namespace norrix::buf {
class BufferedReader;
}

namespace norrix::proxy::socks {

// The client addresses that hold open UDP associations, each with its number of associations.
// Addresses compare as host addresses: an address never holds the IPv4-mapped IPv6 form (it is
// made an IPv4 address when it is built), so a TCP client and its datagrams match whichever
// socket family carried them.
class AssociationTable {
 public:
  void Add(const net::Address& ip);
  // Removes one association; the address leaves the table when it has none left.
  void Remove(const net::Address& ip);
  bool Contains(const net::Address& ip) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<net::Address, uint32_t> counts_;
};

class Server final : public proxy::Inbound {
 public:
  Server(std::shared_ptr<const ServerConfig> config,
         std::shared_ptr<features::policy::Manager> policy_manager);

  // TCP, and UDP when the UDP relay is enabled.
  std::vector<net::Network> Network() const override;

  // TCP: one handshake, then a CONNECT relay or a UDP association. UDP: the relay of one client
  // source's datagrams. Any other network fails with "unknown network: ".
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  // The session policy of `user_level`, its idle time replaced by the deprecated `timeout` when
  // that is set and the level is 0 (a set `timeout` is logged as deprecated).
  features::policy::Session Policy() const;

  const AssociationTable& associations() const { return associations_; }

 private:
  // What a handshake decided: a CONNECT to `dest`, or a UDP association of `client`; the reader
  // holds what the client sent behind its request.
  struct Accepted {
    bool udp = false;
    net::Destination dest;
    net::Address client;
    std::shared_ptr<buf::BufferedReader> reader;
  };
  Awaitable<Error> ProcessTCP(session::Context ctx,
                              std::shared_ptr<transport::internet::Connection> conn,
                              std::shared_ptr<features::routing::Dispatcher> dispatcher);
  // Everything before the relay: the handshake, then either a whole UDP association (nothing
  // left to relay afterwards: no relay) or the CONNECT relay made ready.
  Awaitable<Result<std::shared_ptr<proxy::Relay>>> Prepare(
      const session::Context& ctx, const std::shared_ptr<transport::internet::Connection>& conn,
      features::routing::Dispatcher& dispatcher);
  // The handshake under the handshake deadline, with its access record and logs.
  Awaitable<Result<Accepted>> Accept(const session::Context& ctx,
                                     const std::shared_ptr<transport::internet::Connection>& conn);
  // Holds a UDP association (already in the table for `client`, unless that is none) until the
  // client closes the connection, then ends it.
  Awaitable<Error> HandleUDP(std::shared_ptr<buf::BufferedReader> reader,
                             const net::Address& client);
  Awaitable<Error> HandleUDPPayload(session::Context ctx,
                                    std::shared_ptr<transport::internet::Connection> conn,
                                    std::shared_ptr<features::routing::Dispatcher> dispatcher);

  const std::shared_ptr<const ServerConfig> config_;
  const std::shared_ptr<features::policy::Manager> policy_manager_;
  AssociationTable associations_;
};

// The server of the configuration; takes the policy manager from the instance in the context.
Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config);

}  // namespace norrix::proxy::socks
