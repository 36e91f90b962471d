#pragma once
// Process-wide pools of reusable byte blocks in four size classes (2 KiB to 128 KiB, each four
// times the previous). Allocation never fails and never blocks: a class without a free block makes
// a new, zero-filled one. The free lists are caches: they keep a bounded number of idle blocks and
// drop the rest. Storage is not cleared on reuse, so a reused block keeps old bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace norrix::bytespool {

// The class sizes, smallest first.
inline constexpr std::array<int32_t, 4> kClassSizes = {2048, 8192, 32768, 131072};

// An owned block of bytes: a length within a fixed capacity. Move-only; the block is freed with
// the Slice unless it is handed back to a pool with Free (or a Pool's Put).
class Slice {
 public:
  Slice() = default;
  // A fresh, zero-filled block whose length and capacity are `size`.
  explicit Slice(size_t size);
  Slice(Slice&& o) noexcept;
  Slice& operator=(Slice&& o) noexcept;
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  ~Slice();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool IsNull() const { return data_ == nullptr; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

  // Sets the length; it must stay within the capacity (checked: a larger one stops the process).
  void Resize(size_t n);

 private:
  friend class Pool;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// One size class: a free list safe for concurrent use.
class Pool {
 public:
  Pool(int32_t size, size_t max_idle);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int32_t Size() const { return size_; }
  // A block of at least the class size, its length reset to its full capacity.
  Slice Get();
  // Takes a block back (its length reset to its capacity). A null slice is ignored.
  void Put(Slice s);

 private:
  struct Shared;
  int32_t size_;
  int index_;
  std::unique_ptr<Shared> shared_;
};

// The first class whose size is at least `size`, or nullptr when `size` exceeds 131072.
Pool* GetPool(int32_t size);

// A block from the class that fits `size` (its length is the class size, not `size`); when no
// class fits, a fresh block of exactly `size` bytes.
Slice Alloc(int32_t size);

// Resets the block to its full capacity and files it under the largest class not larger than that
// capacity; a block smaller than 2048 bytes is dropped.
void Free(Slice s);

}  // namespace norrix::bytespool
