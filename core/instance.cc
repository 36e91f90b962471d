/*
 * Builds a server instance from its configuration, and starts and closes its features. New creates
 * the configured apps, fills the gaps with default features, checks that no dependency callback is
 * still waiting, and then hands the inbound and outbound handlers to their managers. Creators
 * receive a context with a weak reference to the instance, through which they can find it and its
 * features. Start and Close share one mutex, and running_ decides whether a feature added later is
 * started at once.
 */
#include "core/instance.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/features/dns/localdns/client.h"
#include "core/features/inbound/inbound.h"
#include "core/features/outbound/outbound.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/default_router.h"
#include "core/features/stats/stats.h"
#include "core/transport/config.h"
#include "core/version.h"

namespace norrix::core {
namespace internal {

void CannotGetAllInputParameters() {
  std::fputs("Can't get all input parameters\n", stderr);
  std::abort();
}

}  // namespace internal

namespace {

// The context value under which creators find their instance.
struct InstanceKey {
  // Weak, so that an object which keeps its creator context doesn't keep alive the instance that
  // owns it.
  std::weak_ptr<Instance> instance;
};

}  // namespace

std::shared_ptr<Instance> Instance::NewEmpty() {
  auto inst = std::shared_ptr<Instance>(new Instance());
  // CreatorContext passes self_ to creators; it can only be set once the shared pointer exists.
  inst->self_ = inst;
  return inst;
}

Result<std::shared_ptr<Instance>> Instance::New(const Config& config) {
  auto inst = NewEmpty();
  if (config.has_transport()) {
    features::PrintDeprecatedFeatureWarning("global transport settings");
    ::norrix::transport::Apply(&config.transport());
  }
  for (const auto& app : config.app()) {
    auto msg = serial::GetInstance(app);
    if (!msg) return std::unexpected(msg.error());
    auto obj = inst->CreateObject(**msg);
    if (!obj) return std::unexpected(obj.error());
    // An object that is no Feature is created but not added to the instance.
    if (auto feature = std::dynamic_pointer_cast<features::Feature>(*obj)) {
      if (Error err = inst->AddFeature(std::move(feature))) return std::unexpected(err);
    }
  }
  struct Default {
    features::TypeKey key;
    std::function<std::shared_ptr<features::Feature>()> make;
  };
  const Default defaults[] = {
      {features::TypeOf<features::dns::Client>(), [] { return features::dns::localdns::New(); }},
      {features::TypeOf<features::policy::Manager>(),
       [] { return std::make_shared<features::policy::DefaultManager>(); }},
      {features::TypeOf<features::routing::Router>(),
       [] { return std::make_shared<features::routing::DefaultRouter>(); }},
      {features::TypeOf<features::stats::Manager>(),
       [] { return std::make_shared<features::stats::NoopManager>(); }},
  };
  // Defaults come after the apps, so a configured feature wins: with only a policy app, the DNS
  // client, router and statistics manager are added here. Each can also satisfy a waiting
  // callback, hence pending_ is checked after the loop.
  for (const auto& d : defaults) {
    if (inst->GetFeature(d.key)) continue;
    if (Error err = inst->AddFeature(d.make())) return std::unexpected(err);
  }
  if (!inst->pending_.empty()) return std::unexpected(newError("not all dependency are resolved."));
  for (const auto& in : config.inbound()) {
    if (Error err = AddInboundHandler(*inst, in)) return std::unexpected(err);
  }
  for (const auto& out : config.outbound()) {
    if (Error err = AddOutboundHandler(*inst, out)) return std::unexpected(err);
  }
  return inst;
}

// Returns whether the callback ran, with its result in outcome. The callback gets the features in
// the order of r.deps; if one is missing it isn't called and outcome is untouched.
bool Instance::TryResolve(const Resolution& r, Error& outcome) const {
  std::vector<std::shared_ptr<features::Feature>> found;
  found.reserve(r.deps.size());
  for (const auto& key : r.deps) {
    auto f = GetFeature(key);
    if (!f) return false;
    found.push_back(std::move(f));
  }
  outcome = r.callback(found);
  return true;
}

Error Instance::AddFeature(std::shared_ptr<features::Feature> feature) {
  // Added before the callbacks are tried, since TryResolve searches this list.
  features_.push_back(feature);
  // In a running instance a failed start is only logged: the feature stays listed and the caller
  // gets no error.
  if (running_) {
    if (Error err = feature->Start()) {
      errors::WriteToLog(newError("failed to start feature").Base(err));
    }
    return Error();
  }
  if (pending_.empty()) return Error();
  std::vector<Resolution> still;
  // With one callback waiting for policy and one for DNS, adding the policy feature runs the first
  // and moves the second to still. A callback that fails is dropped like one that succeeds.
  for (size_t i = 0; i < pending_.size(); ++i) {
    Error outcome;
    if (!TryResolve(pending_[i], outcome)) {
      still.push_back(std::move(pending_[i]));
      continue;
    }
    if (outcome) {
      // Keep the ones not tried yet so the instance stays consistent.
      for (size_t j = i + 1; j < pending_.size(); ++j) still.push_back(std::move(pending_[j]));
      pending_ = std::move(still);
      return outcome;
    }
  }
  pending_ = std::move(still);
  return Error();
}

std::shared_ptr<features::Feature> Instance::GetFeature(features::TypeKey key) const {
  // With several features of one key, the one added first is returned.
  for (const auto& f : features_) {
    if (f->Type() == key) return f;
  }
  return nullptr;
}

Error Instance::Start() {
  std::lock_guard lock(access_);
  running_ = true;
  // Features start in the order they were added; the first failure ends the loop and is returned.
  for (const auto& f : features_) {
    if (Error err = f->Start()) return err;
  }
  errors::WriteToLog(newError(kProductName, " ", kVersion, " started").AtWarning());
  return Error();
}

Error Instance::Close() {
  std::lock_guard lock(access_);
  running_ = false;
  std::string texts;
  bool failed = false;
  // A failure doesn't end the loop: the remaining features are still closed, and the error texts
  // are joined into one cause.
  for (const auto& f : features_) {
    if (Error err = f->Close()) {
      failed = true;
      texts += err.String();
    }
  }
  if (!failed) return Error();
  return newError("failed to close all features").Base(newError(texts));
}

session::Context Instance::CreatorContext() {
  return session::Context().WithValue(InstanceKey{self_});
}

Result<std::shared_ptr<::norrix::common::Object>> Instance::CreateObject(
    const google::protobuf::Message& message) {
  return ::norrix::common::CreateObject(CreatorContext(), message);
}

std::shared_ptr<Instance> FromContext(const session::Context& ctx) {
  const auto* key = ctx.Value<InstanceKey>();
  // Null both when the context holds no key and when the instance has already been destroyed.
  return key ? key->instance.lock() : nullptr;
}

std::shared_ptr<Instance> MustFromContext(const session::Context& ctx) {
  auto inst = FromContext(ctx);
  if (!inst) {
    std::fputs("I is not in context.\n", stderr);
    std::abort();
  }
  return inst;
}

// The manager is looked up first, so a missing one is reported before the handler is created. A
// configuration without inbounds needs no manager, since New then doesn't call this.
Error AddInboundHandler(Instance& instance, const InboundHandlerConfig& config) {
  auto manager = instance.GetFeature<features::inbound::Manager>();
  if (!manager) return newError("no inbound handler manager to add inbound handler to").AtError();
  auto obj = instance.CreateObject(config);
  if (!obj) return obj.error();
  auto handler = std::dynamic_pointer_cast<features::inbound::Handler>(*obj);
  if (!handler) return newError("not an InboundHandler");
  return manager->AddHandler(session::Context(), std::move(handler));
}

Error AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config) {
  auto manager = instance.GetFeature<features::outbound::Manager>();
  if (!manager) {
    return newError("no outbound handler manager to add outbound handler to").AtError();
  }
  auto obj = instance.CreateObject(config);
  if (!obj) return obj.error();
  // CreateObject gives a plain Object; the cast checks that it really is an outbound handler
  // before the manager takes it.
  auto handler = std::dynamic_pointer_cast<features::outbound::Handler>(*obj);
  if (!handler) return newError("not an OutboundHandler");
  return manager->AddHandler(session::Context(), std::move(handler));
}

}  // namespace norrix::core
