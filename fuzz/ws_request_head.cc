// The WebSocket listener's reader of the upgrade request head, over the bytes read so far.

#include "core/transport/internet/websocket/websocket.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  auto parsed = transport::internet::websocket::ParseRequestHead(wire);
  // A head and an error at once, or an error without a status to answer it with, is a fault.
  if (parsed.head && parsed.error) __builtin_trap();
  if (parsed.error && parsed.status != 400 && parsed.status != 431) __builtin_trap();
  return 0;
}
