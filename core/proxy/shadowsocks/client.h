#pragma once
// The Shadowsocks outbound: carries each session, TCP or UDP, to one of its upstream servers,
// taken round-robin (5 dial attempts, 0/100/200/300/400 ms apart).

#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/proxy/dial.h"
#include "core/proxy/shadowsocks/account.h"

namespace norrix::proxy::shadowsocks {

class Client final : public proxy::ServerListOutbound {
 public:
  using ServerListOutbound::ServerListOutbound;

  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;
};

// "0 server" without servers; "failed to parse server spec" when an entry cannot be built.
Result<std::shared_ptr<Client>> NewClient(const session::Context& ctx, const ClientConfig& config);

}  // namespace norrix::proxy::shadowsocks
