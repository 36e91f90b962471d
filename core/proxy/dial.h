#pragma once
// Reaching an upstream server of a client-side proxy: the round-robin pick, the dial attempts
// with their pauses, and the connection's close when the session is done with it.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/network.h"
#include "core/common/protocol/server_spec.h"
#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"

namespace norrix::proxy {

struct ServerConnection {
  transport::internet::ConnectionPtr conn;
  std::shared_ptr<protocol::ServerSpec> server;
};

// Up to `attempts` dials (retry::ExponentialBackoff with `step_ms`), each to the picker's next
// server, over `network` when given (a UDP session reaching its server over UDP) and else over
// the server's own. The retry's error when every attempt failed ("no server available", in the
// component's name, for an attempt that found no server).
Awaitable<Result<ServerConnection>> DialServer(const session::Context& ctx,
                                               const errors::Component& component,
                                               protocol::ServerPicker& picker,
                                               transport::internet::Dialer& dialer,
                                               uint32_t attempts, uint32_t step_ms,
                                               std::optional<net::Network> network = {});

// Closes the connection when it goes out of scope; a failure to close is logged with the session
// ID under the component's name.
class CloseOnExit {
 public:
  CloseOnExit(transport::internet::ConnectionPtr conn, const errors::Component& component,
              session::ID id)
      : conn_(std::move(conn)), component_(component), id_(id) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit();
  // Leaves the connection to the caller (the relay that closes it from now on).
  transport::internet::ConnectionPtr Release() { return std::move(conn_); }

 private:
  transport::internet::ConnectionPtr conn_;
  const errors::Component& component_;
  session::ID id_;
};

}  // namespace norrix::proxy
