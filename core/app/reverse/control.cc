/*
 * Picks a loop for background tasks, recognises the control address and builds the control
 * message, which is padded by FillInRandom before EncodeControl serialises it.
 */
#include "core/app/reverse/control.h"

#include <openssl/rand.h>

#include "core/common/common.h"
#include "core/common/dice/dice.h"
#include "core/common/task/loops.h"

namespace norrix::app::reverse {

namespace {
constexpr int kMaxPadding = 64;  // lengths 0 to 63
}  // namespace

Executor HereOrAnyLoop() { return task::CurrentLoop().value_or(task::DefaultLoops().Next()); }

// The family is tested first, so Domain() is read only from an address that holds a domain.
bool IsInternalDomain(const net::Destination& dest) {
  return dest.address.Family() == net::AddressFamily::kDomain &&
         dest.address.Domain() == kReverseInternalDomain;
}

void FillInRandom(Control& msg) {
  // A roll of 0 leaves the padding empty and skips the random source.
  const int n = dice::Roll(kMaxPadding);
  std::string padding(static_cast<size_t>(n), '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(padding.data()), n) != 1) {
    common::Must(newError("no random bytes for the control padding"));
  }
  msg.set_random(std::move(padding));
}

std::string EncodeControl(const Control& msg) {
  std::string out;
  // Serialising a message of known fields into a string cannot fail.
  msg.SerializeToString(&out);
  return out;
}

}  // namespace norrix::app::reverse
