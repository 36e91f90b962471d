#pragma once
// Outbound handlers (proxies toward destinations) and the manager that keeps them by tag.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/asio.h"
#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/features/feature.h"
#include "core/transport/link.h"

namespace norrix::features::outbound {

// An outbound handler. Not a feature: the Manager starts and closes it.
class Handler : public virtual common::Object {
 public:
  virtual ~Handler() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual std::string Tag() const = 0;
  // Runs the outbound side of one session until it ends.
  virtual Awaitable<void> Dispatch(session::Context ctx, transport::Link link) = 0;
  // Whether the handler may take an inbound's client socket as it is (proxy::ClientRelay's
  // offer): it dials plain stream sockets and keeps the link's bytes as they are. By default no.
  virtual bool TakesClientSocket() const { return false; }
};

class Manager : public Feature {
 public:
  virtual Error AddHandler(session::Context ctx, std::shared_ptr<Handler> handler) = 0;
  // Null when no handler has the tag.
  virtual std::shared_ptr<Handler> GetHandler(std::string_view tag) = 0;
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual Error RemoveHandler(session::Context ctx, std::string_view tag) = 0;
};

inline TypeKey ManagerType() { return TypeOf<Manager>(); }

// Marks a handler that only a routing rule naming its tag may reach (the management API): it
// never becomes the default handler and balancers never select it, so that traffic nobody routed
// there cannot arrive at it.
class RoutedOnly {
 public:
  virtual ~RoutedOnly() = default;
};

inline bool IsRoutedOnly(const Handler& h) {
  return dynamic_cast<const RoutedOnly*>(&h) != nullptr;
}

// Offered by managers that can select handlers for balancers. Not a feature.
class HandlerSelector {
 public:
  virtual ~HandlerSelector() = default;
  // The tags of the handlers whose tag begins with any of the selectors.
  virtual std::vector<std::string> Select(const std::vector<std::string>& selectors) = 0;
};

}  // namespace norrix::features::outbound
