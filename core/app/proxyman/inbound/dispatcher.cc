/*
 * Puts a small forwarding object between the multiplexing server and the routing dispatcher. Its
 * target starts out null and is filled in by the RequireFeatures callback. Until then a dispatch
 * is answered with an error, and afterwards it is passed on unchanged.
 */
#include "core/app/proxyman/inbound/dispatcher.h"

#include <mutex>

#include "core/app/proxyman/inbound/inbound.h"
#include "core/common/mux/server.h"
#include "core/instance.h"

namespace norrix::app::proxyman::inbound {

namespace {

using features::routing::Dispatcher;

class ForwardingDispatcher final : public Dispatcher {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override {
    // Works on a copy of the pointer, so mu_ is not held during the downstream call and the target
    // stays alive until that call returns.
    std::shared_ptr<Dispatcher> d = Get();
    if (!d) return std::unexpected(newError("routing dispatcher not available").AtError());
    return d->Dispatch(std::move(ctx), dest);
  }

  void Set(std::shared_ptr<Dispatcher> d) {
    std::lock_guard lock(mu_);
    next_ = std::move(d);
  }

 private:
  std::shared_ptr<Dispatcher> Get() const {
    std::lock_guard lock(mu_);
    return next_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<Dispatcher> next_;
};

}  // namespace

std::shared_ptr<Dispatcher> NewHandlerDispatcher(const session::Context& ctx) {
  auto d = std::make_shared<ForwardingDispatcher>();
  // The callback holds a weak reference, so it does not keep the forwarder alive; run after the
  // forwarder is gone, it does nothing.
  std::weak_ptr<ForwardingDispatcher> weak = d;
  common::Must(core::RequireFeatures(ctx, [weak](std::shared_ptr<Dispatcher> next) {
    if (auto self = weak.lock()) self->Set(std::move(next));
  }));
  // Multiplexed connections are unpacked before routing.
  return std::make_shared<mux::Server>(std::move(d));
}

}  // namespace norrix::app::proxyman::inbound
