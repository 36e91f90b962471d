/*
 * Converts mKCP segments between structs and wire bytes. Both directions share a four-byte head of
 * conversation, command and option, and the command decides the layout of what follows.
 * Serializing goes through helpers that return the advanced pointer and do not check bounds, so
 * the caller must size the buffer with ByteSize() first. ReadSegment checks the length before it
 * reads a layout's fields and returns the unread remainder.
 */
#include "core/transport/internet/kcp/segment.h"

#include <cstring>

namespace norrix::transport::internet::kcp {

namespace {

// The casts widen before the shift; a bare byte would promote to signed int, where a value of 0x80
// or more shifted by 24 reaches the sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint8_t* Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* PutHead(uint8_t* p, uint16_t conv, Command cmd, SegmentOption option) {
  p = Put16(p, conv);
  *p++ = cmd;
  *p++ = option;
  return p;
}

}  // namespace

buf::Buffer& DataSegment::Data() {
  if (payload_.IsNull()) payload_ = buf::New();
  return payload_;
}

uint16_t Conversation(const Segment& s) {
  return std::visit([](const auto& v) { return v.conv; }, s);
}

Command CommandOf(const Segment& s) {
  if (std::holds_alternative<DataSegment>(s)) return CommandData;
  if (std::holds_alternative<AckSegment>(s)) return CommandAck;
  // Several commands share this struct, so the command comes from its field and not from the type.
  return std::get<CmdOnlySegment>(s).cmd;
}

int32_t ByteSize(const Segment& s) {
  return std::visit([](const auto& v) { return v.ByteSize(); }, s);
}

void DataSegment::Serialize(std::span<uint8_t> b) const {
  uint8_t* p = PutHead(b.data(), conv, CommandData, option);
  p = Put32(p, timestamp);
  p = Put32(p, number);
  p = Put32(p, sending_next);
  const auto bytes = payload_.Bytes();
  // The length field has 16 bits, so the payload must not exceed 65535 bytes if the field is to
  // match the copy below.
  p = Put16(p, static_cast<uint16_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
}

void AckSegment::Serialize(std::span<uint8_t> b) const {
  uint8_t* p = PutHead(b.data(), conv, CommandAck, option);
  p = Put32(p, receiving_window);
  p = Put32(p, receiving_next);
  p = Put32(p, timestamp);
  *p++ = static_cast<uint8_t>(numbers.size());
  for (uint32_t n : numbers) p = Put32(p, n);
}

void CmdOnlySegment::Serialize(std::span<uint8_t> b) const {
  uint8_t* p = PutHead(b.data(), conv, cmd, option);
  p = Put32(p, sending_next);
  p = Put32(p, receiving_next);
  Put32(p, peer_rto);
}

void Serialize(const Segment& s, std::span<uint8_t> b) {
  std::visit([b](const auto& v) { v.Serialize(b); }, s);
}

std::optional<std::pair<Segment, std::span<const uint8_t>>> ReadSegment(
    std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const uint16_t conv = Get16(b.data());
  const Command cmd = b[2];
  const SegmentOption option = b[3];
  std::span<const uint8_t> rest = b.subspan(4);
  const uint8_t* p = rest.data();
  if (cmd == CommandData) {
    // A data segment carries at least one payload byte.
    if (rest.size() < 15) return std::nullopt;
    DataSegment d;
    d.conv = conv;
    d.option = option;
    d.timestamp = Get32(p);
    d.number = Get32(p + 4);
    d.sending_next = Get32(p + 8);
    // Twelve bytes of numbers and two of length make 14, so a length of 100 needs at least 114
    // bytes in rest. The size check above keeps the subtraction below from wrapping.
    const size_t len = Get16(p + 12);
    // The payload must be there, not empty (an empty buffer means nothing to a reader) and fit one
    // pooled buffer.
    if (len == 0 || rest.size() - 14 < len || len > static_cast<size_t>(buf::kSize)) {
      return std::nullopt;
    }
    d.Data().Write(rest.subspan(14, len));
    return std::pair{Segment(std::move(d)), rest.subspan(14 + len)};
  }
  if (cmd == CommandAck) {
    if (rest.size() < 13) return std::nullopt;
    AckSegment a;
    a.conv = conv;
    a.option = option;
    a.receiving_window = Get32(p);
    a.receiving_next = Get32(p + 4);
    a.timestamp = Get32(p + 8);
    // The count is one byte, so a peer may list up to 255 numbers, more than the 128 of a locally
    // built segment. Three numbers need 13 + 12 = 25 bytes.
    const size_t count = p[12];
    if (rest.size() - 13 < 4 * count) return std::nullopt;
    a.numbers.reserve(count);
    for (size_t i = 0; i < count; ++i) a.numbers.push_back(Get32(p + 13 + 4 * i));
    return std::pair{Segment(std::move(a)), rest.subspan(13 + 4 * count)};
  }
  // Whatever is neither data nor acknowledgement is read in this layout, and cmd keeps the
  // received value, unknown ones included.
  if (rest.size() < 12) return std::nullopt;
  CmdOnlySegment c;
  c.conv = conv;
  c.cmd = cmd;
  c.option = option;
  c.sending_next = Get32(p);
  c.receiving_next = Get32(p + 4);
  c.peer_rto = Get32(p + 8);
  return std::pair{Segment(c), rest.subspan(12)};
}

}  // namespace norrix::transport::internet::kcp
