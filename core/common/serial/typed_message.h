#pragma once
// Typed messages: a configuration message of any type carried as its full protobuf name plus its
// serialized bytes. Names resolve through the generated descriptor pool, where every
// configuration message of the program is registered once its generated code is linked.

#include <google/protobuf/message.h>

#include <memory>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/serial/typed_message.pb.h"

namespace norrix::serial {

using TypedMessage = ::norrix::core::common::serial::TypedMessage;

// A new, empty message of the type with this full name. An unknown name fails with a plain error
// (no component path, counts as Info): "Serial: Unknown type: " and the name.
Result<std::unique_ptr<google::protobuf::Message>> GetInstance(std::string_view full_name);

// The message carried by `typed`: GetInstance of its type, then its value decoded into it. Either
// failure is returned as it is, with no message.
Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& typed);

// The full protobuf name of the message's type ("norrix.core.proxy.freedom.Config").
std::string GetMessageType(const google::protobuf::Message& message);

// The message as a typed message: its full name and its serialized bytes.
TypedMessage ToTypedMessage(const google::protobuf::Message& message);

}  // namespace norrix::serial
