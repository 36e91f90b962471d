// The configuration reader of norrixctl: comments, a byte order mark, any bytes at all.

#include "ext/encoding/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norrix::encoding::json::FuzzReadDocument(data, size);
  return 0;
}
