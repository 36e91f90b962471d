/*
 * Calls the handler service directly, with no gRPC connection, and compares what a client would
 * see as plain text. The fixture builds an instance with three inbounds that differ in what they
 * allow: one whose proxy manages users, one whose proxy does not, and one whose handler does not
 * expose its proxy. Alter and Outcome turn a call into a string, either "OK" or a code with a
 * message. Tests change their instance, so the order of calls within a test matters, while each
 * test gets a fresh fixture.
 */
#include "core/app/proxyman/command/command.h"

#include <gtest/gtest.h>

#include "core/app/dispatcher/config.pb.h"
#include "core/app/proxyman/config.pb.h"
#include "core/app/stats/config.pb.h"
#include "core/app/stats/stats.h"
#include "core/common/net/address.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/common/task/loops.h"
#include "core/proxy/dokodemo/config.pb.h"
#include "core/proxy/quorm/account.pb.h"
#include "core/proxy/quorm/inbound/config.pb.h"

namespace norrix::app::proxyman::command {
namespace {

using serial::ToTypedMessage;
namespace proxyman = ::norrix::core::app::proxyman;

// All test users share this id. They differ by email alone, which is also what the expected
// messages name.
constexpr char kUserID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

::norrix::core::common::protocol::User QuormUser(const std::string& email) {
  ::norrix::core::common::protocol::User u;
  u.set_email(email);
  ::norrix::core::proxy::quorm::Account account;
  account.set_id(kUserID);
  *u.mutable_account() = ToTypedMessage(account);
  return u;
}

::norrix::core::InboundHandlerConfig Inbound(const std::string& tag,
                                             const google::protobuf::Message& proxy,
                                             bool random = false) {
  proxyman::ReceiverConfig r;
  // Nothing listens: the server is never started.
  r.mutable_port_range()->set_from(40000);
  // Random allocation gets eleven ports to draw from, 40000 to 40010, while a fixed inbound covers
  // the single port 40000. The inbounds can overlap because none of them listens.
  r.mutable_port_range()->set_to(random ? 40010 : 40000);
  *r.mutable_listen() = net::NewIPOrDomain(net::LocalHostIP());
  // This choice leads to the handler that cannot give out its proxy, which the "random" row of
  // AlterInboundOutcomes relies on.
  if (random) r.mutable_allocation_strategy()->set_type(proxyman::AllocationStrategy::Random);
  ::norrix::core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = ToTypedMessage(r);
  *c.mutable_proxy_settings() = ToTypedMessage(proxy);
  return c;
}

// A server with a Quorm inbound "quorm", a dokodemo inbound "doko", a dokodemo inbound "random"
// on ports drawn at random, and the statistics app; built, never started (nothing listens).
class HandlerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task::DefaultLoops().Start();
    ::norrix::core::Config config;
    *config.add_app() = ToTypedMessage(::norrix::core::app::dispatcher::Config());
    *config.add_app() = ToTypedMessage(proxyman::InboundConfig());
    *config.add_app() = ToTypedMessage(proxyman::OutboundConfig());
    *config.add_app() = ToTypedMessage(::norrix::core::app::stats::Config());
    ::norrix::core::proxy::quorm::inbound::Config quorm;
    *quorm.add_user() = QuormUser("first@norrix");
    ::norrix::core::proxy::dokodemo::Config doko;
    *doko.mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
    doko.set_port(80);
    doko.add_networks(::norrix::core::common::net::TCP);
    *config.add_inbound() = Inbound("quorm", quorm);
    *config.add_inbound() = Inbound("doko", doko);
    *config.add_inbound() = Inbound("random", doko, /*random=*/true);
    auto inst = ::norrix::core::Instance::New(config);
    ASSERT_TRUE(inst) << inst.error().String();
    // The fixture must keep this strong reference: the server holds the instance weakly and would
    // refuse AddInbound and AddOutbound once it is gone.
    instance_ = *inst;
    server_ = std::make_unique<HandlerServer>(instance_,
                                              instance_->GetFeature<features::inbound::Manager>(),
                                              instance_->GetFeature<features::outbound::Manager>());
  }

