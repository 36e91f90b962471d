#include "core/common/protocol/user.h"

#include <google/protobuf/message.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/common/protocol/headers.h"
#include "core/common/serial/typed_message.h"

namespace norrix::protocol {
namespace {

struct FactoryRegistry {
  std::shared_mutex mu;
  std::map<std::string, AccountFactory, std::less<>> factories;
};

FactoryRegistry& Registry() {
  static FactoryRegistry* r = new FactoryRegistry();
  return *r;
}

}  // namespace

Error RegisterAccountFactory(std::string_view full_name, AccountFactory factory) {
  FactoryRegistry& r = Registry();
  std::unique_lock lock(r.mu);
  auto [it, inserted] = r.factories.try_emplace(std::string(full_name), std::move(factory));
  if (!inserted) return newError(std::string(full_name), " is already registered").AtError();
  return {};
}

Result<std::shared_ptr<const Account>> GetTypedAccount(const User& user) {
  if (!user.has_account()) return std::unexpected(newError("Account missing").AtWarning());
  auto msg = serial::GetInstance(user.account());
  if (!msg) return std::unexpected(msg.error());
  AccountFactory factory;
  {
    FactoryRegistry& r = Registry();
    std::shared_lock lock(r.mu);
    auto it = r.factories.find(user.account().type());
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) return std::unexpected(newError("Unknown account type: ", user.account().type()));
  return factory(**msg);
}

Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User& user) {
  auto account = GetTypedAccount(user);
  if (!account) return std::unexpected(account.error());
  auto mu = std::make_shared<MemoryUser>();
  mu->account = std::move(*account);
  mu->email = user.email();
  mu->level = user.level();
  return mu;
}

}  // namespace norrix::protocol
