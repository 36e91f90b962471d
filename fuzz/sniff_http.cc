// The http sniffer over a session's first bytes.

#include "core/common/protocol/http/sniff.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckSniffed(protocol::http::SniffHTTP({data, size}));
  return 0;
}
