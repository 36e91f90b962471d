/*
 * Moves integers to and from bytes by shifting, most significant byte first, so the host's byte
 * order does not matter. Each byte array lives in its coroutine's frame and stays valid while the
 * read or write is suspended.
 */
#include "core/common/serial/numbers.h"

#include <array>

namespace norrix::serial {

Awaitable<Result<uint16_t>> ReadUint16(buf::ByteReader& src) {
  std::array<uint8_t, 2> b{};
  buf::IoResult r = co_await buf::ReadFull(src, b);
  if (r.err) co_return std::unexpected(r.err);
  co_return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

Awaitable<buf::IoResult> WriteUint16(buf::ByteWriter& dst, uint16_t v) {
  std::array<uint8_t, 2> b = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  buf::IoResult r = co_await dst.Write(b);
  co_return r;
}

Awaitable<buf::IoResult> WriteUint64(buf::ByteWriter& dst, uint64_t v) {
  std::array<uint8_t, 8> b{};
  // Fills from the end: the lowest byte goes to index 7, then the shift brings down the next one.
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  buf::IoResult r = co_await dst.Write(b);
  co_return r;
}

}  // namespace norrix::serial
