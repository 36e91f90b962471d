#pragma once
// Private to core/common/buf.

#include "core/common/errors/errors.h"

namespace norrix::buf {

constexpr errors::Component newError{"core/common/buf"};

// A source may return 0 bytes and no error; after this many such reads in a row it is cut off.
inline constexpr int kMaxEmptyReads = 64;

// The error of a source cut off after kMaxEmptyReads empty reads.
inline Error TooManyEmptyReads() { return newError("Reader returns too many empty payloads."); }

}  // namespace norrix::buf
