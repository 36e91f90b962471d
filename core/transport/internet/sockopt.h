#pragma once
// The socket options of SocketConfig, set on a socket between its creation and its connect or
// bind. Each function stops at the first failure and returns it; callers only log it.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/transport/internet/config.h"

namespace norrix::transport::internet {

// Options of an outgoing socket of `network` ("tcp4", "udp6", ...): SO_MARK, then (TCP only)
// TCP_FASTOPEN_CONNECT, then IP_TRANSPARENT.
Error ApplyOutboundSocketOptions(std::string_view network, int fd, const SocketConfig& config);

// Binds an outgoing UDP socket to a source address of 4 or 16 bytes, with SO_REUSEADDR first.
Error BindAddr(int fd, std::span<const uint8_t> ip, uint32_t port);

// Options of a listening socket of `network`: (TCP only) TCP_FASTOPEN, then IP_TRANSPARENT, then
// (UDP only) IP_RECVORIGDSTADDR.
Error ApplyInboundSocketOptions(std::string_view network, int fd, const SocketConfig& config);

// "tcp4", "tcp6", "udp4", "udp6" for a socket of that kind and address family.
std::string NetworkName(bool tcp, bool v6);

}  // namespace norrix::transport::internet
