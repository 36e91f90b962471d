/*
 * Implements a pooled byte block whose content lies between two indices, kept so that 0 <= start_
 * <= end_ <= storage length. New takes a block from one shared pool and Release puts it back
 * there; in between, writes and reads from a source move end_ forward, while consuming moves
 * start_. Bad positions end the process, whereas running out of room gives a short count or an
 * error.
 */
#include "core/common/buf/buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/common/buf/internal.h"

namespace norrix::buf {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The pool is looked up once, on first use; New and Release must share it so that blocks return
// where they came from.
bytespool::Pool& Class0() {
  static bytespool::Pool* pool = bytespool::GetPool(kSize);
  return *pool;
}

}  // namespace

Buffer New() {
  bytespool::Slice v = Class0().Get();
  // A block filed under the smallest class may be larger; a Buffer always offers 2048 bytes.
  v.Resize(kSize);
  return Buffer(std::move(v));
}

Buffer::Buffer(Buffer&& o) noexcept
    : v_(std::move(o.v_)), start_(std::exchange(o.start_, 0)), end_(std::exchange(o.end_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Without this check, self-assignment would release the very block it is meant to keep.
  // Releasing first returns the old block to the pool before its handle is overwritten.
  if (this != &o) {
    Release();
    v_ = std::move(o.v_);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
  }
  return *this;
}

void Buffer::Release() {
  if (!v_.IsNull()) Class0().Put(std::move(v_));
  start_ = 0;
  end_ = 0;
}

void Buffer::Clear() {
  start_ = 0;
  end_ = 0;
}

std::span<uint8_t> Buffer::BytesRange(int32_t from, int32_t to) {
  from = Pos(from);
  to = Pos(to);
  // Positions are already resolved here: with 6 bytes of content, -2 has become 4, while -7 has
  // become -1 and is refused.
  if (from < 0 || to < from || to > Len()) Fatal("buf: view outside the content");
  return {Data() + start_ + from, Data() + start_ + to};
}

std::span<uint8_t> Buffer::BytesFrom(int32_t from) { return BytesRange(from, Len()); }

std::span<uint8_t> Buffer::BytesTo(int32_t to) { return BytesRange(0, Pos(to)); }

std::string Buffer::String() const {
  auto b = Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

uint8_t Buffer::Byte(int32_t i) const {
  // The 64-bit sum cannot overflow before the check. A negative i is not counted from the end
  // here; it addresses bytes before start_.
  int64_t at = int64_t{start_} + i;
  if (at < 0 || at >= StorageLen()) Fatal("buf: byte index outside the storage");
  return Data()[at];
}

void Buffer::SetByte(int32_t i, uint8_t b) {
  int64_t at = int64_t{start_} + i;
  if (at < 0 || at >= StorageLen()) Fatal("buf: byte index outside the storage");
  Data()[at] = b;
}

std::span<uint8_t> Buffer::Extend(int32_t n) {
  int64_t end = int64_t{end_} + n;
  if (n < 0 || end > StorageLen()) Fatal("extending out of bound");
  std::span<uint8_t> ext(Data() + end_, Data() + end);
  end_ = static_cast<int32_t>(end);
  return ext;
}

void Buffer::Resize(int32_t from, int32_t to) {
  from = Pos(from);
  to = Pos(to);
  if (to < from) Fatal("Invalid slice");
  // Both new indices are computed from the old start_ before either is stored. With start_ 2,
  // Resize(1, 4) gives start_ 3 and end_ 6.
  int64_t end = int64_t{start_} + to;
  int64_t start = int64_t{start_} + from;
  if (start < 0 || end > StorageLen()) Fatal("buf: resize outside the storage");
  end_ = static_cast<int32_t>(end);
  start_ = static_cast<int32_t>(start);
}

void Buffer::Advance(int32_t from) {
  from = Pos(from);
  int64_t start = int64_t{start_} + from;
  if (start < 0 || start > end_) Fatal("buf: advance outside the content");
  start_ = static_cast<int32_t>(start);
}

int32_t Buffer::Write(std::span<const uint8_t> src) {
  int32_t room = StorageLen() - end_;
  // The minimum is taken in size_t, so a huge source is capped before the narrowing cast.
  int32_t n = static_cast<int32_t>(std::min<size_t>(src.size(), static_cast<size_t>(room)));
  if (n > 0) std::memcpy(Data() + end_, src.data(), static_cast<size_t>(n));
  end_ += n;
  return n;
}

int32_t Buffer::WriteString(std::string_view s) {
  return Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

Error Buffer::WriteByte(uint8_t b) {
  if (end_ == StorageLen()) return newError("buffer full");
  Data()[end_++] = b;
  return {};
}

Awaitable<IoResult> Buffer::ReadFrom(ByteReader& src) {
  // The span points into this block across the suspension, so the buffer must not be moved,
  // released or written until the read completes.
  std::span<uint8_t> tail(Data() + end_, Data() + StorageLen());
  IoResult r = co_await src.Read(tail);
  end_ += static_cast<int32_t>(std::min(r.n, tail.size()));
  co_return r;
}

Awaitable<IoResult> Buffer::ReadFullFrom(ByteReader& src, int32_t size) {
  int64_t end = int64_t{end_} + size;
  // Checked before reading, so a refused request takes nothing from the source: end_ 2040 plus
  // size 10 reports 2050.
  if (size < 0 || end > StorageLen()) co_return IoResult{0, newError("out of bound: ", end)};
  std::span<uint8_t> dst(Data() + end_, static_cast<size_t>(size));
  IoResult r = co_await ReadFull(src, dst);
  end_ += static_cast<int32_t>(r.n);
  co_return r;
}

IoResult Buffer::Read(std::span<uint8_t> dst) {
  // Emptiness is tested first, so a zero-length dst on a buffer with content returns 0 without an
  // error.
  if (IsEmpty()) return {0, EndOfStream()};
  size_t n = std::min(dst.size(), static_cast<size_t>(Len()));
  if (n > 0) std::memcpy(dst.data(), Data() + start_, n);
  if (n == static_cast<size_t>(Len())) {
    Clear();
  } else {
    start_ += static_cast<int32_t>(n);
  }
  return {n, {}};
}

}  // namespace norrix::buf
