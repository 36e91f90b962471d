/*
 * Calls the StatsServer handlers directly, without a network, on a real Manager that holds four
 * counters. Get and Query build the request, run the handler and reduce the response to a string
 * or a map, so a test reads as a list of expected values. The server context may be null because
 * the handlers don't use it.
 */
#include "core/app/stats/command/command.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/app/stats/stats.h"

namespace norrix::app::stats::command {
namespace {

// The number is the gRPC status code. The errors expected below start with 2, which is UNKNOWN,
// even for a missing counter.
std::string Outcome(const grpc::Status& s) {
  if (s.ok()) return "OK";
  return std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message();
}

class StatsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four values differ, so an answer taken from the wrong counter shows up.
    for (const auto& [name, value] : std::map<std::string, int64_t>{
             {UserUplinkName("a@x"), 1},
             {UserDownlinkName("a@x"), 2},
             {InboundUplinkName("api"), 3},
             {InboundDownlinkName("api"), 4},
         }) {
      (*manager_->RegisterCounter(name))->Add(value);
    }
  }

  // Gives the value as text, or the status text on failure, so both outcomes can be compared in
  // one way.
  std::string Get(const std::string& name, bool reset) {
    pb::GetStatsRequest req;
    req.set_name(name);
    req.set_reset(reset);
    pb::GetStatsResponse resp;
    grpc::Status s = server_.GetStats(nullptr, &req, &resp);
    if (!s.ok()) return Outcome(s);
    EXPECT_EQ(resp.stat().name(), name);
    return std::to_string(resp.stat().value());
  }

  // name=value pairs, sorted by name.
  std::map<std::string, int64_t> Query(const std::string& pattern, bool reset) {
    pb::QueryStatsRequest req;
    req.set_pattern(pattern);
    req.set_reset(reset);
    pb::QueryStatsResponse resp;
    grpc::Status s = server_.QueryStats(nullptr, &req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::map<std::string, int64_t> got;
    for (const auto& stat : resp.stat()) got[stat.name()] = stat.value();
    return got;
  }

  // Must stay above server_: members are initialized in the order of declaration, and server_
  // copies this pointer.
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
  StatsServer server_{manager_};
};

TEST_F(StatsServiceTest, GetStatsReadsAndResets) {
  const std::string up = UserUplinkName("a@x");
  EXPECT_EQ(Get(up, false), "1");
  EXPECT_EQ(Get(up, true), "1");  // the value before the reset
  EXPECT_EQ(Get(up, true), "0");
  // A reset sets the counter to zero but leaves it registered, so the lookup still finds it.
  manager_->GetCounter(up)->Add(7);  // traffic in between
  EXPECT_EQ(Get(up, true), "7");
  EXPECT_EQ(Get("user>>>nobody>>>traffic>>>uplink", false),
            "2 norrix/core/app/stats/command: user>>>nobody>>>traffic>>>uplink not found.");
}

TEST_F(StatsServiceTest, QueryStatsMatchesSubstringsAndResets) {
  using Stats = std::map<std::string, int64_t>;
  // The pattern sits in the middle of the names, which shows that matching isn't tied to their
  // start.
  EXPECT_EQ(Query(">>>traffic>>>downlink", false),
            (Stats{{UserDownlinkName("a@x"), 2}, {InboundDownlinkName("api"), 4}}));
  // An empty pattern is contained in every name, so all four counters come back.
  EXPECT_EQ(Query("", false).size(), 4u);
  EXPECT_EQ(Query("nothing", false), Stats{});
  EXPECT_EQ(Query("inbound>>>", true),
            (Stats{{InboundUplinkName("api"), 3}, {InboundDownlinkName("api"), 4}}));
  // Only the two inbound counters that matched were reset; the user counters keep 1 and 2.
  EXPECT_EQ(Query("", false), (Stats{{UserUplinkName("a@x"), 1},
                                     {UserDownlinkName("a@x"), 2},
                                     {InboundUplinkName("api"), 0},
                                     {InboundDownlinkName("api"), 0}}));
}

TEST(StatsServiceWithoutAppTest, OnlyTheStatisticsAppCanBeQueried) {
  // The no-op manager fails the two calls differently: QueryStats refuses its type, while GetStats
  // accepts it and finds no counter.
  StatsServer server(std::make_shared<features::stats::NoopManager>());
  pb::QueryStatsRequest query;
  pb::QueryStatsResponse query_resp;
  EXPECT_EQ(Outcome(server.QueryStats(nullptr, &query, &query_resp)),
            "2 norrix/core/app/stats/command: QueryStats only works its own stats.Manager.");
  pb::GetStatsRequest get;
  get.set_name("x");
  pb::GetStatsResponse get_resp;
  EXPECT_EQ(Outcome(server.GetStats(nullptr, &get, &get_resp)),
            "2 norrix/core/app/stats/command: x not found.");
}

}  // namespace
}  // namespace norrix::app::stats::command
