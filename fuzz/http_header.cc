// The HTTP header disguise: the reader of the peer's header (up to the empty line); what it gives
// back is what came behind the header.

#include "core/transport/internet/headers/http/http.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  fuzz::InputReader reader(wire, fuzz::ReadSizeFor(wire));
  auto rest = fuzz::RunSync(transport::internet::headers::http::ReadHeader(reader));
  if (rest && !rest->IsNull() && rest->Len() > static_cast<int32_t>(size)) __builtin_trap();
  return 0;
}
