#pragma once
// The "none" headers: a packet header of no bytes, and a connection header that hands the
// connection on unchanged.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/noop/config.pb.h"

namespace norrix::transport::internet::headers::noop {

using Config = ::norrix::core::transport::internet::headers::noop::Config;
using ConnectionConfig = ::norrix::core::transport::internet::headers::noop::ConnectionConfig;

class NoOpHeader final : public PacketHeader {
 public:
  int32_t Size() const override { return 0; }
  void Serialize(std::span<uint8_t>) override {}
};

// The connection header of plain TCP: both sides get the connection back unchanged.
class NoOpConnectionHeader final : public internet::ConnectionAuthenticator {
 public:
  std::shared_ptr<internet::Connection> Client(
      std::shared_ptr<internet::Connection> conn) override {
    return conn;
  }
  std::shared_ptr<internet::Connection> Server(
      std::shared_ptr<internet::Connection> conn) override {
    return conn;
  }
};

std::shared_ptr<NoOpHeader> NewNoOpHeader(const session::Context& ctx, const Config& config);
std::shared_ptr<NoOpConnectionHeader> NewNoOpConnectionHeader(const session::Context& ctx,
                                                              const ConnectionConfig& config);

// Registers the creators for Config and ConnectionConfig.
void Register();

}  // namespace norrix::transport::internet::headers::noop
