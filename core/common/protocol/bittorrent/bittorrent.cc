/*
 * Matches a probe against the first 20 bytes of a peer handshake, testing the length first so that
 * the later reads stay inside the probe.
 */
#include "core/common/protocol/bittorrent/bittorrent.h"

#include <algorithm>

#include "core/common/registry.h"

namespace norrix::protocol::bittorrent {
namespace {

const Error& NotBittorrentHeaderError() {
  static const Error err = errors::New("not bittorrent header");
  return err;
}

constexpr std::string_view kProtocolName = "BitTorrent protocol";

}  // namespace

Result<SniffHeader> SniffBittorrent(std::span<const uint8_t> probe) {
  // Even a first byte that cannot match gives no decision until 20 bytes have arrived.
  if (probe.size() < 1 + kProtocolName.size()) {
    return std::unexpected(common::NoDecisionError());
  }
  // The expected first byte is the name's own length, 19 (0x13); letter case counts.
  if (probe[0] == kProtocolName.size() &&
      std::equal(kProtocolName.begin(), kProtocolName.end(), probe.begin() + 1,
                 [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
    return SniffHeader{};
  }
  return std::unexpected(NotBittorrentHeaderError());
}

}  // namespace norrix::protocol::bittorrent
