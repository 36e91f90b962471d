/*
 * Creates the two headers that add nothing and registers a creator for each under its own
 * configuration type. The context and the settings are ignored, so the result is the same for any
 * configuration.
 */
#include "core/transport/internet/headers/noop/noop.h"

#include "core/common/registry.h"

namespace norrix::transport::internet::headers::noop {

std::shared_ptr<NoOpHeader> NewNoOpHeader(const session::Context&, const Config&) {
  return std::make_shared<NoOpHeader>();
}

std::shared_ptr<NoOpConnectionHeader> NewNoOpConnectionHeader(const session::Context&,
                                                              const ConnectionConfig&) {
  return std::make_shared<NoOpConnectionHeader>();
}

// The lambdas widen the concrete pointer to common::Object, so code that gets a header from the
// registry has to cast it back to the interface it needs.
void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context& ctx, const Config& c) -> Result<std::shared_ptr<common::Object>> {
        return NewNoOpHeader(ctx, c);
      }));
  common::Must(common::RegisterConfig<ConnectionConfig>(
      [](const session::Context& ctx, const ConnectionConfig& c)
          -> Result<std::shared_ptr<common::Object>> { return NewNoOpConnectionHeader(ctx, c); }));
}

}  // namespace norrix::transport::internet::headers::noop
