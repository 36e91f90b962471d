/*
 * Turns the transport's settings into host names, a path and a TLS configuration, with defaults
 * for an unset host or path. An empty host list means the placeholder both when a host is picked
 * and when one is checked, so two sides without hosts agree.
 */
#include "core/common/dice/dice.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/http/session.h"

namespace norrix::transport::internet::http {

std::vector<std::string> GetHosts(const Config& config) {
  if (config.host().empty()) return {std::string(kPlaceholderHost)};
  return {config.host().begin(), config.host().end()};
}

std::string GetNormalizedPath(const Config& config) {
  const std::string& p = config.path();
  if (p.empty()) return "/";
  if (p.front() == '/') return p;
  return "/" + p;
}

std::string GetRandomHost(const Config& config) {
  if (config.host().empty()) return std::string(kPlaceholderHost);
  return config.host(dice::Roll(config.host_size()));
}

// Turns a null configuration into an error, so a caller that gets a value can dereference it.
Result<const tls::Config*> RequireTls(const StreamSettings& settings) {
  const tls::Config* tls_config = tls::ConfigFromStreamSettings(settings);
  if (tls_config == nullptr) {
    return std::unexpected(newError("TLS must be enabled for http transport.").AtWarning());
  }
  return tls_config;
}

bool IsValidHost(const Config& config, std::string_view host) {
  // Once hosts are configured, the placeholder is refused unless it is listed itself.
  if (config.host().empty()) return host == kPlaceholderHost;
  for (const std::string& h : config.host()) {
    if (h == host) return true;
  }
  return false;
}

}  // namespace norrix::transport::internet::http
