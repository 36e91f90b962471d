/*
 * Checks the sniffer's answers by turning each result into one text and comparing it with a table.
 */
#include "core/common/protocol/bittorrent/bittorrent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/registry.h"

namespace norrix::protocol::bittorrent {
namespace {

std::string Outcome(std::string_view probe) {
  Result<SniffHeader> r = SniffBittorrent(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()));
  // The domain is empty, so an accepted probe prints as "ok:bittorrent:" with a trailing colon.
  if (r) return "ok:" + std::string(r->Protocol()) + ":" + r->Domain();
  if (r.error() == common::NoDecisionError()) return "no decision";
  return r.error().String();
}

TEST(BittorrentSniffTest, Table) {
  // The peer handshake: length 19, the protocol name, reserved bytes, info hash, peer ID.
  const std::string handshake =
      "\x13"
      "BitTorrent protocol" +
      std::string(8, '\0') + "h";
  struct Case {
    std::string probe;
    std::string want;
  };
  // The cuts at 19 and 20 bytes lie on either side of the length limit. The two near misses change
  // one byte each: the length to 18, or the "p" to upper case. The length byte has its own literal
  // because "\x13B" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"", "no decision"},
      {handshake.substr(0, 19), "no decision"},
      {handshake.substr(0, 20), "ok:bittorrent:"},
      {handshake, "ok:bittorrent:"},
      {"\x12"
       "BitTorrent protocol",
       "not bittorrent header"},
      {"\x13"
       "BitTorrent Protocol",
       "not bittorrent header"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "not bittorrent header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.probe), c.want) << c.probe;
  }
}

}  // namespace
}  // namespace norrix::protocol::bittorrent
