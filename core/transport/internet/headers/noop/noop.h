#pragma once
// The "none" headers: a packet header of no bytes, and a connection header that hands the
// connection on unchanged.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/common.h"
#include "core/common/session/context.h"
#include "core/transport/internet/headers/noop/config.pb.h"

namespace norrix::transport::internet::headers::noop {

using Config = ::norrix::core::transport::internet::headers::noop::Config;
using ConnectionConfig = ::norrix::core::transport::internet::headers::noop::ConnectionConfig;

class NoOpHeader final : public common::Object {
 public:
  int32_t Size() const { return 0; }
  void Serialize(std::span<uint8_t>) {}
};

std::shared_ptr<NoOpHeader> NewNoOpHeader(const session::Context& ctx, const Config& config);

// Registers the creators for Config and ConnectionConfig.
void Register();

}  // namespace norrix::transport::internet::headers::noop
