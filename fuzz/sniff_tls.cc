// The tls sniffer over a session's first bytes.

#include "core/common/protocol/tls/sniff.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckSniffed(protocol::tls::SniffTLS({data, size}));
  return 0;
}
