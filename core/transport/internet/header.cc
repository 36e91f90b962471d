/*
 * Turns a configuration message into a packet header or a connection authenticator. Both entry
 * points go through one template, which has the registry create the object and then checks its
 * kind.
 */
#include "core/transport/internet/header.h"

#include "core/common/registry.h"
#include "core/common/session/context.h"

namespace norrix::transport::internet {

namespace {

template <typename T>
Result<std::shared_ptr<T>> CreateAs(const google::protobuf::Message& config, const char* wrong) {
  auto obj = common::CreateObject(session::Context(), config);
  if (!obj) return std::unexpected(obj.error());
  // common::Object is a virtual base, so only a dynamic cast can go down to T; null means the
  // registry made another kind.
  auto typed = std::dynamic_pointer_cast<T>(*obj);
  if (!typed) return std::unexpected(newError(wrong));
  return typed;
}

}  // namespace

Result<std::shared_ptr<PacketHeader>> CreatePacketHeader(const google::protobuf::Message& config) {
  return CreateAs<PacketHeader>(config, "not a packet header");
}

Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config) {
  return CreateAs<ConnectionAuthenticator>(config, "not a ConnectionAuthenticator");
}

}  // namespace norrix::transport::internet
