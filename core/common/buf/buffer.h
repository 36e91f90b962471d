#pragma once
// Buffer: the unit of relayed data, a pooled 2048-byte block with a read index and a write index.
//
// The content is the bytes between the two indices: writes append at the end, reads consume from
// the start. A Buffer is a move-only handle: moving it hands the block on, and the block goes back
// to the pool when the handle is released or destroyed. A default-made or moved-from Buffer is
// null (no storage); Len and IsEmpty also answer for it (0 and true).
//
// Positions given to BytesRange, BytesFrom, BytesTo, Resize and Advance may be negative: a
// negative position counts from the end of the content (Len is added once).
//
// Every index is checked, in release builds too: a position outside the storage or the content
// (as each operation states) is a programming error and stops the process with a message, so a
// wrong length from a codec can never touch memory outside the block.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/buf/io.h"
#include "core/common/bytespool/pool.h"
#include "core/common/errors/errors.h"

namespace norrix::buf {

// The storage size of a Buffer.
inline constexpr int32_t kSize = 2048;

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // Gives the storage back to the pool and makes this buffer null. Does nothing on a null buffer.
  void Release();
  // Empties the content (both indices to 0) and keeps the storage.
  void Clear();

  bool IsNull() const { return v_.IsNull(); }
  int32_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return start_ == end_; }
  // No room left at the tail (bytes may still have been consumed at the front).
  bool IsFull() const { return !IsNull() && end_ == StorageLen(); }

  // Views of the content; no copy. They stay valid until the buffer is changed or released.
  std::span<uint8_t> Bytes() { return {Data() + start_, Data() + end_}; }
  std::span<const uint8_t> Bytes() const { return {Data() + start_, Data() + end_}; }
  // Content [from, to), [from, Len), [0, to). Positions must fall within the content.
  std::span<uint8_t> BytesRange(int32_t from, int32_t to);
  std::span<uint8_t> BytesFrom(int32_t from);
  std::span<uint8_t> BytesTo(int32_t to);
  // The content as text.
  std::string String() const;

  // The byte at content position i. i may reach past the content (into the free tail) but not
  // past the storage.
  uint8_t Byte(int32_t i) const;
  void SetByte(int32_t i, uint8_t b);

  // Reserves n bytes at the tail, returns them (not cleared) and grows the content over them.
  // end + n must stay within the storage ("extending out of bound").
  std::span<uint8_t> Extend(int32_t n);
  // The end becomes start + to, then the start becomes start + from (both relative to the old
  // start); the content may grow into the free tail. to < from stops with "Invalid slice"; the
  // new indices must stay within the storage.
  void Resize(int32_t from, int32_t to);
  // Consumes `from` bytes at the front; the start must stay within the content.
  void Advance(int32_t from);

  // Appends as much as fits and returns that count (the rest is dropped without an error).
  int32_t Write(std::span<const uint8_t> src);
  int32_t WriteString(std::string_view s);
  // Appends one byte, or returns "buffer full" when there is no room.
  Error WriteByte(uint8_t b);

  // One read of the source into the free tail; the end grows by the count. Returns the count and
  // the source's error as it came.
  Awaitable<IoResult> ReadFrom(ByteReader& src);
  // Reads exactly `size` bytes into the tail (see ReadFull), advancing the end by what arrived,
  // also on failure. When end + size passes the storage: 0 and "out of bound: " + (end + size).
  Awaitable<IoResult> ReadFullFrom(ByteReader& src, int32_t size);

  // Consumes up to dst.size() bytes into dst. An empty buffer returns 0 and EndOfStream(); a read
  // that empties the buffer resets both indices to 0, so the whole storage is free again.
  IoResult Read(std::span<uint8_t> dst);

 private:
  friend Buffer New();
  explicit Buffer(bytespool::Slice v) : v_(std::move(v)) {}
  uint8_t* Data() { return v_.data(); }
  const uint8_t* Data() const { return v_.data(); }
  int32_t StorageLen() const { return static_cast<int32_t>(v_.size()); }
  // Applies the negative-position rule.
  int32_t Pos(int32_t p) const { return p < 0 ? p + Len() : p; }

  bytespool::Slice v_;
  int32_t start_ = 0;
  int32_t end_ = 0;
};

// A new, empty buffer with 2048 bytes of storage from the pool. The storage is not cleared.
Buffer New();
// The same as New(); a Buffer is already a plain value. Kept for handshake code that parses in a
// short-lived local buffer.
inline Buffer StackNew() { return New(); }

}  // namespace norrix::buf
