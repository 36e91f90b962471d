/*
 * Carries out management calls on a running instance and turns each outcome into a gRPC status.
 * Register makes a creator for Service, which looks up the handler managers once, while the API
 * server is being built, and hands them to a HandlerServer. The calls that change something check
 * the request and what they need first, then work under one mutex. Altering an inbound takes the
 * longest path: the operation is decoded, the handler found by tag, the user added to or removed
 * from its proxy, and a removed user's counters dropped.
 */
#include "core/app/proxyman/command/command.h"

#include <utility>

#include "core/app/stats/stats.h"
#include "core/common/protocol/user.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/proxy/proxy.h"

namespace norrix::app::proxyman::command {

namespace {

// Owns the HandlerServer because the gRPC builder keeps only a raw pointer to a registered
// service; this object therefore has to outlive the gRPC server.
class Service final : public commander::Service {
 public:
  explicit Service(std::weak_ptr<core::Instance> instance) : instance_(std::move(instance)) {}

  void Register(grpc::ServerBuilder& builder) override {
    std::shared_ptr<features::inbound::Manager> ihm;
    std::shared_ptr<features::outbound::Manager> ohm;
    // If the instance is already gone, both managers stay null, and the calls that need them
    // report that there is none.
    if (auto instance = instance_.lock()) {
      // Runs at once: the managers are registered long before the API starts, or never.
      instance->RequireFeatures([&](std::shared_ptr<features::inbound::Manager> i,
                                    std::shared_ptr<features::outbound::Manager> o) {
        ihm = std::move(i);
        ohm = std::move(o);
      });
    }
    server_ = std::make_unique<HandlerServer>(instance_, std::move(ihm), std::move(ohm));
    builder.RegisterService(server_.get());
  }

