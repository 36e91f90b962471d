/*
 * Derives a destination and an effective cipher from request settings, and carries a request
 * header through a context.
 */
#include "core/common/protocol/headers.h"

namespace norrix::protocol {
namespace {

// Context values are looked up by type, so this file-local wrapper keeps the header apart from
// other stored values.
struct RequestHeaderValue {
  std::shared_ptr<const RequestHeader> header;
};

}  // namespace

net::Destination RequestHeader::Destination() const {
  return net::Destination{address, port,
                          command == RequestCommand::kUDP ? net::Network::UDP : net::Network::TCP};
}

SecurityType GetSecurityType(const SecurityConfig* config) {
  // The null test must come first, since the second test dereferences config.
  if (config == nullptr || config->type() == SecurityType::AUTO) {
    return SecurityType::CHACHA20_POLY1305;
  }
  return config->type();
}

session::Context ContextWithRequestHeader(const session::Context& ctx,
                                          std::shared_ptr<const RequestHeader> header) {
  return ctx.WithValue(RequestHeaderValue{std::move(header)});
}

std::shared_ptr<const RequestHeader> RequestHeaderFromContext(const session::Context& ctx) {
  const RequestHeaderValue* v = ctx.Value<RequestHeaderValue>();
  // A stored null header and no stored header look the same to the caller.
  return v ? v->header : nullptr;
}

}  // namespace norrix::protocol
