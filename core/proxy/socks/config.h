#pragma once
// SOCKS configuration messages and the SOCKS account.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/protocol/user.h"
#include "core/proxy/socks/config.pb.h"

namespace norrix::proxy::socks {

inline constexpr errors::Component newError{"core/proxy/socks"};

using AccountMessage = ::norrix::core::proxy::socks::Account;
using AuthType = ::norrix::core::proxy::socks::AuthType;
using ServerConfig = ::norrix::core::proxy::socks::ServerConfig;
using ClientConfig = ::norrix::core::proxy::socks::ClientConfig;

// A SOCKS user's credentials at run time: the account message itself.
class Account final : public protocol::Account {
 public:
  explicit Account(AccountMessage msg) : msg_(std::move(msg)) {}

  const std::string& username() const { return msg_.username(); }
  const std::string& password() const { return msg_.password(); }
  const AccountMessage& message() const { return msg_; }

  // True for another SOCKS account with the same user name; passwords are not compared.
  bool Equals(const protocol::Account& other) const override;

 private:
  AccountMessage msg_;
};

// The account of the message; never fails.
std::shared_ptr<const Account> AsAccount(const AccountMessage& msg);

// Whether `accounts` holds the user name with exactly this password. An empty table accepts
// nobody. The passwords are compared in constant time.
bool HasAccount(const ServerConfig& config, std::string_view username, std::string_view password);

// Registers the SOCKS account conversion with the user registry and the creators of the SOCKS
// inbound (ServerConfig) and outbound (ClientConfig). Called once at start-up.
void Register();

}  // namespace norrix::proxy::socks
