#pragma once
// The MTProto outbound: opens the service's obfuscated transport towards each session's target
// with a freshly drawn header (the session's connection type, abridged by default) and relays the
// session under AES-256-CTR both ways. It uses no secret and dials once.

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/proxy/mtproto/auth.h"
#include "core/proxy/proxy.h"

namespace norrix::proxy::mtproto {

class Client final : public proxy::Outbound {
 public:
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;
};

}  // namespace norrix::proxy::mtproto
