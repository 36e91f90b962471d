// The DNS app's reader of answers from name servers (compression pointers, counts, record data).

#include "core/app/dns/dnsmsg.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)app::dns::ParseResponse(std::span<const uint8_t>(data, size));
  return 0;
}
