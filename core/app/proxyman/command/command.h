#pragma once
// The handler service of the management API: adds, removes and alters inbound and outbound
// handlers of the running server. Altering an inbound adds or removes a user of a proxy that
// manages users (the Quorm inbound); no operation alters an outbound yet.

#include <memory>
#include <mutex>

#include "core/app/commander/commander.h"
#include "core/app/proxyman/command/command.grpc.pb.h"
#include "core/features/inbound/inbound.h"
#include "core/features/outbound/outbound.h"
#include "core/instance.h"

namespace norrix::app::proxyman::command {

inline constexpr errors::Component newError{"core/app/proxyman/command"};

namespace pb = ::norrix::core::app::proxyman::command;

// Applies an inbound operation (AddUserOperation or RemoveUserOperation) to a handler: "not an
// inbound operation" for any other message; "can't get inbound proxy from handler." for a handler
// that does not expose its one proxy; "proxy is not a UserManager" for a proxy without users;
// else the proxy's own outcome ("failed to parse user" with the cause for a user whose account
// cannot be read).
Error ApplyInbound(const session::Context& ctx, const google::protobuf::Message& operation,
                   features::inbound::Handler& handler);

class HandlerServer final : public pb::HandlerService::Service {
 public:
  // The instance is held weakly: it owns the API app that owns this server. Null managers (a
  // configuration without them) make every call that needs one fail.
  HandlerServer(std::weak_ptr<core::Instance> instance,
                std::shared_ptr<features::inbound::Manager> ihm,
                std::shared_ptr<features::outbound::Manager> ohm);

  grpc::Status AddInbound(grpc::ServerContext* context, const pb::AddInboundRequest* request,
                          pb::AddInboundResponse* response) override;
  grpc::Status RemoveInbound(grpc::ServerContext* context, const pb::RemoveInboundRequest* request,
                             pb::RemoveInboundResponse* response) override;
  grpc::Status AlterInbound(grpc::ServerContext* context, const pb::AlterInboundRequest* request,
                            pb::AlterInboundResponse* response) override;
  grpc::Status AddOutbound(grpc::ServerContext* context, const pb::AddOutboundRequest* request,
                           pb::AddOutboundResponse* response) override;
  grpc::Status RemoveOutbound(grpc::ServerContext* context,
                              const pb::RemoveOutboundRequest* request,
                              pb::RemoveOutboundResponse* response) override;
  grpc::Status AlterOutbound(grpc::ServerContext* context, const pb::AlterOutboundRequest* request,
                             pb::AlterOutboundResponse* response) override;

 private:
  Error Alter(const pb::AlterInboundRequest& request);
  // Drops the traffic counters of a removed user, so that users coming and going leave nothing
  // behind.
  void ForgetUserCounters(const std::string& email);

  const std::weak_ptr<core::Instance> instance_;
  const std::shared_ptr<features::inbound::Manager> ihm_;
  const std::shared_ptr<features::outbound::Manager> ohm_;
  // Calls arrive on several gRPC threads at once; changes to the server's handlers (and the
  // creators they run) go one at a time. Never held across a wait: every call here is synchronous.
  std::mutex changes_;
};

// Registers the creator for norrix.core.app.proxyman.command.Config.
void Register();

}  // namespace norrix::app::proxyman::command
