#pragma once
// Recognises the BitTorrent peer handshake from the first bytes of a session.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace norrix::protocol::bittorrent {

// The handshake names no host, so the domain is always empty.
struct SniffHeader {
  std::string_view Protocol() const { return "bittorrent"; }
  const std::string& Domain() const {
    static const std::string empty;
    return empty;
  }
};

// Answers the header when the probe starts with byte 19 and "BitTorrent protocol", the shared
// no-decision error (common::NoDecisionError()) for fewer than 20 bytes, otherwise
// "not bittorrent header".
Result<SniffHeader> SniffBittorrent(std::span<const uint8_t> probe);

}  // namespace norrix::protocol::bittorrent
