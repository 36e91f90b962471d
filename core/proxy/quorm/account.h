#pragma once
// Quorm accounts: the configured form (the Account message) and the run-time MemoryAccount.

#include <memory>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/id.h"
#include "core/common/protocol/user.h"
#include "core/proxy/quorm/account.pb.h"

namespace norrix::proxy::quorm {

inline constexpr errors::Component newError{"core/proxy/quorm"};

using Account = ::norrix::core::proxy::quorm::Account;

// A user's primary ID, its alternate IDs and the body security its client uses. Immutable and
// shared by every copy of the user.
class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(protocol::ID id, std::vector<protocol::ID> alter_ids,
                protocol::SecurityType security)
      : id_(std::move(id)), alter_ids_(std::move(alter_ids)), security_(security) {}

  const protocol::ID& ID() const { return id_; }
  const std::vector<protocol::ID>& AlterIDs() const { return alter_ids_; }
  protocol::SecurityType Security() const { return security_; }

  // True for another MemoryAccount with the same primary UUID; alternate IDs and security are
  // not compared.
  bool Equals(const protocol::Account& other) const override;

  // The ID a client authenticates one request with: a random alternate ID when there are any
  // (never the primary then), else the primary ID.
  const protocol::ID& AnyValidID() const;

 private:
  protocol::ID id_;
  std::vector<protocol::ID> alter_ids_;
  protocol::SecurityType security_;
};

// The run-time account of a configured one. An id that is no UUID fails with "failed to parse ID"
// (Error) and the parser's error as cause. Absent security settings and AUTO become
// CHACHA20_POLY1305; every other value is kept (the client refuses the ones it cannot speak).
Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& account);

// Registers the conversion of norrix.core.proxy.quorm.Account for configured users.
void Register();

}  // namespace norrix::proxy::quorm
