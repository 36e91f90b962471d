#pragma once
// The config-creator registry: configuration message type -> the function that builds the
// component from such a message. Every component registers its types from its Register...()
// function during start-up; afterwards the registry is only read, so it has no lock.
//
// The context handed to creators is the session::Context that the caller builds the component
// in. The server core puts the Instance into it as a context value, so a creator that needs other
// features reads it from there; the registry itself never looks inside.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>

#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::common {

using ConfigCreator = std::function<Result<std::shared_ptr<Object>>(
    const session::Context& ctx, const google::protobuf::Message& config)>;

// Stores the creator for the message type. A type that already has one is left as it is and the
// call fails with "<printed type> is already registered" at Error; callers wrap the call in Must.
Error RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator);

// Registers a creator taking the generated message class itself.
template <typename Config>
Error RegisterConfig(
    std::function<Result<std::shared_ptr<Object>>(const session::Context&, const Config&)> create) {
  return RegisterConfig(
      Config::descriptor(),
      [create = std::move(create)](
          const session::Context& ctx,
          const google::protobuf::Message& msg) -> Result<std::shared_ptr<Object>> {
        if (const auto* typed = google::protobuf::DynamicCastToGenerated<Config>(&msg)) {
          return create(ctx, *typed);
        }
        // Same descriptor but not the generated class (a dynamic message): go through the bytes.
        Config copy;
        copy.ParseFromString(msg.SerializeAsString());
        return create(ctx, copy);
      });
}

// Registers a maker that returns its own object type (a Result of a shared_ptr to an Object):
// the usual `NewServer(ctx, config)` of a component.
template <typename Config, typename Make>
Error RegisterMaker(Make make) {
  return RegisterConfig<Config>(
      [make = std::move(make)](const session::Context& ctx,
                               const Config& config) -> Result<std::shared_ptr<Object>> {
        auto made = make(ctx, config);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<Object>(std::move(*made));
      });
}

// Builds the component for the message's own type with the creator registered for it; fails with
// "<printed type> is not registered" at Error when there is none.
Result<std::shared_ptr<Object>> CreateObject(const session::Context& ctx,
                                             const google::protobuf::Message& config);

// The printed form of a message type: "*", the last part of its package, ".", the type name
// (nested types joined with "_"), e.g. "*dispatcher.Config".
std::string PrintedType(const google::protobuf::Descriptor* type);

// The shared no-decision error ("not enough information for making a decision", no component
// path, Info). Components return this very value when a decision or lookup has no answer (yet);
// callers compare errors::Cause(err) with it by identity.
const Error& NoDecisionError();

}  // namespace norrix::common
