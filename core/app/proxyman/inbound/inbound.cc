/*
 * Keeps the registered handlers and turns configuration entries into handlers. The manager's
 * methods share one lock over both collections and running_, and they call a handler's Start and
 * Close while holding it, so a handler must not call back into the manager from there. NewHandler
 * decodes the two embedded messages and picks the kind of handler from the allocation strategy;
 * Register ties both creators to their configuration types.
 */
#include "core/app/proxyman/inbound/inbound.h"

#include <utility>

#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/common/session/session.h"

namespace norrix::app::proxyman::inbound {

using features::inbound::Handler;

Error Manager::AddHandler(session::Context ctx, std::shared_ptr<Handler> h) {
  std::unique_lock lock(access_);
  const std::string tag = h->Tag();
  if (tag.empty()) {
    untagged_.push_back(h);
  } else {
    // For a new tag, operator[] first makes a null entry, so replaced is null and nothing is
    // closed. Adding the same handler again under its tag does not close it either.
    std::shared_ptr<Handler> replaced = std::exchange(tagged_[tag], h);
    // The handler it replaces stops listening first, so that the new one can take its ports and
    // nothing is left serving under a tag that no longer names it.
    if (replaced && replaced != h) {
      if (Error err = replaced->Close()) {
        errors::WriteToLog(newError("failed to close handler ", tag).AtWarning().Base(err),
                           session::ExportIDToError(ctx));
      }
    }
  }
  if (running_) return h->Start();
  return {};
}

Result<std::shared_ptr<Handler>> Manager::GetHandler(session::Context ctx, std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = tagged_.find(tag);
  if (it == tagged_.end())
    return std::unexpected(newError("handler not found: ", std::string(tag)));
  return it->second;
}

Error Manager::RemoveHandler(session::Context ctx, std::string_view tag) {
  if (tag.empty()) return common::NoDecisionError();
  std::unique_lock lock(access_);
  auto it = tagged_.find(tag);
  if (it == tagged_.end()) return common::NoDecisionError();
  // A failed close is logged and not returned; the entry is erased in either case, so the tag
  // becomes free.
  if (Error err = it->second->Close()) {
    errors::WriteToLog(newError("failed to close handler ", std::string(tag)).AtWarning().Base(err),
                       session::ExportIDToError(ctx));
  }
  tagged_.erase(it);
  return {};
}

Error Manager::Start() {
  std::unique_lock lock(access_);
  // Set before the loops and left set when a handler fails, so handlers added after a failed Start
  // are still started at once.
  running_ = true;
  for (const auto& [tag, h] : tagged_) {
    if (Error err = h->Start()) return err;
  }
  for (const auto& h : untagged_) {
    if (Error err = h->Start()) return err;
  }
  return {};
}

Error Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::vector<Error> errs;
  for (const auto& [tag, h] : tagged_) {
    // Failures are collected instead of returned, so one handler that cannot close does not keep
    // the others open.
    if (Error err = h->Close()) errs.push_back(err);
  }
  for (const auto& h : untagged_) {
    if (Error err = h->Close()) errs.push_back(err);
  }
  return JoinErrors("failed to close all handlers", errs);
}

Result<std::shared_ptr<Handler>> NewHandler(const session::Context& ctx,
                                            const ::norrix::core::InboundHandlerConfig& config) {
  auto receiver = serial::GetInstance(config.receiver_settings());
  if (!receiver) return std::unexpected(receiver.error());
  auto proxy = serial::GetInstance(config.proxy_settings());
  if (!proxy) return std::unexpected(proxy.error());
  // rc points into the message owned by receiver, which stays alive until this function returns.
  const auto* rc = dynamic_cast<const ReceiverConfig*>(receiver->get());
  if (rc == nullptr) return std::unexpected(newError("not a ReceiverConfig").AtError());

  const auto type =
      rc->has_allocation_strategy() ? rc->allocation_strategy().type() : AllocationStrategy::Always;
  if (type == AllocationStrategy::Always) {
    auto h = AlwaysOnInboundHandler::New(ctx, config.tag(), *rc, **proxy);
    if (!h) return std::unexpected(h.error());
    return *h;
  }
  if (type == AllocationStrategy::Random) {
    // Ownership of the proxy settings moves to the dynamic handler, which needs them again for
    // every port it opens. The always-on handler above gets a plain reference.
    auto h = DynamicInboundHandler::New(ctx, config.tag(), *rc, std::move(*proxy));
    if (!h) return std::unexpected(h.error());
    return *h;
  }
  // Type_Name gives an empty string for a number the enum does not define, so the number itself is
  // shown instead.
  std::string name = AllocationStrategy::Type_Name(type);
  if (name.empty()) name = std::to_string(static_cast<int>(type));
  return std::unexpected(newError("unknown allocation strategy: ", name).AtError());
}

void Register() {
  common::Must(common::RegisterConfig<InboundConfig>(
      [](const session::Context&, const InboundConfig&) -> Result<std::shared_ptr<common::Object>> {
        return std::make_shared<Manager>();
      }));
  common::Must(common::RegisterConfig<::norrix::core::InboundHandlerConfig>(
      [](const session::Context& ctx, const ::norrix::core::InboundHandlerConfig& config)
          -> Result<std::shared_ptr<common::Object>> {
        auto h = NewHandler(ctx, config);
        if (!h) return std::unexpected(h.error());
        return std::shared_ptr<common::Object>(std::move(*h));
      }));
}

}  // namespace norrix::app::proxyman::inbound
