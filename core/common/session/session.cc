/*
 * Stores the session's ID, records and executor in a context and reads them back. Each value is
 * wrapped in a struct of its own, since contexts look values up by type; the innermost wrapper
 * wins, and a missing one reads as 0 or null. The records are shared pointers, so derived contexts
 * reach the same object.
 */
#include "core/common/session/session.h"

#include "core/common/dice/dice.h"

namespace norrix::session {
namespace {

// Private key types: nothing outside this file can store or read these values directly.
struct IDValue {
  ID id;
};
struct InboundValue {
  std::shared_ptr<Inbound> inbound;
};
struct OutboundValue {
  std::shared_ptr<Outbound> outbound;
};
struct ExecutorValue {
  Executor executor;
};

}  // namespace

ID NewID() {
  for (;;) {
    // Draws again on 0, which is what IDFromContext returns for a context without an ID.
    if (ID id = dice::RollUint32(); id != 0) return id;
  }
}

Context ContextWithID(const Context& ctx, ID id) { return ctx.WithValue(IDValue{id}); }

ID IDFromContext(const Context& ctx) {
  const IDValue* v = ctx.Value<IDValue>();
  return v ? v->id : 0;
}

Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> inbound) {
  return ctx.WithValue(InboundValue{std::move(inbound)});
}

std::shared_ptr<Inbound> InboundFromContext(const Context& ctx) {
  const InboundValue* v = ctx.Value<InboundValue>();
  return v ? v->inbound : nullptr;
}

Context ContextWithOutbound(const Context& ctx, std::shared_ptr<Outbound> outbound) {
  return ctx.WithValue(OutboundValue{std::move(outbound)});
}

std::shared_ptr<Outbound> OutboundFromContext(const Context& ctx) {
  const OutboundValue* v = ctx.Value<OutboundValue>();
  return v ? v->outbound : nullptr;
}

Context ContextWithExecutor(const Context& ctx, Executor ex) {
  return ctx.WithValue(ExecutorValue{std::move(ex)});
}

const Executor* ExecutorFromContext(const Context& ctx) {
  const ExecutorValue* v = ctx.Value<ExecutorValue>();
  // Points into the context's value chain: valid only while some context holding that chain is
  // alive.
  return v ? &v->executor : nullptr;
}

}  // namespace norrix::session
