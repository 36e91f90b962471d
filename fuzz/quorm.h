#pragma once
// The fixed Quorm user, second and session keys the Quorm fuzz targets use, so the fuzzer's bytes
// reach the parsers behind the authentication and the header cipher.

#include <array>
#include <memory>
#include <numeric>

#include "core/common/protocol/headers.h"
#include "core/common/protocol/time.h"
#include "core/common/protocol/user.h"
#include "core/proxy/quorm/account.h"

namespace norrix::fuzz::quorm {

inline constexpr protocol::Timestamp kNow = 1700000000;

inline const std::shared_ptr<const protocol::MemoryUser>& User() {
  static const auto user = [] {
    proxy::quorm::Account a;
    a.set_id("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    a.set_alter_id(0);
    return std::make_shared<const protocol::MemoryUser>(
        protocol::MemoryUser{*proxy::quorm::AsAccount(a), "fuzz@example.com", 0});
  }();
  return user;
}

inline const proxy::quorm::MemoryAccount& Account() {
  return dynamic_cast<const proxy::quorm::MemoryAccount&>(*User()->account);
}

// The client's request body key, IV and response check byte.
inline std::array<uint8_t, 33> SessionBytes() {
  std::array<uint8_t, 33> b;
  std::iota(b.begin(), b.end(), uint8_t{7});
  return b;
}

}  // namespace norrix::fuzz::quorm
