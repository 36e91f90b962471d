#pragma once
// mKCP segments: the unit peers exchange, one per datagram. Data segments carry a numbered piece
// of the stream, acknowledgement segments list received numbers and the receiver's progress,
// command-only segments carry terminate and ping with the sender's progress. All integers on the
// wire are big-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/buf/buffer.h"

namespace norrix::transport::internet::kcp {

using Command = uint8_t;
inline constexpr Command CommandAck = 0;
inline constexpr Command CommandData = 1;
inline constexpr Command CommandTerminate = 2;
inline constexpr Command CommandPing = 3;

using SegmentOption = uint8_t;
// The sender closed its writing side and drains what it still has to send.
inline constexpr SegmentOption OptionClose = 1;

// Command 1: 18 bytes plus the payload (at least one byte when parsed).
struct DataSegment {
  uint16_t conv = 0;
  SegmentOption option = 0;
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sending_next = 0;
  // Local only: when the segment is next due for sending (connection clock; 0 = now) and how
  // often it has been sent.
  uint32_t timeout = 0;
  uint32_t transmit = 0;

  // The payload, made empty on first use.
  buf::Buffer& Data();
  const buf::Buffer& payload() const { return payload_; }
  void SetData(buf::Buffer b) { payload_ = std::move(b); }
  // Hands the payload to the caller; the segment is left without one.
  buf::Buffer Detach() { return std::move(payload_); }
  void Release() { payload_.Release(); }

  int32_t ByteSize() const { return 18 + payload_.Len(); }
  void Serialize(std::span<uint8_t> b) const;

 private:
  buf::Buffer payload_;
};

// Command 0: 17 bytes plus 4 per number.
struct AckSegment {
  // A locally built acknowledgement holds at most this many numbers.
  static constexpr size_t kMaxNumbers = 128;

  uint16_t conv = 0;
  SegmentOption option = 0;
  uint32_t receiving_window = 0;
  uint32_t receiving_next = 0;
  uint32_t timestamp = 0;
  std::vector<uint32_t> numbers;

  void PutNumber(uint32_t n) { numbers.push_back(n); }
  // Keeps the later timestamp, across a wrap of the clock too.
  void PutTimestamp(uint32_t t) {
    if (t - timestamp < 0x7FFFFFFFu) timestamp = t;
  }
  bool IsFull() const { return numbers.size() >= kMaxNumbers; }
  bool IsEmpty() const { return numbers.empty(); }
  int32_t ByteSize() const { return 17 + 4 * static_cast<int32_t>(numbers.size()); }
  void Serialize(std::span<uint8_t> b) const;
};

// Any other command (2, 3, and any value of 4 or more): 16 bytes.
struct CmdOnlySegment {
  uint16_t conv = 0;
  Command cmd = CommandPing;
  SegmentOption option = 0;
  uint32_t sending_next = 0;
  uint32_t receiving_next = 0;
  uint32_t peer_rto = 0;

  int32_t ByteSize() const { return 16; }
  void Serialize(std::span<uint8_t> b) const;
};

using Segment = std::variant<DataSegment, AckSegment, CmdOnlySegment>;

uint16_t Conversation(const Segment& s);
Command CommandOf(const Segment& s);
int32_t ByteSize(const Segment& s);
// Writes the segment's ByteSize() bytes to the front of `b`, which holds at least that many.
void Serialize(const Segment& s, std::span<uint8_t> b);

// The first segment of the bytes and the bytes after it; none when the bytes do not start with a
// whole, consistent segment.
std::optional<std::pair<Segment, std::span<const uint8_t>>> ReadSegment(std::span<const uint8_t> b);

}  // namespace norrix::transport::internet::kcp