 private:
  const std::weak_ptr<core::Instance> instance_;
  std::unique_ptr<HandlerServer> server_;
};

Error NoManager(const char* kind) {
  return newError("no ", kind, " handler manager in this server");
}

// The operation carried by `typed`: "unknown operation" when there is none or it cannot be read.
Result<std::unique_ptr<google::protobuf::Message>> DecodeOperation(
    bool present, const serial::TypedMessage& typed) {
  if (!present) return std::unexpected(newError("unknown operation"));
  auto op = serial::GetInstance(typed);
  if (!op) return std::unexpected(newError("unknown operation").Base(op.error()));
  return op;
}

bool IsInboundOperation(const google::protobuf::Message& m) {
  return dynamic_cast<const pb::AddUserOperation*>(&m) != nullptr ||
         dynamic_cast<const pb::RemoveUserOperation*>(&m) != nullptr;
}

}  // namespace

Error ApplyInbound(const session::Context& ctx, const google::protobuf::Message& operation,
                   features::inbound::Handler& handler) {
  if (!IsInboundOperation(operation)) return newError("not an inbound operation");
  auto* getter = dynamic_cast<proxy::InboundGetter*>(&handler);
  if (getter == nullptr) return newError("can't get inbound proxy from handler.");
  // The result is an owning pointer, so the proxy stays alive during the call; a null proxy also
  // ends up as "proxy is not a UserManager".
  auto users = std::dynamic_pointer_cast<proxy::UserManager>(getter->GetInbound());
  if (!users) return newError("proxy is not a UserManager");
  if (const auto* add = dynamic_cast<const pb::AddUserOperation*>(&operation)) {
    auto user = protocol::ToMemoryUser(add->user());
    if (!user) return newError("failed to parse user").Base(user.error());
    return users->AddUser(ctx, std::move(*user));
  }
  // The unchecked cast holds because IsInboundOperation admits just two types and the other one
  // has returned above. A third type added there needs its own branch before this line.
  const auto& remove = static_cast<const pb::RemoveUserOperation&>(operation);
  return users->RemoveUser(ctx, remove.email());
}

HandlerServer::HandlerServer(std::weak_ptr<core::Instance> instance,
                             std::shared_ptr<features::inbound::Manager> ihm,
                             std::shared_ptr<features::outbound::Manager> ohm)
    : instance_(std::move(instance)), ihm_(std::move(ihm)), ohm_(std::move(ohm)) {}

grpc::Status HandlerServer::AddInbound(grpc::ServerContext*, const pb::AddInboundRequest* request,
                                       pb::AddInboundResponse*) {
  if (!request->has_inbound()) return commander::ToStatus(newError("inbound not specified"));
  // The strong reference keeps the instance alive until the handler has been added.
  std::shared_ptr<core::Instance> instance = instance_.lock();
  if (!instance || !ihm_) return commander::ToStatus(NoManager("inbound"));
  std::lock_guard lock(changes_);
  return commander::ToStatus(core::AddInboundHandler(*instance, request->inbound()));
}

grpc::Status HandlerServer::RemoveInbound(grpc::ServerContext*,
                                          const pb::RemoveInboundRequest* request,
                                          pb::RemoveInboundResponse*) {
  // No instance is needed here, since the manager itself does the removal and is held by a strong
  // reference.
  if (!ihm_) return commander::ToStatus(NoManager("inbound"));
  std::lock_guard lock(changes_);
  return commander::ToStatus(ihm_->RemoveHandler(session::Context(), request->tag()));
}

// The operation is decoded and its type checked before the manager is looked at, so a malformed
// request gets the same answer on a server without managers, and no lock is taken for it.
Error HandlerServer::Alter(const pb::AlterInboundRequest& request) {
  auto op = DecodeOperation(request.has_operation(), request.operation());
  if (!op) return op.error();
  if (!IsInboundOperation(**op)) return newError("not an inbound operation");
  if (!ihm_) return NoManager("inbound");
  // Held from the lookup to the end, so no other call on this server can remove the handler
  // between finding it and altering it.
  std::lock_guard lock(changes_);
  auto handler = ihm_->GetHandler(session::Context(), request.tag());
  if (!handler) return newError("failed to get handler: ", request.tag()).Base(handler.error());
  if (Error err = ApplyInbound(session::Context(), **op, **handler)) return err;
  // Reached only after the proxy has accepted the removal: a failed one, such as an unknown email,
  // has returned above and keeps its counters.
  if (const auto* remove = dynamic_cast<const pb::RemoveUserOperation*>(op->get())) {
    ForgetUserCounters(remove->email());
  }
  return {};
}

void HandlerServer::ForgetUserCounters(const std::string& email) {
  std::shared_ptr<core::Instance> instance = instance_.lock();
  if (!instance) return;
  // Counters are unregistered through the stats app's own manager type, hence the cast. Without
  // statistics, or with another implementation of the feature, this step is skipped and the
  // removal still counts as done.
  auto stats = std::dynamic_pointer_cast<stats::Manager>(
      instance->GetFeature(features::stats::ManagerType()));
  if (!stats) return;
  stats->UnregisterCounter(stats::UserUplinkName(email));
  stats->UnregisterCounter(stats::UserDownlinkName(email));
}

grpc::Status HandlerServer::AlterInbound(grpc::ServerContext*,
                                         const pb::AlterInboundRequest* request,
                                         pb::AlterInboundResponse*) {
  return commander::ToStatus(Alter(*request));
}

grpc::Status HandlerServer::AddOutbound(grpc::ServerContext*, const pb::AddOutboundRequest* request,
                                        pb::AddOutboundResponse*) {
  if (!request->has_outbound()) return commander::ToStatus(newError("outbound not specified"));
  std::shared_ptr<core::Instance> instance = instance_.lock();
  if (!instance || !ohm_) return commander::ToStatus(NoManager("outbound"));
  std::lock_guard lock(changes_);
  return commander::ToStatus(core::AddOutboundHandler(*instance, request->outbound()));
}

grpc::Status HandlerServer::RemoveOutbound(grpc::ServerContext*,
                                           const pb::RemoveOutboundRequest* request,
                                           pb::RemoveOutboundResponse*) {
  if (!ohm_) return commander::ToStatus(NoManager("outbound"));
  std::lock_guard lock(changes_);
  return commander::ToStatus(ohm_->RemoveHandler(session::Context(), request->tag()));
}

grpc::Status HandlerServer::AlterOutbound(grpc::ServerContext*,
                                          const pb::AlterOutboundRequest* request,
                                          pb::AlterOutboundResponse*) {
  // Decoding still matters although both paths end in an error: it separates an unreadable
  // operation from a readable one of the wrong kind. Nothing is changed, so neither manager nor
  // lock is needed.
  auto op = DecodeOperation(request->has_operation(), request->operation());
  if (!op) return commander::ToStatus(op.error());
  // No message is an outbound operation yet.
  return commander::ToStatus(newError("not an outbound operation"));
}

void Register() {
  common::Must(common::RegisterConfig<pb::Config>([](const session::Context& ctx, const pb::Config&)
                                                      -> Result<std::shared_ptr<common::Object>> {
    return std::make_shared<Service>(core::MustFromContext(ctx));
  }));
}

}  // namespace norrix::app::proxyman::command
