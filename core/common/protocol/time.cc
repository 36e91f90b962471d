#include "core/common/protocol/time.h"

#include <chrono>

#include "core/common/session/prng.h"

namespace norrix::protocol {

Timestamp NowTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimestampGenerator NewTimestampGenerator(Timestamp base, int32_t delta) {
  return [base, delta] { return base + session::internal::RandomIntn(2 * delta) - delta; };
}

}  // namespace norrix::protocol
