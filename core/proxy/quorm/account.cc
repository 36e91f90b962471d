/*
 * Converts a configured account into its immutable run-time form. AsAccount parses the UUID,
 * derives the alternate IDs from the primary one and settles the security type; Register makes
 * that conversion available to the generic user configuration.
 */
#include "core/proxy/quorm/account.h"

#include "core/common/common.h"
#include "core/common/dice/dice.h"
#include "core/common/uuid/uuid.h"

namespace norrix::proxy::quorm {

bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && id_.Equals(o->id_);
}

// The reference points into this account and must not outlive it.
const protocol::ID& MemoryAccount::AnyValidID() const {
  if (alter_ids_.empty()) return id_;
  return alter_ids_[dice::Roll(static_cast<int>(alter_ids_.size()))];
}

Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& account) {
  auto id = uuid::ParseString(account.id());
  if (!id) return std::unexpected(newError("failed to parse ID").Base(id.error()).AtError());
  protocol::ID primary = protocol::NewID(*id);
  // Only the low 16 bits of the count survive the cast: 65537 yields one alternate ID and 65536
  // none.
  auto alter_ids = protocol::NewAlterIDs(primary, static_cast<uint16_t>(account.alter_id()));
  // A null pointer marks absent settings, which keeps them distinct from settings that are present
  // but UNKNOWN.
  protocol::SecurityType security = protocol::GetSecurityType(
      account.has_security_settings() ? &account.security_settings() : nullptr);
  return std::make_shared<const MemoryAccount>(std::move(primary), std::move(alter_ids), security);
}

void Register() {
  common::Must(protocol::RegisterAccountFactory(
      Account::descriptor()->full_name(),
      [](const google::protobuf::Message& msg) -> Result<std::shared_ptr<const protocol::Account>> {
        const auto* account = dynamic_cast<const Account*>(&msg);
        if (account == nullptr) {
          // The dereference further down relies on Must not returning when it is given an error.
          common::Must(newError("not a Quorm account: ", msg.GetTypeName()).AtError());
        }
        auto result = AsAccount(*account);
        if (!result) return std::unexpected(result.error());
        return std::shared_ptr<const protocol::Account>(std::move(*result));
      }));
}

}  // namespace norrix::proxy::quorm
