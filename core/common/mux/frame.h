#pragma once
// The frames of a multiplexed connection: many sessions (TCP streams and UDP flows) share one
// proxy connection, each piece of a session's data travelling in a frame that names its session.
//
// Wire form (numbers big-endian):
//   metadata length L (2) | session ID (2) | status (1) | option (1)
//   [New only: network (1) | port (2) | address type (1) | address (4, 1 + n, or 16)]
//   [option Data: data length N (2) | N data bytes]
// Metadata beyond what a status uses is ignored. A stream session's frame carries at most
// kMaxStreamData bytes; a UDP session's frame carries exactly one datagram of at most
// kMaxPacketData bytes. The frames carry no encryption of their own: the proxy protocol does.

#include <cstdint>
#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/readers.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"

namespace norrix::mux {

inline constexpr errors::Component newError{"core/common/mux"};

enum class SessionStatus : uint8_t {
  kNew = 1,        // first frame of a session; carries the target
  kKeep = 2,       // a further frame of an open session
  kEnd = 3,        // the sender ends the session
  kKeepAlive = 4,  // no meaning; accepted and ignored (never sent here)
};

inline constexpr uint8_t kTargetNetworkTCP = 1;
inline constexpr uint8_t kTargetNetworkUDP = 2;

// Option bits.
inline constexpr uint8_t kOptionData = 0x01;   // a data part follows the metadata
inline constexpr uint8_t kOptionError = 0x02;  // in an End frame: the session failed

inline constexpr int32_t kMaxMetadataLen = 512;
inline constexpr int32_t kMaxStreamData = 8192;
inline constexpr int32_t kMaxPacketData = 2048;

struct FrameMetadata {
  net::Destination target;  // New frames only
  uint16_t session_id = 0;
  uint8_t option = 0;
  uint8_t status = 0;  // a SessionStatus value, or whatever a peer sent

  bool Has(uint8_t bit) const { return (option & bit) != 0; }
  bool Is(SessionStatus s) const { return status == static_cast<uint8_t>(s); }

  // Appends the metadata, its length field first. A target whose address the codec cannot write
  // fails with the codec's error (the buffer is then left as it was).
  Error WriteTo(buf::Buffer& b) const;
};

// Reads one frame's metadata, leaving the reader at the frame's data part. A read error (the end
// of the stream included) is returned as it came; a length above kMaxMetadataLen fails with
// "invalid metalen " and the length.
Awaitable<Result<FrameMetadata>> ReadMetadata(buf::BufferedReader& reader);

// Decodes metadata already read (without its length field).
Result<FrameMetadata> UnmarshalFromBuffer(buf::Buffer& b);

}  // namespace norrix::mux
