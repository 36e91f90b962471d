/*
 * Implements the list operations that move content between buffers, byte spans and byte sources.
 * Whole buffers change hands by move, and bytes are copied only where a buffer is cut or a span is
 * involved. Functions that take from the front first move out or release the leading buffers and
 * then drop their slots in one EraseFront, so the remaining list shifts just once.
 */
#include "core/common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>

namespace norrix::buf {

int32_t MultiBuffer::Len() const {
  int32_t n = 0;
  for (const Buffer& b : bufs_) n += b.Len();
  return n;
}

bool MultiBuffer::IsEmpty() const {
  return std::all_of(bufs_.begin(), bufs_.end(), [](const Buffer& b) { return b.IsEmpty(); });
}

int32_t MultiBuffer::Copy(std::span<uint8_t> dst) const {
  size_t total = 0;
  for (const Buffer& b : bufs_) {
    auto bytes = b.Bytes();
    size_t n = std::min(bytes.size(), dst.size() - total);
    // memcpy must not be given a null pointer even for zero bytes, and an empty buffer or span may
    // have one.
    if (n > 0) std::memcpy(dst.data() + total, bytes.data(), n);
    total += n;
    if (n < bytes.size()) break;
  }
  return static_cast<int32_t>(total);
}

std::string MultiBuffer::String() const {
  std::string out;
  out.reserve(static_cast<size_t>(Len()));
  for (const Buffer& b : bufs_) {
    auto bytes = b.Bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

void MultiBuffer::EraseFront(size_t n) {
  bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(n));
}

void MergeMulti(MultiBuffer& dest, MultiBuffer& src) {
  // Merging a list into itself would end with clear() dropping every buffer.
  if (&dest == &src) return;
  dest.reserve(dest.size() + src.size());
  for (Buffer& b : src) dest.push_back(std::move(b));
  src.clear();
}

void MergeBytes(MultiBuffer& dest, std::span<const uint8_t> src) {
  if (dest.size() > 0) {
    Buffer& last = dest.back();
    // Write takes what fits and returns the count: a last buffer with 48 bytes free takes 48 of
    // 100, and 52 go on to a new one.
    if (!last.IsNull() && !last.IsFull()) src = src.subspan(static_cast<size_t>(last.Write(src)));
  }
  while (!src.empty()) {
    Buffer b = New();
    src = src.subspan(static_cast<size_t>(b.Write(src)));
    dest.push_back(std::move(b));
  }
}

void ReleaseMulti(MultiBuffer& mb) {
  for (Buffer& b : mb) b.Release();
  mb.clear();
}

int32_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> dst) {
  size_t total = 0;
  size_t drained = 0;
  for (Buffer& b : mb.bufs_) {
    total += b.Read(dst.subspan(total)).n;
    // Bytes left over mean that dst is full. An empty buffer passes this test even with no room in
    // dst.
    if (!b.IsEmpty()) break;
    b.Release();
    ++drained;
  }
  mb.EraseFront(drained);
  return static_cast<int32_t>(total);
}

MultiBuffer SplitSize(MultiBuffer& mb, int32_t size) {
  MultiBuffer first;
  if (mb.size() == 0) return first;
  if (size < 0) size = 0;
  Buffer& head = mb.front();
  // With size 0 and a non-empty head, this yields one empty buffer and consumes nothing.
  if (head.Len() > size) {
    Buffer b = New();
    b.Write(head.BytesTo(size));
    head.Advance(size);
    first.push_back(std::move(b));
    return first;
  }
  int32_t total = 0;
  size_t moved = 0;
  for (Buffer& b : mb.bufs_) {
    // The head fits, as checked above, so at least one buffer moves.
    if (total + b.Len() > size) break;
    total += b.Len();
    first.push_back(std::move(b));
    ++moved;
  }
  mb.EraseFront(moved);
  return first;
}

Buffer SplitFirst(MultiBuffer& mb) {
  if (mb.size() == 0) return {};
  Buffer b = std::move(mb.front());
  mb.EraseFront(1);
  return b;
}

Awaitable<std::pair<MultiBuffer, Error>> ReadFrom(ByteReader& src) {
  MultiBuffer mb;
  mb.reserve(16);
  while (true) {
    Buffer b = New();
    IoResult r = co_await b.ReadFullFrom(src, kSize);
    // A read that got nothing adds no buffer, so an empty source gives an empty list.
    if (!b.IsEmpty()) mb.push_back(std::move(b));
    if (r.err) {
      Error cause = errors::Cause(r.err);
      // A source that ends partway through a buffer reports the unexpected end, which is normal
      // here.
      if (cause == EndOfStream() || cause == UnexpectedEndOfStream()) {
        co_return std::pair<MultiBuffer, Error>(std::move(mb), Error());
      }
      co_return std::pair<MultiBuffer, Error>(std::move(mb), r.err);
    }
  }
}

Awaitable<Result<std::vector<uint8_t>>> ReadAllToBytes(ByteReader& src) {
  auto [mb, err] = co_await ReadFrom(src);
  if (err) co_return std::unexpected(err);
  std::vector<uint8_t> out(static_cast<size_t>(mb.Len()));
  if (!out.empty()) SplitBytes(mb, out);
  ReleaseMulti(mb);
  co_return out;
}

}  // namespace norrix::buf
