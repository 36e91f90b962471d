/*
 * Keeps outbound handlers in a map by tag, or in a list when they have none, and remembers one of
 * them as the default. One shared mutex guards all of this state: lookups and selection take it
 * shared, while every change takes it exclusively. An added handler passes the chain check, is
 * stored, may become the default, and is started at once if the manager is already running. The
 * registration at the end lets configuration messages produce the manager and its handlers.
 */
#include "core/app/proxyman/outbound/manager.h"

#include <mutex>
#include <set>
#include <utility>

#include "core/app/proxyman/config.pb.h"
#include "core/app/proxyman/outbound/handler.h"
#include "core/common/registry.h"

namespace norrix::app::proxyman::outbound {

namespace {

using OutboundConfig = ::norrix::core::app::proxyman::OutboundConfig;

// The tag a handler dials through; empty for handlers of other kinds and for direct dials.
std::string_view ChainTagOf(const features::outbound::Handler& h) {
  // The view points into the handler's own string, so it may be used only while that handler stays
  // alive; CheckChain's callers ensure this by holding the lock.
  const auto* own = dynamic_cast<const Handler*>(&h);
  return own ? std::string_view(own->ChainTag()) : std::string_view();
}

}  // namespace

// The flag is set and the handlers are walked under one exclusive lock, so a handler added from
// another thread is started either by this loop or by AddHandler, not by both.
Error Manager::Start() {
  std::unique_lock lock(access_);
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
  for (const auto& [tag, h] : tagged_) h->Close();
  for (const auto& h : untagged_) h->Close();
  return {};
}

// Follows the tags hop by hop and records them for the message. With a -> b stored, adding b -> a
// visits a, then b, which equals the new handler's own tag, and reports "b -> a -> b".
Error Manager::CheckChain(const features::outbound::Handler& handler) const {
  // Every chain already stored ends (each was checked when its handler came), so a loop can only
  // pass through the handler being added.
  const std::string own = handler.Tag();
  std::string path = own;
  std::set<std::string, std::less<>> seen;
  std::string_view next = ChainTagOf(handler);
  while (!next.empty()) {
    path += " -> ";
    path += next;
    // An untagged handler cannot be named by another, so the comparison with its own tag is
    // skipped; the set of seen tags still bounds the walk.
    if ((!own.empty() && next == own) || !seen.insert(std::string(next)).second) {
      return newError("proxy chain leads back to itself: ", path).AtError();
    }
    auto it = tagged_.find(next);
    if (it == tagged_.end()) return {};  // a missing handler: that hop dials directly
    next = ChainTagOf(*it->second);
  }
  return {};
}

Error Manager::AddHandler(session::Context, std::shared_ptr<features::outbound::Handler> handler) {
  std::unique_lock lock(access_);
  // The check comes before any change, so a refused handler leaves the maps and the default as
  // they were.
  if (Error err = CheckChain(*handler)) return err;
  std::string tag = handler->Tag();
  std::shared_ptr<features::outbound::Handler> replaced;
  if (!tag.empty()) {
    // For a new tag this creates a null slot, so the exchange yields null and nothing is closed
    // below.
    std::shared_ptr<features::outbound::Handler>& slot = tagged_[tag];
    replaced = std::exchange(slot, handler);
  } else {
    untagged_.push_back(handler);
  }
  // Adding the same object again must not close it. Clearing the default here lets the line after
  // this block hand the role to the newcomer, unless that one is routed-only.
  if (replaced && replaced != handler) {
    if (default_handler_ == replaced) default_handler_ = nullptr;
    replaced->Close();
  }
  if (!default_handler_ && !features::outbound::IsRoutedOnly(*handler)) default_handler_ = handler;
  if (running_) return handler->Start();
  return {};
}

std::shared_ptr<features::outbound::Handler> Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = tagged_.find(tag);
  return it == tagged_.end() ? nullptr : it->second;
}

std::shared_ptr<features::outbound::Handler> Manager::GetDefaultHandler() {
  std::shared_lock lock(access_);
  return default_handler_;
}

Error Manager::RemoveHandler(session::Context, std::string_view tag) {
  if (tag.empty()) return common::NoDecisionError();
  std::shared_ptr<features::outbound::Handler> removed;
  {
    // The lock covers only the bookkeeping; it is released before the removed handler's Close
    // runs, so lookups need not wait for it.
    std::unique_lock lock(access_);
    if (auto it = tagged_.find(tag); it != tagged_.end()) {
      removed = std::move(it->second);
      tagged_.erase(it);
    }
    if (default_handler_ && default_handler_->Tag() == tag) default_handler_ = nullptr;
  }
  // Sessions it carries go on; what the handler holds for new ones (a multiplexed connection,
  // the API's listener) goes now.
  if (removed) removed->Close();
  return {};
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  std::shared_lock lock(access_);
  std::vector<std::string> tags;
  for (const auto& [tag, h] : tagged_) {
    if (features::outbound::IsRoutedOnly(*h)) continue;
    for (const std::string& s : selectors) {
      if (std::string_view(tag).starts_with(s)) {
        tags.push_back(tag);
        // One matching selector is enough; going on would list the tag again for each further
        // match.
        break;
      }
    }
  }
  return tags;
}

void Register() {
  common::Must(common::RegisterConfig<OutboundConfig>(
      [](const session::Context&, const OutboundConfig&)
          -> Result<std::shared_ptr<common::Object>> { return std::make_shared<Manager>(); }));
  common::Must(common::RegisterConfig<core::OutboundHandlerConfig>(
      [](const session::Context& ctx,
         const core::OutboundHandlerConfig& config) -> Result<std::shared_ptr<common::Object>> {
        auto h = NewHandler(ctx, config);
        if (!h) return std::unexpected(h.error());
        return std::shared_ptr<common::Object>(std::move(*h));
      }));
}

}  // namespace norrix::app::proxyman::outbound
