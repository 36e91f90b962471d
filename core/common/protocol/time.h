#pragma once
// Timestamps for time-based authentication.

#include <cstdint>
#include <functional>

namespace norrix::protocol {

// Whole seconds since the Unix epoch.
using Timestamp = int64_t;
using TimestampGenerator = std::function<Timestamp()>;

Timestamp NowTime();

// Each call gives base + r - delta for a fresh random r in [0, 2 * delta), so the results lie in
// [base - delta, base + delta - 1]. `delta` must be positive.
TimestampGenerator NewTimestampGenerator(Timestamp base, int32_t delta);

}  // namespace norrix::protocol
