#pragma once
// The statistics service of the management API: reads traffic counters, optionally resetting
// them in the same atomic exchange that reads them.

#include <memory>

#include "core/app/commander/commander.h"
#include "core/app/stats/command/command.grpc.pb.h"
#include "core/features/stats/stats.h"

namespace norrix::app::stats::command {

inline constexpr errors::Component newError{"core/app/stats/command"};

namespace pb = ::norrix::core::app::stats::command;

class StatsServer final : public pb::StatsService::Service {
 public:
  explicit StatsServer(std::shared_ptr<features::stats::Manager> stats)
      : stats_(std::move(stats)) {}

  // "<name> not found." for an unknown counter.
  grpc::Status GetStats(grpc::ServerContext* context, const pb::GetStatsRequest* request,
                        pb::GetStatsResponse* response) override;
  // Every counter whose name contains the pattern, in the manager's visiting order. Only the
  // statistics app's manager can be visited.
  grpc::Status QueryStats(grpc::ServerContext* context, const pb::QueryStatsRequest* request,
                          pb::QueryStatsResponse* response) override;

 private:
  const std::shared_ptr<features::stats::Manager> stats_;
};

// Registers the creator for norrix.core.app.stats.command.Config.
void Register();

}  // namespace norrix::app::stats::command
