#pragma once
// The outbound handler manager: keeps the handlers by tag, names the default handler (the first
// one added) and selects handlers by tag prefix for the router's balancers.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/features/outbound/outbound.h"

namespace norrix::app::proxyman::outbound {

class Manager final : public features::outbound::Manager,
                      public features::outbound::HandlerSelector {
 public:
  features::TypeKey Type() const override { return features::outbound::ManagerType(); }

  // Starts every tagged handler, then every untagged one in order; the first error is returned.
  Error Start() override;
  // Closes every handler (errors ignored); handlers stay registered.
  Error Close() override;

  // The first handler added becomes the default (a routed-only one never does). A tagged handler
  // replaces the one stored under its tag, which is closed (and, when it was the default, the new
  // one takes its place). A handler whose proxy chain would lead back to itself is refused.
  // While running, the handler is started and the result of its Start returned.
  Error AddHandler(session::Context ctx,
                   std::shared_ptr<features::outbound::Handler> handler) override;
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view tag) override;
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override;
  // An empty tag gives the shared no-decision error. Otherwise closes and forgets the handler of
  // the tag (an unknown tag changes nothing) and, when the default handler bears it, the default.
  Error RemoveHandler(session::Context ctx, std::string_view tag) override;

  // The tags of the tagged handlers that begin with any selector, each once, in no fixed order;
  // routed-only handlers are never selected.
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override;

 private:
  // Callers hold the write lock. An error when the chain of `handler` (followed through the
  // handlers stored by tag) comes back to it.
  Error CheckChain(const features::outbound::Handler& handler) const;

  std::shared_mutex access_;
  std::shared_ptr<features::outbound::Handler> default_handler_;
  std::map<std::string, std::shared_ptr<features::outbound::Handler>, std::less<>> tagged_;
  std::vector<std::shared_ptr<features::outbound::Handler>> untagged_;
  bool running_ = false;
};

// Registers the creators for OutboundConfig (an empty Manager) and for
// core::OutboundHandlerConfig (a Handler through NewHandler).
void Register();

}  // namespace norrix::app::proxyman::outbound
