/*
 * Turns a type name and bytes into a live message, and a message back into that pair. The overload
 * for a typed message first gets an empty instance by name and then parses the bytes into it.
 */
#include "core/common/serial/typed_message.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace norrix::serial {

Result<std::unique_ptr<google::protobuf::Message>> GetInstance(std::string_view full_name) {
  std::string name(full_name);
  const google::protobuf::Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  // A name that does not resolve and a type without a prototype both end as null here and share
  // the error below.
  const google::protobuf::Message* prototype =
      type ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(type) : nullptr;
  if (prototype == nullptr) {
    return std::unexpected(Error::Foreign("Serial: Unknown type: " + name));
  }
  // New() makes a separate message that the caller owns; the prototype stays with the factory.
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& typed) {
  auto instance = GetInstance(typed.type());
  if (!instance) return instance;
  // On failure the instance is dropped with this scope, so a partly decoded message does not reach
  // the caller.
  if (!(*instance)->ParseFromString(typed.value())) {
    return std::unexpected(
        Error::Foreign("proto: cannot decode " + typed.type() + ": invalid wire-format data"));
  }
  return instance;
}

std::string GetMessageType(const google::protobuf::Message& message) {
  return message.GetDescriptor()->full_name();
}

TypedMessage ToTypedMessage(const google::protobuf::Message& message) {
  TypedMessage typed;
  typed.set_type(GetMessageType(message));
  // Serializing an in-memory message fails only on absurd sizes; the value then stays empty.
  (void)message.SerializeToString(typed.mutable_value());
  return typed;
}

}  // namespace norrix::serial
