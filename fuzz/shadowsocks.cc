// Shadowsocks server side: a client's TCP stream header and a client's datagram, under each
// cipher. Stream ciphers and "none" turn any bytes into a header to parse; AEAD ones stop at the
// tag, which is still the path a forged stream takes.

#include <memory>

#include "core/proxy/shadowsocks/account.h"
#include "core/proxy/shadowsocks/protocol.h"

using namespace norrix;
using proxy::shadowsocks::CipherType;

namespace {

constexpr CipherType kCiphers[] = {
    CipherType::AES_128_CFB,       CipherType::AES_256_CFB, CipherType::CHACHA20,
    CipherType::CHACHA20_IETF,     CipherType::AES_128_GCM, CipherType::AES_256_GCM,
    CipherType::CHACHA20_POLY1305, CipherType::NONE,
};

std::shared_ptr<const protocol::MemoryUser> User(uint8_t pick) {
  proxy::shadowsocks::AccountMessage msg;
  msg.set_password("fuzz");
  msg.set_cipher_type(kCiphers[pick % std::size(kCiphers)]);
  // One-time authentication: auto, on or off.
  msg.set_ota(static_cast<proxy::shadowsocks::AccountMessage::OneTimeAuth>((pick >> 3) % 3));
  auto user = std::make_shared<protocol::MemoryUser>();
  user->account = *proxy::shadowsocks::AsAccount(msg);
  return user;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the cipher, the authentication mode and TCP or UDP.
  const uint8_t pick = data[0];
  auto user = User(pick);
  std::span<const uint8_t> wire(data + 1, size - 1);
  if (pick & 0x80) {
    auto packet = buf::New();
    if (wire.size() > static_cast<size_t>(buf::kSize)) return 0;
    packet.Write(wire);
    auto r = proxy::shadowsocks::DecodeUDPPacket(user, packet);
    if (r && packet.Len() > static_cast<int32_t>(wire.size())) __builtin_trap();
    return 0;
  }
  (void)proxy::shadowsocks::ParseTCPRequest(user, wire);
  return 0;
}