  // The call's outcome as the client sees it: "OK", or the status code and message.
  std::string Alter(const std::string& tag, const google::protobuf::Message* op) {
    pb::AlterInboundRequest req;
    req.set_tag(tag);
    // With a null op the field stays absent, which is a different case from an operation that is
    // present but cannot be read.
    if (op != nullptr) *req.mutable_operation() = ToTypedMessage(*op);
    pb::AlterInboundResponse resp;
    return Outcome(server_->AlterInbound(nullptr, &req, &resp));
  }

  // Status code 2 is gRPC's UNKNOWN, so an error reads as "2 " followed by the message.
  static std::string Outcome(const grpc::Status& s) {
    if (s.ok()) return "OK";
    return std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message();
  }

  std::shared_ptr<::norrix::core::Instance> instance_;
  std::unique_ptr<HandlerServer> server_;
};

pb::AddUserOperation AddUser(const std::string& email) {
  pb::AddUserOperation op;
  *op.mutable_user() = QuormUser(email);
  return op;
}

pb::RemoveUserOperation RemoveUser(const std::string& email) {
  pb::RemoveUserOperation op;
  op.set_email(email);
  return op;
}

TEST_F(HandlerServiceTest, AlterInboundOutcomes) {
  // The rows keep pointers to these messages, so they are declared before the table and live as
  // long as it.
  const pb::AddUserOperation add = AddUser("second@norrix");
  pb::AddUserOperation no_account;
  // Setting the email makes the user present but leaves its account absent, so the failure comes
  // from parsing the user.
  no_account.mutable_user()->set_email("x@norrix");
  const pb::RemoveUserOperation remove = RemoveUser("second@norrix");
  const pb::RemoveUserOperation empty = RemoveUser("");
  // A message type that can be decoded but is neither of the two operations, to get past decoding
  // and fail at the type check.
  const pb::Config not_an_operation;
  struct Case {
    const char* tag;
    const google::protobuf::Message* op;
    std::string want;
  };
  const Case cases[] = {
      {"quorm", &add, "OK"},
      {"quorm", &add, "2 norrix/core/proxy/quorm/inbound: User second@norrix already exists."},
      {"quorm", &no_account,
       "2 norrix/core/app/proxyman/command: failed to parse user > "
       "norrix/core/common/protocol: Account missing"},
      {"quorm", &remove, "OK"},
      {"quorm", &remove, "2 norrix/core/proxy/quorm/inbound: User second@norrix not found."},
      {"quorm", &empty, "2 norrix/core/proxy/quorm/inbound: Email must not be empty."},
      {"doko", &add, "2 norrix/core/app/proxyman/command: proxy is not a UserManager"},
      {"random", &add, "2 norrix/core/app/proxyman/command: can't get inbound proxy from handler."},
      {"nobody", &add,
       "2 norrix/core/app/proxyman/command: failed to get handler: nobody > "
       "norrix/core/app/proxyman/inbound: handler not found: nobody"},
      {"quorm", &not_an_operation, "2 norrix/core/app/proxyman/command: not an inbound operation"},
      {"quorm", nullptr, "2 norrix/core/app/proxyman/command: unknown operation"},
  };
  // The rows run in order on one server and build on each other: the first add makes the second a
  // duplicate, and the first removal makes the next one fail.
  for (const Case& c : cases) {
    EXPECT_EQ(Alter(c.tag, c.op), c.want) << c.tag << " " << (c.op ? c.op->GetTypeName() : "-");
  }

  pb::AlterInboundRequest unknown_type;
  unknown_type.set_tag("quorm");
  // No message type has this name, so decoding fails; the cause follows after " > " in the
  // expected text.
  unknown_type.mutable_operation()->set_type("norrix.nothing.Here");
  pb::AlterInboundResponse resp;
  EXPECT_EQ(Outcome(server_->AlterInbound(nullptr, &unknown_type, &resp)),
            "2 norrix/core/app/proxyman/command: unknown operation > "
            "Serial: Unknown type: norrix.nothing.Here");
}

