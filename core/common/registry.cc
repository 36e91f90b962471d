/*
 * Keeps one process-wide map from message descriptor to creator function, filled by RegisterConfig
 * and read by CreateObject. The key is the descriptor's address, so a message finds its creator
 * only if it reports the very descriptor that was registered. PrintedType supplies the type name
 * for both failure texts.
 */
#include "core/common/registry.h"

#include <unordered_map>
#include <utility>

namespace norrix::common {
namespace {

constexpr errors::Component newError{"core/common"};

using Registry = std::unordered_map<const google::protobuf::Descriptor*, ConfigCreator>;

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // never destroyed: read until the process ends
  return *registry;
}

}  // namespace

std::string PrintedType(const google::protobuf::Descriptor* type) {
  const std::string& package = type->file()->package();
  const std::string& full = type->full_name();
  // The extra 1 skips the dot after the package: with "google.protobuf" (15 characters),
  // "google.protobuf.DescriptorProto.ExtensionRange" is cut at 16 and leaves
  // "DescriptorProto.ExtensionRange".
  std::string local = package.empty() ? full : full.substr(package.size() + 1);
  for (char& c : local) {
    if (c == '.') c = '_';
  }
  std::string out = "*";
  if (!package.empty()) {
    auto dot = package.rfind('.');
    out += dot == std::string::npos ? package : package.substr(dot + 1);
    out += '.';
  }
  out += local;
  return out;
}

Error RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator) {
  // try_emplace changes nothing when the key exists, which keeps the first creator in place.
  auto [it, inserted] = GetRegistry().try_emplace(type, std::move(creator));
  if (!inserted) return newError(PrintedType(type), " is already registered").AtError();
  return {};
}

Result<std::shared_ptr<Object>> CreateObject(const session::Context& ctx,
                                             const google::protobuf::Message& config) {
  const google::protobuf::Descriptor* type = config.GetDescriptor();
  const Registry& registry = GetRegistry();
  auto it = registry.find(type);
  if (it == registry.end()) {
    return std::unexpected(newError(PrintedType(type), " is not registered").AtError());
  }
  return it->second(ctx, config);
}

const Error& NoDecisionError() {
  // One object serves all callers, because the error is recognised by identity and not by its
  // text.
  static const Error* err = new Error(errors::New("not enough information for making a decision"));
  return *err;
}

}  // namespace norrix::common
