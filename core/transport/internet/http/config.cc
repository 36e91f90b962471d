#include "core/common/dice/dice.h"
#include "core/transport/internet/http/http.h"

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

bool IsValidHost(const Config& config, std::string_view host) {
  if (config.host().empty()) return host == kPlaceholderHost;
  for (const std::string& h : config.host()) {
    if (h == host) return true;
  }
  return false;
}

}  // namespace norrix::transport::internet::http
