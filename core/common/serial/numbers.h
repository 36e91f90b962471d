#pragma once
// Big-endian numbers over byte streams.

#include <cstdint>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/errors/errors.h"

namespace norrix::serial {

// Reads exactly two bytes. Fewer give the source's error: EndOfStream() when none arrived,
// UnexpectedEndOfStream() after one.
Awaitable<Result<uint16_t>> ReadUint16(buf::ByteReader& src);
// Writes the two (eight) bytes with one write and returns that write's result.
Awaitable<buf::IoResult> WriteUint16(buf::ByteWriter& dst, uint16_t v);
Awaitable<buf::IoResult> WriteUint64(buf::ByteWriter& dst, uint64_t v);

}  // namespace norrix::serial
