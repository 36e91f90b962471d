#pragma once
// The shared "cannot decide yet" answer of the protocol sniffers.
//
// Sniffers answer with this very error (never a copy) while they have seen too few bytes; callers
// tell a pending case from a real failure by comparing with it by identity. The process-wide
// no-decision error belongs to the common directory; until the sniffers are pointed at it, this
// accessor is the one place that makes the value, once.

#include "core/common/errors/errors.h"

namespace norrix::protocol {

inline const Error& SnifferNoDecisionError() {
  static const Error err = errors::New("not enough information for making a decision");
  return err;
}

}  // namespace norrix::protocol
