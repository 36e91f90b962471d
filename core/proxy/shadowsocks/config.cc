/*
 * Registers how a serialized account message becomes a MemoryAccount and which functions build the
 * client and the server from their configs; the result of each registration goes through
 * common::Must.
 */
#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/proxy/shadowsocks/account.h"
#include "core/proxy/shadowsocks/client.h"
#include "core/proxy/shadowsocks/server.h"

namespace norrix::proxy::shadowsocks {

void Register() {
  common::Must(protocol::RegisterAccountFactory(
      AccountMessage::descriptor()->full_name(),
      [](const google::protobuf::Message& m) -> Result<std::shared_ptr<const protocol::Account>> {
        // The factory is handed the base Message type, so a message of another type gives an error
        // here and not a wrong cast.
        const auto* msg = dynamic_cast<const AccountMessage*>(&m);
        if (msg == nullptr) return std::unexpected(newError("not a Shadowsocks account"));
        Result<std::shared_ptr<const MemoryAccount>> account = AsAccount(*msg);
        if (!account) return std::unexpected(account.error());
        return *account;
      }));
  common::Must(common::RegisterMaker<ClientConfig>(NewClient));
  common::Must(common::RegisterMaker<ServerConfig>(NewServer));
}

}  // namespace norrix::proxy::shadowsocks
