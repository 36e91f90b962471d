#pragma once
// A packet header that makes datagrams look like a video call of the WeChat messenger: a fixed
// frame around a 32-bit sequence number that counts up per datagram.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/wechat/config.pb.h"

namespace norrix::transport::internet::headers::wechat {

using VideoConfig = ::norrix::core::transport::internet::headers::wechat::VideoConfig;

class VideoChat final : public PacketHeader {
 public:
  VideoChat();
  int32_t Size() const override { return 13; }
  // 0xA1 0x08, the sequence number after counting it up (big-endian), then seven fixed bytes.
  void Serialize(std::span<uint8_t> b) override;

 private:
  uint32_t sn_;
};

// The creator; the settings do not change the bytes.
std::shared_ptr<VideoChat> NewVideoChat(const session::Context& ctx, const VideoConfig& config);

// Registers the creator for VideoConfig.
void Register();

}  // namespace norrix::transport::internet::headers::wechat
