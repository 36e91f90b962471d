// The management API's statistics service: QueryStats over 1,000 counters, called as a client
// calls it (gRPC over a socket pair fed to the server, as the API app feeds its sessions) and the
// service's own work without gRPC.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <string>

#include "core/app/stats/command/command.h"
#include "core/app/stats/stats.h"

namespace {

namespace stats = norrix::app::stats;
namespace pb = norrix::core::app::stats::command;

constexpr int kCounters = 1000;

// Each user gets two counters, so the loop runs kCounters / 2 = 500 times. User 3, for example,
// holds 3 uplink and 6 downlink.
std::shared_ptr<stats::Manager> Counters() {
  auto m = std::make_shared<stats::Manager>();
  for (int i = 0; i < kCounters / 2; ++i) {
    const std::string email = "user" + std::to_string(i) + "@example.com";
    (*m->RegisterCounter(stats::UserUplinkName(email)))->Add(i);
    (*m->RegisterCounter(stats::UserDownlinkName(email)))->Add(2 * i);
  }
  return m;
}

// pattern "" reports all 1,000; ">>>downlink" half of them.
void BM_QueryStatsService(benchmark::State& state, const char* pattern) {
  // Built once before the timed loop, so registering the counters is not measured.
  stats::command::StatsServer server(Counters());
  pb::QueryStatsRequest req;
  req.set_pattern(pattern);
  for (auto _ : state) {
    // A fresh response each pass keeps its allocation and destruction in the measured time.
    pb::QueryStatsResponse resp;
    // A direct call has no server context, so this works only while the handler leaves that
    // argument alone.
    grpc::Status s = server.QueryStats(nullptr, &req, &resp);
    benchmark::DoNotOptimize(resp);
    if (!s.ok()) state.SkipWithError("call failed");
  }
  // One item is one query, whatever number of counters it reports.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_QueryStatsService, all, "");
BENCHMARK_CAPTURE(BM_QueryStatsService, downlinks, ">>>downlink");

void BM_QueryStatsGrpc(benchmark::State& state, const char* pattern) {
  // Declared before the server, which keeps a bare pointer to it, so that it is destroyed after
  // the server.
  stats::command::StatsServer service(Counters());
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // No listening port is added; the socket pair below is the server's only connection.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // gRPC takes over both descriptors and closes them, so nothing here does. The name "api" is only
  // a label, as the connection already exists.
  grpc::AddInsecureChannelFromFd(server.get(), fds[1]);
  auto stub = pb::StatsService::NewStub(grpc::CreateInsecureChannelFromFd("api", fds[0]));
  pb::QueryStatsRequest req;
  req.set_pattern(pattern);
  for (auto _ : state) {
    // A ClientContext serves a single call and cannot be reused.
    grpc::ClientContext ctx;
    pb::QueryStatsResponse resp;
    grpc::Status s = stub->QueryStats(&ctx, req, &resp);
    if (!s.ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  server->Shutdown();
}
// Server work runs on gRPC's own threads, which the calling thread's CPU time would miss, so wall
// time is used.
BENCHMARK_CAPTURE(BM_QueryStatsGrpc, all, "")->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryStatsGrpc, downlinks, ">>>downlink")->UseRealTime();

}  // namespace