TEST_F(HandlerServiceTest, RemovingAUserDropsItsCounters) {
  auto stats = std::dynamic_pointer_cast<stats::Manager>(
      instance_->GetFeature(features::stats::ManagerType()));
  ASSERT_TRUE(stats);
  // Users come and go under new names: what they counted must not stay behind.
  for (int i = 0; i < 3; ++i) {
    const std::string email = "user" + std::to_string(i) + "@norrix";
    const pb::AddUserOperation add = AddUser(email);
    ASSERT_EQ(Alter("quorm", &add), "OK");
    // No traffic flows in this test, so the counters are registered here by hand, under the names
    // that the removal later looks for.
    ASSERT_TRUE(features::stats::GetOrRegisterCounter(*stats, stats::UserUplinkName(email)));
    ASSERT_TRUE(features::stats::GetOrRegisterCounter(*stats, stats::UserDownlinkName(email)));
    const pb::RemoveUserOperation remove = RemoveUser(email);
    ASSERT_EQ(Alter("quorm", &remove), "OK");
  }
  int left = 0;
  // The comma expression counts the counter and then returns true. Counting whatever is
  // registered, and not just the names of the three users, also shows that the fixture's inbounds
  // left no counters of their own.
  stats->Visit([&](const std::string&, const auto&) { return ++left, true; });
  EXPECT_EQ(left, 0);
}

TEST_F(HandlerServiceTest, HandlerCallsAndTheirErrors) {
  pb::RemoveInboundRequest remove_in;
  pb::RemoveInboundResponse remove_in_resp;
  remove_in.set_tag("nobody");
  // This text has no component in front, unlike the errors made by the service, because the
  // manager's own error is passed on.
  EXPECT_EQ(Outcome(server_->RemoveInbound(nullptr, &remove_in, &remove_in_resp)),
            "2 not enough information for making a decision");
  remove_in.set_tag("doko");
  EXPECT_EQ(Outcome(server_->RemoveInbound(nullptr, &remove_in, &remove_in_resp)), "OK");
  EXPECT_FALSE(instance_->GetFeature<features::inbound::Manager>()->GetHandler({}, "doko"));

  pb::RemoveOutboundRequest remove_out;
  pb::RemoveOutboundResponse remove_out_resp;
  remove_out.set_tag("nobody");  // forgetting an unknown tag succeeds
  EXPECT_EQ(Outcome(server_->RemoveOutbound(nullptr, &remove_out, &remove_out_resp)), "OK");

  pb::AddInboundRequest add_in;
  pb::AddInboundResponse add_in_resp;
  // The empty request is turned down before the instance or the manager is touched.
  EXPECT_EQ(Outcome(server_->AddInbound(nullptr, &add_in, &add_in_resp)),
            "2 norrix/core/app/proxyman/command: inbound not specified");
  pb::AddOutboundRequest add_out;
  pb::AddOutboundResponse add_out_resp;
  EXPECT_EQ(Outcome(server_->AddOutbound(nullptr, &add_out, &add_out_resp)),
            "2 norrix/core/app/proxyman/command: outbound not specified");

  pb::AlterOutboundRequest alter_out;
  pb::AlterOutboundResponse alter_out_resp;
  EXPECT_EQ(Outcome(server_->AlterOutbound(nullptr, &alter_out, &alter_out_resp)),
            "2 norrix/core/app/proxyman/command: unknown operation");
  *alter_out.mutable_operation() = ToTypedMessage(RemoveUser("a"));
  // A valid inbound operation gets past decoding and so reaches the second error.
  EXPECT_EQ(Outcome(server_->AlterOutbound(nullptr, &alter_out, &alter_out_resp)),
            "2 norrix/core/app/proxyman/command: not an outbound operation");

  // Without managers (a configuration that lacks them) every call that needs one fails.
  HandlerServer bare(instance_, nullptr, nullptr);
  // The request still names the "doko" inbound removed above; that does not matter, as the manager
  // is checked before the tag is used.
  EXPECT_EQ(Outcome(bare.RemoveInbound(nullptr, &remove_in, &remove_in_resp)),
            "2 norrix/core/app/proxyman/command: no inbound handler manager in this server");
  EXPECT_EQ(Outcome(bare.RemoveOutbound(nullptr, &remove_out, &remove_out_resp)),
            "2 norrix/core/app/proxyman/command: no outbound handler manager in this server");
}

}  // namespace
}  // namespace norrix::app::proxyman::command
