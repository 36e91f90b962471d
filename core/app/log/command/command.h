#pragma once
// The logger service of the management API: restarts the log app, which reopens its log files
// (so that an outside tool can rotate them).

#include <memory>

#include "core/app/commander/commander.h"
#include "core/app/log/command/command.grpc.pb.h"
#include "core/instance.h"

namespace norrix::app::log::command {

inline constexpr errors::Component newError{"core/app/log/command"};

namespace pb = ::norrix::core::app::log::command;

class LoggerServer final : public pb::LoggerService::Service {
 public:
  // The instance is held weakly: it owns the API app that owns this server.
  explicit LoggerServer(std::weak_ptr<core::Instance> instance) : instance_(std::move(instance)) {}

  // Closes then starts the log app: "unable to get logger instance" without one, "failed to
  // close logger" or "failed to start logger" with the cause.
  grpc::Status RestartLogger(grpc::ServerContext* context, const pb::RestartLoggerRequest* request,
                             pb::RestartLoggerResponse* response) override;

 private:
  const std::weak_ptr<core::Instance> instance_;
};

// Registers the creator for norrix.core.app.log.command.Config.
void Register();

}  // namespace norrix::app::log::command
