/*
 * Reads the system clock in whole seconds and builds generators that scatter times around a base,
 * which they capture by value.
 */
#include "core/common/protocol/time.h"

#include <chrono>

#include "core/common/dice/dice.h"

namespace norrix::protocol {

Timestamp NowTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimestampGenerator NewTimestampGenerator(Timestamp base, int32_t delta) {
  return [base, delta] { return base + dice::Roll(2 * delta) - delta; };
}

}  // namespace norrix::protocol
