/*
 * Exercises feature registration, queued callbacks, start and close, and the creator context. The
 * tests share a fake feature whose integer template argument gives it its own type key, so several
 * unrelated features come from one class. Each fake logs to a trace vector owned by the test and
 * returns the errors given to its constructor. A set Error is true, so ASSERT_FALSE around a call
 * means that it succeeded.
 */
#include "core/instance.h"

#include <gtest/gtest.h>

#include "core/features/dns/client.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/router.h"
#include "core/features/stats/stats.h"

namespace norrix::core {
namespace {

// A feature with its own type key that records its start/close calls.
template <int N>
class Fake : public features::Feature {
 public:
  explicit Fake(std::vector<std::string>* trace, Error start_err = {}, Error close_err = {})
      : trace_(trace), start_err_(start_err), close_err_(close_err) {}
  Error Start() override {
    trace_->push_back("start" + std::to_string(N));
    return start_err_;
  }
  Error Close() override {
    trace_->push_back("close" + std::to_string(N));
    return close_err_;
  }
  features::TypeKey Type() const override { return features::TypeOf<Fake<N>>(); }

 private:
  // Not owned: each test declares the vector before the instance, so it is destroyed after the
  // features that write to it.
  std::vector<std::string>* trace_;
  Error start_err_, close_err_;
};

TEST(InstanceTest, EmptyConfigGetsTheFourDefaultsInOrder) {
  auto inst = Instance::New(Config());
  ASSERT_TRUE(inst) << inst.error().String();
  const auto& fs = (*inst)->features();
  // Must be ASSERT: a shorter list would make the indexing below read past its end.
  ASSERT_EQ(fs.size(), 4u);
  EXPECT_EQ(fs[0]->Type(), features::TypeOf<features::dns::Client>());
  EXPECT_EQ(fs[1]->Type(), features::TypeOf<features::policy::Manager>());
  EXPECT_EQ(fs[2]->Type(), features::TypeOf<features::routing::Router>());
  EXPECT_EQ(fs[3]->Type(), features::TypeOf<features::stats::Manager>());
}

TEST(InstanceTest, HandlersWithoutManagersFail) {
  Config config;
  config.add_inbound()->set_tag("in");
  auto inst = Instance::New(config);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(),
            "norrix/core: no inbound handler manager to add inbound handler to");
}

TEST(InstanceTest, RequireFeaturesRunsOnceWhenTheLastFeatureArrives) {
  std::vector<std::string> trace;
  auto inst = Instance::NewEmpty();
  int runs = 0;
  std::shared_ptr<Fake<1>> got1;
  ASSERT_FALSE(inst->RequireFeatures([&](std::shared_ptr<Fake<1>> a, std::shared_ptr<Fake<2>> b) {
    ++runs;
    got1 = a;
  }));
  auto f1 = std::make_shared<Fake<1>>(&trace);
  ASSERT_FALSE(inst->AddFeature(f1));
  // Fake<2> is still missing, so the callback stays queued.
  EXPECT_EQ(runs, 0);
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Fake<2>>(&trace)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(got1, f1);
  // A second feature under the same key is never seen; the callback does not run again.
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Fake<1>>(&trace)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inst->GetFeature<Fake<1>>(), f1);
  // Already present: runs at once and its error is returned.
  Error e = inst->RequireFeatures([](std::shared_ptr<Fake<2>>) { return errors::New("boom"); });
  EXPECT_EQ(e.String(), "boom");
}

TEST(InstanceTest, CallbackErrorFailsTheAddThatCompletesIt) {
  std::vector<std::string> trace;
  auto inst = Instance::NewEmpty();
  ASSERT_FALSE(
      inst->RequireFeatures([](std::shared_ptr<Fake<3>>) { return errors::New("needs more"); }));
  // The earlier RequireFeatures only queued the callback and reported success, so its error
  // surfaces through the AddFeature that supplies Fake<3>.
  EXPECT_EQ(inst->AddFeature(std::make_shared<Fake<3>>(&trace)).String(), "needs more");
}

TEST(InstanceTest, StartStopsAtFirstFailureAndCloseClosesAllJoiningFailures) {
  std::vector<std::string> trace;
  auto inst = Instance::NewEmpty();
  // The arguments are the start error, then the close error: this one starts without error and
  // fails only in Close.
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Fake<1>>(&trace, Error(), errors::New("a"))));
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Fake<2>>(&trace, errors::New("no start"))));
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Fake<3>>(&trace, Error(), errors::New("b"))));
  EXPECT_EQ(inst->Start().String(), "no start");
  EXPECT_EQ(inst->Close().String(), "norrix/core: failed to close all features > norrix/core: ab");
  // There is no start3, because the failure of Fake<2> ends Start; close3 still appears, because
  // Close also reaches features that were not started. The "ab" above is the errors of Fake<1> and
  // Fake<3> joined in list order.
  EXPECT_EQ(trace, (std::vector<std::string>{"start1", "start2", "close1", "close2", "close3"}));
}

TEST(InstanceTest, CreatorContextCarriesTheInstance) {
  auto inst = Instance::NewEmpty();
  EXPECT_EQ(FromContext(inst->CreatorContext()), inst);
  EXPECT_EQ(FromContext(session::Context()), nullptr);
}

}  // namespace
}  // namespace norrix::core
