/*
 * Restarts the log feature of a running instance on request of a gRPC client. The config creator
 * wraps the instance found in the context in a Service, whose Register builds the LoggerServer and
 * adds it to the builder. A call then looks the feature up by type, closes it and starts it again.
 */
#include "core/app/log/command/command.h"

#include <utility>

#include "core/app/log/log.h"
#include "core/common/registry.h"

namespace norrix::app::log::command {

namespace {

class Service final : public commander::Service {
 public:
  explicit Service(std::weak_ptr<core::Instance> instance) : instance_(std::move(instance)) {}
  void Register(grpc::ServerBuilder& builder) override {
    server_ = std::make_unique<LoggerServer>(instance_);
    // The builder keeps a raw pointer, so server_ has to outlive the gRPC server built from it.
    builder.RegisterService(server_.get());
  }

 private:
  const std::weak_ptr<core::Instance> instance_;
  std::unique_ptr<LoggerServer> server_;
};

}  // namespace

grpc::Status LoggerServer::RestartLogger(grpc::ServerContext*, const pb::RestartLoggerRequest*,
                                         pb::RestartLoggerResponse*) {
  std::shared_ptr<core::Instance> instance = instance_.lock();
  std::shared_ptr<features::Feature> logger =
      instance ? instance->GetFeature(features::TypeOf<log::Instance>()) : nullptr;
  if (!logger) return commander::ToStatus(newError("unable to get logger instance"));
  // Close has to come first: Start returns at once on an active app and would reopen nothing.
  if (Error err = logger->Close()) {
    return commander::ToStatus(newError("failed to close logger").Base(err));
  }
  if (Error err = logger->Start()) {
    return commander::ToStatus(newError("failed to start logger").Base(err));
  }
  return grpc::Status::OK;
}

void Register() {
  common::Must(common::RegisterConfig<pb::Config>([](const session::Context& ctx, const pb::Config&)
                                                      -> Result<std::shared_ptr<common::Object>> {
    return std::make_shared<Service>(core::MustFromContext(ctx));
  }));
}

}  // namespace norrix::app::log::command
