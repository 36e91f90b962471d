#pragma once
// The TCP transport ("tcp"): a proxy protocol over a plain TCP connection, optionally disguised by
// a connection header; and the original destination of a connection that the firewall
// redirected to a listener.

#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/tcp/config.pb.h"

namespace norrix::transport::internet::tcp {

inline constexpr errors::Component newError{"core/transport/internet/tcp"};

using Config = ::norrix::core::transport::internet::tcp::Config;

// Registers the settings creator, the dial function and the listen function under "tcp".
void Register();

// The destination that a Linux REDIRECT rule replaced, read from the accepted socket (IPv4 only).
Result<net::Destination> GetOriginalDestination(const Connection& conn);

}  // namespace norrix::transport::internet::tcp
