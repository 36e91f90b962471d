#pragma once
// Inbound handlers (listeners with their proxies) and the manager that keeps them by tag.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/net/port.h"
#include "core/common/session/context.h"
#include "core/features/feature.h"

namespace norrix::proxy {
class Inbound;
}

namespace norrix::features::inbound {

// What GetRandomInboundProxy gives: a proxy of one of the handler's workers, that worker's port,
// and how many minutes the port stays valid.
struct RandomInboundProxy {
  std::shared_ptr<proxy::Inbound> proxy;
  net::Port port;
  int32_t minutes = 0;
};

// An inbound handler. Not a feature: the Manager starts and closes it.
class Handler : public virtual common::Object {
 public:
  virtual ~Handler() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual std::string Tag() const = 0;
  virtual RandomInboundProxy GetRandomInboundProxy() = 0;
};

class Manager : public Feature {
 public:
  virtual Error AddHandler(session::Context ctx, std::shared_ptr<Handler> handler) = 0;
  virtual Result<std::shared_ptr<Handler>> GetHandler(session::Context ctx,
                                                      std::string_view tag) = 0;
  virtual Error RemoveHandler(session::Context ctx, std::string_view tag) = 0;
};

inline TypeKey ManagerType() { return TypeOf<Manager>(); }

}  // namespace norrix::features::inbound
