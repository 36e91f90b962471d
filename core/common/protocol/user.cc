#include "core/common/protocol/user.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/common/protocol/headers.h"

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

// Decodes a typed message through the generated message pool. Kept local until the common typed
// message helper lands.
Result<std::unique_ptr<google::protobuf::Message>> DecodeTypedMessage(
    const core::common::serial::TypedMessage& tm) {
  const google::protobuf::Descriptor* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(tm.type());
  const google::protobuf::Message* prototype =
      desc ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc) : nullptr;
  if (prototype == nullptr) {
    return std::unexpected(Error::Foreign("Serial: Unknown type: " + tm.type()));
  }
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  if (!msg->ParseFromString(tm.value())) {
    return std::unexpected(Error::Foreign("failed to parse message of type " + tm.type()));
  }
  return msg;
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
  auto msg = DecodeTypedMessage(user.account());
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
