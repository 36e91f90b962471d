/*
 * Checks a user name and password against the configured accounts, and registers NewServer as the
 * creator for ServerConfig.
 */
#include "core/proxy/http/config.h"

#include <string>

#include "core/common/common.h"
#include "core/common/compare/compare.h"
#include "core/common/registry.h"
#include "core/proxy/http/server.h"

namespace norrix::proxy::http {

bool HasAccount(const ServerConfig& config, std::string_view username, std::string_view password) {
  auto it = config.accounts().find(std::string(username));
  // An unknown name ends the test at its first half, so the end iterator is never read.
  return it != config.accounts().end() && compare::SecretsEqual(it->second, password);
}

void Register() {
  common::Must(common::RegisterConfig<ServerConfig>(
      [](const session::Context& ctx, const ServerConfig& config)
          -> Result<std::shared_ptr<common::Object>> { return NewServer(ctx, config); }));
}

}  // namespace norrix::proxy::http
