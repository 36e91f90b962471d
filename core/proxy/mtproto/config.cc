/*
 * Hooks this protocol into the configuration registries: one factory turns an AccountMessage into
 * the run-time Account, and two makers build the Client and the Server from their configuration
 * messages.
 */
#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/proxy/mtproto/auth.h"
#include "core/proxy/mtproto/client.h"
#include "core/proxy/mtproto/server.h"

namespace norrix::proxy::mtproto {

void Register() {
  common::Must(protocol::RegisterAccountFactory(
      AccountMessage::descriptor()->full_name(),
      [](const google::protobuf::Message& m) -> Result<std::shared_ptr<const protocol::Account>> {
        // The factory receives the base Message type, so a message of another type shows up as a
        // null cast and is returned as an error.
        const auto* msg = dynamic_cast<const AccountMessage*>(&m);
        if (msg == nullptr) return std::unexpected(newError("not a MTProto account"));
        return std::make_shared<const Account>(msg->secret());
      }));
  common::Must(common::RegisterConfig<ClientConfig>(
      [](const session::Context&, const ClientConfig&) -> Result<std::shared_ptr<common::Object>> {
        return std::make_shared<Client>();
      }));
  common::Must(common::RegisterMaker<ServerConfig>(NewServer));
}

}  // namespace norrix::proxy::mtproto
