// The HTTP proxy's request and response heads: the request head a client sends to the inbound,
// and the head of the response an upstream sends back to a plain (non-CONNECT) request.

#include <string_view>

#include "core/proxy/http/protocol.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks which head the rest is read as.
  std::span<const uint8_t> wire(data + 1, size - 1);
  if (data[0] & 1) {
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
    auto r = proxy::http::ParseResponse(wire, kMethods[(data[0] >> 1) % 4]);
    if (r && *r && (*r)->head_size > wire.size()) __builtin_trap();
    return 0;
  }
  auto r = proxy::http::ParseRequest(wire);
  if (r && *r) {
    if ((*r)->head_size > wire.size()) __builtin_trap();
    // What the inbound forwards upstream must be writable for whatever it accepted.
    (void)proxy::http::RequestHead((*r)->message);
  }
  return 0;
}
