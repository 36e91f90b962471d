#pragma once
// Hexadecimal text of bytes and back, for golden values in tests.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/testing/hex.h"

namespace norrix::proxy::quorm::testing {

using ::norrix::testing::Hex;
using ::norrix::testing::Unhex;

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace norrix::proxy::quorm::testing
