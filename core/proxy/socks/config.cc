#include "core/proxy/socks/config.h"

#include "core/common/common.h"
#include "core/common/compare/compare.h"
#include "core/common/registry.h"
#include "core/proxy/socks/client.h"
#include "core/proxy/socks/server.h"

namespace norrix::proxy::socks {

bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->username() == username();
}

std::shared_ptr<const Account> AsAccount(const AccountMessage& msg) {
  return std::make_shared<const Account>(msg);
}

bool HasAccount(const ServerConfig& config, std::string_view username, std::string_view password) {
  auto it = config.accounts().find(std::string(username));
  if (it == config.accounts().end()) return false;
  return compare::SecretsEqual(it->second, password);
}

void Register() {
  common::Must(protocol::RegisterAccountFactory(
      AccountMessage::descriptor()->full_name(),
      [](const google::protobuf::Message& m) -> Result<std::shared_ptr<const protocol::Account>> {
        const auto* msg = dynamic_cast<const AccountMessage*>(&m);
        if (msg == nullptr) return std::unexpected(newError("not a SOCKS account"));
        return AsAccount(*msg);
      }));
  common::Must(common::RegisterMaker<ClientConfig>(NewClient));
  common::Must(common::RegisterMaker<ServerConfig>(NewServer));
}

}  // namespace norrix::proxy::socks
