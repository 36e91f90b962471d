#pragma once
// The datagrams of mKCP: the packet header (none without one) in front of the protected segment.
// The writer builds one datagram per segment and hands it to its sink; the reader opens a
// datagram in place and parses its segments.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/common/crypto/cipher.h"
#include "core/common/errors/errors.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/kcp/segment.h"

namespace norrix::transport::internet::kcp {

// Sends one finished datagram; never waits.
using DatagramSink = std::function<Error(std::span<const uint8_t>)>;

class KCPPacketWriter {
 public:
  KCPPacketWriter(std::shared_ptr<PacketHeader> header, std::shared_ptr<crypto::AEAD> security,
                  DatagramSink sink)
      : header_(std::move(header)), security_(std::move(security)), sink_(std::move(sink)) {}
  // Packet header size plus the security's overhead.
  int32_t Overhead() const;
  // Serializes the segment behind the header, seals it in place and sends the datagram.
  template <typename S>
  Error Write(const S& s) {
    return WriteWith(static_cast<size_t>(ByteSizeOf(s)),
                     [&s](std::span<uint8_t> b) { SerializeTo(s, b); });
  }

 private:
  static int32_t ByteSizeOf(const Segment& s) { return ByteSize(s); }
  template <typename S>
  static int32_t ByteSizeOf(const S& s) {
    return s.ByteSize();
  }
  static void SerializeTo(const Segment& s, std::span<uint8_t> b) { Serialize(s, b); }
  template <typename S>
  static void SerializeTo(const S& s, std::span<uint8_t> b) {
    s.Serialize(b);
  }
  Error WriteWith(size_t size, const std::function<void(std::span<uint8_t>)>& serialize);

  std::shared_ptr<PacketHeader> header_;
  std::shared_ptr<crypto::AEAD> security_;
  DatagramSink sink_;
};

class KCPPacketReader {
 public:
  KCPPacketReader(std::shared_ptr<PacketHeader> header, std::shared_ptr<crypto::AEAD> security)
      : header_(std::move(header)), security_(std::move(security)) {}
  // The segments of the datagram, opened in place (the bytes are changed); empty when it is too
  // short, fails the protection or does not start with a whole segment.
  std::vector<Segment> Read(std::span<uint8_t> datagram) const;

 private:
  std::shared_ptr<PacketHeader> header_;
  std::shared_ptr<crypto::AEAD> security_;
};

}  // namespace norrix::transport::internet::kcp
