/*
 * Turns one segment into one datagram and a datagram back into segments. Writing leaves room for
 * the packet header and the protection in front of the segment, serializes behind them, seals in
 * place and passes the result to the sink. Reading strips the same layers in the opposite order
 * and then parses until the bytes run out or stop making sense.
 */
#include "core/transport/internet/kcp/io.h"

#include <array>

#include "core/common/buf/buffer.h"
#include "core/common/common.h"
#include "core/transport/internet/kcp/config.h"

namespace norrix::transport::internet::kcp {

int32_t KCPPacketWriter::Overhead() const {
  int32_t n = header_ ? header_->Size() : 0;
  if (security_) n += static_cast<int32_t>(security_->Overhead());
  return n;
}

Error KCPPacketWriter::WriteWith(size_t size,
                                 const std::function<void(std::span<uint8_t>)>& serialize) {
  // Every connection of a loop writes from that loop and never waits inside a write, so one
  // scratch datagram per thread serves them all.
  thread_local std::array<uint8_t, kMaxMTU> datagram;
  const size_t head = header_ ? static_cast<size_t>(header_->Size()) : 0;
  const size_t overhead = security_ ? security_->Overhead() : 0;
  // Checked before anything is written, as the scratch array has a fixed size.
  if (head + overhead + size > datagram.size()) {
    return newError("segment of ", size, " bytes does not fit a datagram");
  }
  std::span<uint8_t> out(datagram.data(), head + overhead + size);
  if (header_) header_->Serialize(out.first(head));
  // With a 4-byte header and 6 bytes of overhead the body starts at byte 10, and Seal fills bytes
  // 4 to 9.
  std::span<uint8_t> body = out.subspan(head + overhead);
  serialize(body);
  if (security_) security_->Seal(out.subspan(head), {}, body, {});
  return sink_(out);
}

std::vector<Segment> KCPPacketReader::Read(std::span<uint8_t> d) const {
  std::vector<Segment> segs;
  if (header_) {
    const size_t head = static_cast<size_t>(header_->Size());
    if (d.size() < head) return segs;
    d = d.subspan(head);
  }
  if (security_) {
    const size_t nonce = security_->NonceSize();
    if (d.size() < nonce + security_->Overhead() + 1) return segs;
    auto opened = security_->Open(d.subspan(nonce), d.first(nonce), d.subspan(nonce), {});
    if (!opened) return segs;
    d = d.subspan(nonce, *opened);
  }
  std::span<const uint8_t> rest = d;
  while (!rest.empty()) {
    auto seg = ReadSegment(rest);
    // A malformed tail ends the parsing but keeps the segments found before it.
    if (!seg) break;
    segs.push_back(std::move(seg->first));
    rest = seg->second;
  }
  return segs;
}

}  // namespace norrix::transport::internet::kcp
