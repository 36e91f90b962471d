/*
 * Checks the steps of an API call apart from the command class: splitting the selector, looking up
 * a service, and running its handler. The first two tests need no server. The last starts a gRPC
 * server inside the process and sends text requests through the handler, so that parsing, the call
 * itself and printing are covered together.
 */
#include "ext/tools/control/api.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "core/app/stats/command/command.h"
#include "core/app/stats/stats.h"

namespace norrix::tools::control {
namespace {

TEST(ApiCommandTest, SelectorSplitsAtDots) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(GetServiceMethod("StatsService.GetStats"), Pair("StatsService", "GetStats"));
  EXPECT_EQ(GetServiceMethod("a.b.c"), Pair("a", "b"));
  EXPECT_EQ(GetServiceMethod("nodot"), Pair("nodot", ""));
  EXPECT_EQ(GetServiceMethod(".x"), Pair("", "x"));
  EXPECT_EQ(GetServiceMethod(""), Pair("", ""));
}

TEST(ApiCommandTest, OnlyTheTableServicesAndMethodsAreReachable) {
  EXPECT_NE(FindServiceHandler("statsservice"), nullptr);
  EXPECT_NE(FindServiceHandler("loggerservice"), nullptr);
  EXPECT_EQ(FindServiceHandler("handlerservice"), nullptr);
  EXPECT_EQ(FindServiceHandler("StatsService"), nullptr);  // the caller lower-cases
  // The channel is null, so a name must be refused before the channel is used. GetStats.x shows
  // that the whole string is compared, not a prefix.
  for (const char* method : {"QueryStats", "", "GetStats.x"}) {
    auto r = FindServiceHandler("statsservice")(nullptr, method, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), std::string("Unknown method: ") + method);
  }
}

// The handlers against a real server, in process: the request parsed from text, the reply
// printed as text, the server's failure carried with its code and text.
TEST(ApiCommandTest, CallsGetStatsOverGrpc) {
  auto manager = std::make_shared<app::stats::Manager>();
  (*manager->RegisterCounter("inbound>>>api>>>traffic>>>uplink"))->Add(42);
  // Declared before the server, which holds a plain pointer to it, so that the service is
  // destroyed after the server.
  app::stats::command::StatsServer service(manager);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  std::shared_ptr<grpc::Channel> channel = server->InProcessChannel(grpc::ChannelArguments());
  ServiceHandler call = FindServiceHandler("statsservice");

  // Mixed case in the method and single quotes in the text must both be accepted; the reply holds
  // the value from before the reset.
  auto reply = call(channel, "gEtStAtS", "name: 'inbound>>>api>>>traffic>>>uplink' reset: true");
  ASSERT_TRUE(reply) << reply.error().String();
  EXPECT_EQ(*reply, "stat {\n  name: \"inbound>>>api>>>traffic>>>uplink\"\n  value: 42\n}\n");

  auto missing = call(channel, "GetStats", "name: \"nothing\"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(),
            "rpc error: code = Unknown desc = norrix/core/app/stats/command: nothing not found.");

  // The parser reports the token after the unknown name: bogus fills columns 11 to 15, so its
  // colon gives 1:16.
  auto garbage = call(channel, "GetStats", "name: \"x\" bogus: 1");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().String(),
            "1:16: Message type \"norrix.core.app.stats.command.GetStatsRequest\" has no field "
            "named \"bogus\".");
  server->Shutdown();
}

}  // namespace
}  // namespace norrix::tools::control
