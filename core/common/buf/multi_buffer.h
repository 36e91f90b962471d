#pragma once
// MultiBuffer: an ordered list of Buffers whose contents, in order, are the bytes. It is the unit
// that every Reader and Writer exchanges.
//
// Whoever holds a MultiBuffer owns its buffers and hands it on by moving it; dropping it releases
// the buffers. The operations that take buffers out of a list leave no buffer referenced twice.
// The list may hold empty (and null) buffers; they count as empty wherever lengths are taken.
// Operations that empty a list keep its storage, so a caller can reuse it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"

namespace norrix::buf {

class MultiBuffer {
 public:
  MultiBuffer() = default;
  MultiBuffer(MultiBuffer&&) noexcept = default;
  MultiBuffer& operator=(MultiBuffer&&) noexcept = default;
  MultiBuffer(const MultiBuffer&) = delete;
  MultiBuffer& operator=(const MultiBuffer&) = delete;
  // Convenience: a list of one buffer.
  explicit MultiBuffer(Buffer b) { bufs_.push_back(std::move(b)); }

  // The total number of content bytes (not the number of buffers: that is size()).
  int32_t Len() const;
  // True when no buffer holds a byte (also for a list with no buffers).
  bool IsEmpty() const;
  // Copies the content from the front into dst, buffer by buffer, stopping after the first buffer
  // that did not fit whole (its leading part copied). Returns the count; the list is unchanged.
  int32_t Copy(std::span<uint8_t> dst) const;
  // The contents of all buffers as one text.
  std::string String() const;

  // The list itself.
  size_t size() const { return bufs_.size(); }
  void reserve(size_t n) { bufs_.reserve(n); }
  void push_back(Buffer b) { bufs_.push_back(std::move(b)); }
  Buffer& operator[](size_t i) { return bufs_[i]; }
  const Buffer& operator[](size_t i) const { return bufs_[i]; }
  Buffer& front() { return bufs_.front(); }
  Buffer& back() { return bufs_.back(); }
  auto begin() { return bufs_.begin(); }
  auto end() { return bufs_.end(); }
  auto begin() const { return bufs_.begin(); }
  auto end() const { return bufs_.end(); }
  // Releases every buffer; the storage of the list is kept.
  void clear() { bufs_.clear(); }
  // Releases the buffers from position n on (nothing when the list is no longer than n).
  void Truncate(size_t n) {
    if (n < bufs_.size()) bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(n), bufs_.end());
  }

 private:
  friend Buffer SplitFirst(MultiBuffer& mb);
  friend int32_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> dst);
  friend MultiBuffer SplitSize(MultiBuffer& mb, int32_t size);
  friend class BufferedReader;  // Skip drops every drained buffer in one step
  // Drops the first n slots (their buffers already moved out or released).
  void EraseFront(size_t n);

  std::vector<Buffer> bufs_;
};

// Operations on lists. Each changes the list it is given in place (`mb` becomes the rest).

// Appends all buffers of `src`, in order, behind those of `dest`; `src` is left with no buffers.
void MergeMulti(MultiBuffer& dest, MultiBuffer& src);
inline void MergeMulti(MultiBuffer& dest, MultiBuffer&& src) { MergeMulti(dest, src); }
// Appends bytes: first into the free tail of the last buffer (when there is one and it is not
// full), then into new buffers, each filled before the next is made.
void MergeBytes(MultiBuffer& dest, std::span<const uint8_t> src);
inline void MergeBytes(MultiBuffer& dest, std::string_view s) {
  MergeBytes(dest, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
// Releases every buffer in order; the list keeps its storage.
void ReleaseMulti(MultiBuffer& mb);
// Moves bytes from the front of `mb` into dst: drained buffers (and empty ones at the front, even
// when dst is already full) are released; a partly read buffer begins the rest. Returns the count.
int32_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> dst);
// Splits off and returns a first part of at most `size` bytes. When the first buffer holds more
// than `size` bytes, the first part is a new buffer with a copy of its first `size` bytes (which
// are consumed from it). Otherwise whole buffers move while the running total stays within
// `size`; a buffer is never cut in that case.
MultiBuffer SplitSize(MultiBuffer& mb, int32_t size);
// Takes the first buffer out of the list; a null buffer for an empty list.
Buffer SplitFirst(MultiBuffer& mb);

// Reads the source to its end into new buffers, each filled with ReadFullFrom up to 2048 bytes.
// An end of stream (or unexpected end of stream) ends it without an error; any other error comes
// back together with what was read before it.
Awaitable<std::pair<MultiBuffer, Error>> ReadFrom(ByteReader& src);
// Reads the source to its end into one contiguous block of exactly the total length (empty for an
// empty source). On error nothing is returned but the error.
Awaitable<Result<std::vector<uint8_t>>> ReadAllToBytes(ByteReader& src);

}  // namespace norrix::buf
