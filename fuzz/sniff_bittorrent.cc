// The bittorrent sniffer over a session's first bytes.

#include "core/common/protocol/bittorrent/bittorrent.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckSniffed(protocol::bittorrent::SniffBittorrent({data, size}));
  return 0;
}
