#pragma once
// HTTP proxy configuration messages.

#include <string_view>

#include "core/common/errors/errors.h"
#include "core/proxy/http/config.pb.h"

namespace norrix::proxy::http {

inline constexpr errors::Component newError{"core/proxy/http"};

using ServerConfig = ::norrix::core::proxy::http::ServerConfig;
using ClientConfig = ::norrix::core::proxy::http::ClientConfig;

// Whether `accounts` holds the user name with exactly this password (compared in constant time).
// An empty table accepts nobody.
bool HasAccount(const ServerConfig& config, std::string_view username, std::string_view password);

// Registers the creator of the HTTP proxy inbound (ServerConfig). Called once at start-up.
void Register();

}  // namespace norrix::proxy::http
