#pragma once
// Users and their protocol-specific accounts.
//
// A configured user (the User message) carries its account as a typed message. Generated
// protobuf classes cannot carry behaviour, so each protocol registers, by the account message's
// full protobuf name, a factory that turns the decoded message into its runtime Account.

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/protocol/user.pb.h"

namespace norrix::protocol {

using User = ::norrix::core::common::protocol::User;

// A protocol's runtime account.
class Account {
 public:
  virtual ~Account() = default;
  // Whether both name the same user.
  virtual bool Equals(const Account& other) const = 0;
};

// The runtime form of a user. Shared, immutable once made.
struct MemoryUser {
  std::shared_ptr<const Account> account;
  std::string email;
  uint32_t level = 0;
};

// Turns a decoded account message (of the type it was registered for) into its account.
using AccountFactory =
    std::function<Result<std::shared_ptr<const Account>>(const google::protobuf::Message&)>;

// Registers the factory for the account message type with this full protobuf name. A second
// registration for one name fails (at Error) and leaves the first in place; callers treat that as
// a fatal start-up error.
Error RegisterAccountFactory(std::string_view full_name, AccountFactory factory);

// The user's account: "Account missing" (Warning) without one; the decoding error of the typed
// message unchanged; what the registered factory returns; or "Unknown account type: " and the
// type name when no factory is registered for it.
Result<std::shared_ptr<const Account>> GetTypedAccount(const User& user);

// A MemoryUser with the typed account, e-mail and level; GetTypedAccount's error otherwise.
Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User& user);

}  // namespace norrix::protocol
