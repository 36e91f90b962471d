/*
 * Checks that the feature interfaces have distinct type keys and that the deprecation notice
 * reaches a registered log handler with its exact text.
 */
#include "core/features/feature.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/common/log/log.h"
#include "core/features/dns/client.h"
#include "core/features/inbound/inbound.h"
#include "core/features/outbound/outbound.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/dispatcher.h"
#include "core/features/routing/router.h"
#include "core/features/stats/stats.h"

namespace norrix::features {
namespace {

// Features are looked up by key alone, so two equal keys would let one interface be found as
// another. The inner loop starts at i + 1: 7 keys give 21 pairs, and no key meets itself.
TEST(FeatureTest, TypeKeysAreDistinct) {
  const TypeKey keys[] = {
      dns::ClientType(),     inbound::ManagerType(),    outbound::ManagerType(),
      policy::ManagerType(), routing::DispatcherType(), routing::RouterType(),
      stats::ManagerType(),
  };
  for (size_t i = 0; i < std::size(keys); ++i) {
    for (size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
}

class CaptureHandler : public log::Handler {
 public:
  // Renders the message at once under the mutex, so calls from several threads append to lines one
  // at a time.
  void Handle(std::shared_ptr<const log::Message> msg) override {
    std::lock_guard lock(mu);
    lines.push_back(msg->String());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(FeatureTest, DeprecationWarning) {
  auto capture = std::make_shared<CaptureHandler>();
  log::RegisterHandler(capture);
  PrintDeprecatedFeatureWarning("global transport settings");
  log::RegisterHandler(std::make_shared<CaptureHandler>());
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "[Info] norrix/core/features: You are using a deprecated feature: global transport "
            "settings. Please update your config file with latest configuration format, or update "
            "your client software.");
}

}  // namespace
}  // namespace norrix::features
