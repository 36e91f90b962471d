/*
 * Writes a 13-byte header in which only a 32-bit counter, kept per object, differs from one
 * datagram to the next.
 */
#include "core/transport/internet/headers/wechat/wechat.h"

#include "core/common/dice/dice.h"
#include "core/common/registry.h"

namespace norrix::transport::internet::headers::wechat {

// Starts below 65536, as the calls it imitates do.
VideoChat::VideoChat() : sn_(dice::RollUint16()) {}

void VideoChat::Serialize(std::span<uint8_t> b) {
  // Counted first, so a start of 0xFFFF puts 0x00010000 in the first datagram: the start has 16
  // bits, the counter 32.
  ++sn_;
  b[0] = 0xA1;
  b[1] = 0x08;
  b[2] = static_cast<uint8_t>(sn_ >> 24);
  b[3] = static_cast<uint8_t>(sn_ >> 16);
  b[4] = static_cast<uint8_t>(sn_ >> 8);
  b[5] = static_cast<uint8_t>(sn_);
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  // The tail fills b[6] to b[12], the last of the 13 bytes that Size() reports.
  for (size_t i = 0; i < sizeof(kTail); ++i) b[6 + i] = kTail[i];
}

std::shared_ptr<VideoChat> NewVideoChat(const session::Context&, const VideoConfig&) {
  return std::make_shared<VideoChat>();
}

void Register() {
  common::Must(common::RegisterConfig<VideoConfig>(
      [](const session::Context& ctx, const VideoConfig& c)
          -> Result<std::shared_ptr<common::Object>> { return NewVideoChat(ctx, c); }));
}

}  // namespace norrix::transport::internet::headers::wechat
