/*
 * Answers gRPC requests for traffic counters and plugs that service into the commander app. The
 * creator in Register makes a Service, whose stats_ is filled once the statistics feature is
 * available; only after that may Service::Register build the StatsServer, which copies the
 * pointer. Requests then read or reset counters through that manager.
 */
#include "core/app/stats/command/command.h"

#include <utility>

#include "core/app/stats/stats.h"
#include "core/common/registry.h"
#include "core/common/strmatcher/strmatcher.h"
#include "core/instance.h"

namespace norrix::app::stats::command {

namespace {

class Service final : public commander::Service {
 public:
  void Register(grpc::ServerBuilder& builder) override {
    server_ = std::make_unique<StatsServer>(stats_);
    // The builder stores a plain pointer without taking ownership, so this object must outlive the
    // gRPC server.
    builder.RegisterService(server_.get());
  }

  std::shared_ptr<features::stats::Manager> stats_;

 private:
  std::unique_ptr<StatsServer> server_;
};

}  // namespace

grpc::Status StatsServer::GetStats(grpc::ServerContext*, const pb::GetStatsRequest* request,
                                   pb::GetStatsResponse* response) {
  std::shared_ptr<features::stats::Counter> c = stats_->GetCounter(request->name());
  if (!c) return commander::ToStatus(newError(request->name(), " not found."));
  // Set returns the value it replaces, so traffic added at the same moment is either in this
  // answer or left for the next: a counter at 7 answers 7 and stays at 0.
  const int64_t value = request->reset() ? c->Set(0) : c->Value();
  response->mutable_stat()->set_name(request->name());
  response->mutable_stat()->set_value(value);
  return grpc::Status::OK;
}

grpc::Status StatsServer::QueryStats(grpc::ServerContext*, const pb::QueryStatsRequest* request,
                                     pb::QueryStatsResponse* response) {
  auto matcher = strmatcher::New(strmatcher::Type::kSubstr, request->pattern());
  if (!matcher) return commander::ToStatus(matcher.error());
  // Visit belongs to the concrete manager and not to the feature interface, so the no-op manager
  // ends here with an error.
  auto* manager = dynamic_cast<stats::Manager*>(stats_.get());
  if (manager == nullptr) {
    return commander::ToStatus(newError("QueryStats only works its own stats.Manager."));
  }
  const bool reset = request->reset();
  manager->Visit(
      [&](const std::string& name, const std::shared_ptr<features::stats::Counter>& counter) {
        if (!(*matcher)->Match(name)) return true;
        pb::Stat* stat = response->add_stat();
        stat->set_name(name);
        // Each counter is exchanged on its own; the response is no snapshot across counters.
        stat->set_value(reset ? counter->Set(0) : counter->Value());
        return true;
      });
  return grpc::Status::OK;
}

void Register() {
  common::Must(common::RegisterConfig<pb::Config>([](const session::Context& ctx, const pb::Config&)
                                                      -> Result<std::shared_ptr<common::Object>> {
    // The callback holds its own reference, which keeps the Service alive until the manager
    // arrives.
    auto s = std::make_shared<Service>();
    // The statistics app, or the no-op manager added when there is none.
    core::RequireFeatures(
        ctx, [s](std::shared_ptr<features::stats::Manager> m) { s->stats_ = std::move(m); });
    return s;
  }));
}

}  // namespace norrix::app::stats::command
