#include "core/app/proxyman/sniffing.h"

#include <utility>

namespace norrix::app::proxyman {

namespace {

// Private to this directory, so that only these two functions reach the value.
struct SniffingKey {
  SniffingConfig config;
};

}  // namespace

session::Context ContextWithSniffingConfig(const session::Context& ctx, SniffingConfig config) {
  return ctx.WithValue(SniffingKey{std::move(config)});
}

const SniffingConfig* SniffingConfigFromContext(const session::Context& ctx) {
  const SniffingKey* key = ctx.Value<SniffingKey>();
  return key ? &key->config : nullptr;
}

}  // namespace norrix::app::proxyman
