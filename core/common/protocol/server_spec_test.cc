/*
 * Checks server rotation and removal, user selection, conversion from protobuf, and the range of
 * the timestamp generator. The helpers build servers and users known by a short name, so that
 * expectations can compare plain strings. Validity is driven by BeforeTime deadlines an hour ahead
 * or a second past, which spares the tests any waiting. The random choices are checked by drawing
 * until every possible result must, for practical purposes, have appeared.
 */
#include "core/common/protocol/server_spec.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/protocol/time.h"

namespace norrix::protocol {
namespace {

class NameAccount final : public Account {
 public:
  explicit NameAccount(std::string name) : name(std::move(name)) {}
  bool Equals(const Account& other) const override {
    // The pointer form of dynamic_cast gives null for another account type, which makes the
    // accounts unequal instead of throwing.
    auto* o = dynamic_cast<const NameAccount*>(&other);
    return o != nullptr && o->name == name;
  }
  std::string name;
};

std::shared_ptr<const MemoryUser> NamedUser(const std::string& name) {
  auto u = std::make_shared<MemoryUser>();
  u->account = std::make_shared<NameAccount>(name);
  u->email = name + "@example.com";
  return u;
}

std::shared_ptr<ServerSpec> Server(const std::string& host) {
  return NewServerSpec(net::TCPDestination(net::DomainAddress(host), net::Port(443)), AlwaysValid(),
                       {});
}

std::string Host(const std::shared_ptr<ServerSpec>& s) {
  return s ? s->Destination().address.String() : "<none>";
}

TEST(ServerPickerTest, RoundRobinSkipsAndDropsInvalidServers) {
  auto list = std::make_shared<ServerList>();
  auto a = Server("a"), c = Server("c");
  // Only b gets a strategy that Invalidate can end; a and c use AlwaysValid, where it has no
  // effect.
  auto b = NewServerSpec(net::TCPDestination(net::DomainAddress("b"), net::Port(443)),
                         BeforeTime(std::chrono::system_clock::now() + std::chrono::hours(1)), {});
  for (const auto& s : {a, b, c}) list->AddServer(s);

  RoundRobinServerPicker plain(list);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Host(plain.PickServer()));
  // The fourth pick shows the cursor wrapping from the last server to the first.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "a"}));

  // B becomes invalid after the first pick: the second pick moves C into its place.
  RoundRobinServerPicker picker(list);
  EXPECT_EQ(Host(picker.PickServer()), "a");
  b->Invalidate();
  EXPECT_FALSE(b->IsValid());
  // The cursor stood at 1 after the first pick. GetServer(1) drops b, moves c into slot 1 and
  // returns it; the list now has two entries, so the cursor wraps and the next pick is a.
  EXPECT_EQ(Host(picker.PickServer()), "c");
  EXPECT_EQ(list->Size(), 2u);
  EXPECT_EQ(Host(picker.PickServer()), "a");
}

TEST(ServerPickerTest, AllInvalidEmptiesTheList) {
  auto list = std::make_shared<ServerList>();
  for (const char* h : {"x", "y", "z"}) {
    list->AddServer(
        NewServerSpec(net::TCPDestination(net::DomainAddress(h), net::Port(1)),
                      BeforeTime(std::chrono::system_clock::now() - std::chrono::seconds(1)), {}));
  }
  RoundRobinServerPicker picker(list);
  // GetServer(0) removes x, then z, which took its place, then y. The retry from 0 finds the list
  // empty, so the result is null.
  EXPECT_EQ(picker.PickServer(), nullptr);
  EXPECT_EQ(list->Size(), 0u);
  EXPECT_EQ(picker.PickServer(), nullptr);
  EXPECT_EQ(RoundRobinServerPicker(std::make_shared<ServerList>()).PickServer(), nullptr);
}

TEST(ServerPickerTest, ConcurrentPicksSpreadEvenly) {
  auto list = std::make_shared<ServerList>();
  for (const char* h : {"a", "b", "c"}) list->AddServer(Server(h));
  RoundRobinServerPicker picker(list);
  std::mutex mu;
  std::map<std::string, int> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string h = Host(picker.PickServer());
        // Guards counts only; the pick above runs outside this lock, so the picker's own locking
        // is what gets exercised.
        std::lock_guard lock(mu);
        ++counts[h];
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 300 picks make 1200, or 400 for each of three servers. The split is exact
  // because PickServer holds its mutex from reading the cursor to storing the next one.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"a", 400}, {"b", 400}, {"c", 400}}));
}

TEST(ServerSpecTest, Users) {
  auto s = Server("s");
  EXPECT_EQ(s->PickUser(), nullptr);
  auto alice = NamedUser("alice");
  s->AddUser(alice);
  s->AddUser(NamedUser("alice"));  // same account: unchanged
  EXPECT_EQ(s->PickUser(), alice);
  EXPECT_TRUE(s->HasUser(*NamedUser("alice")));
  EXPECT_FALSE(s->HasUser(*NamedUser("bob")));

  s->AddUser(NamedUser("bob"));
  s->AddUser(NamedUser("carol"));
  std::set<std::string> seen;
  // Stops as soon as all three users were seen. Missing one of them in 300 uniform draws has a
  // chance of about 3 * (2/3)^300, so the test does not flake.
  for (int i = 0; i < 300 && seen.size() < 3; ++i) seen.insert(s->PickUser()->email);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ServerSpecTest, FromProtobuf) {
  ServerEndpoint ep;
  ep.mutable_address()->set_domain("example.com");
  ep.set_port(8443);
  auto server = NewServerSpecFromPB(ep);
  ASSERT_TRUE(server) << server.error().String();
  EXPECT_EQ((*server)->Destination().String(), "tcp:example.com:8443");
  EXPECT_TRUE((*server)->IsValid());
  EXPECT_EQ((*server)->PickUser(), nullptr);

  // A user whose account cannot be converted fails the whole server.
  ep.add_user()->set_email("no-account");
  auto failed = NewServerSpecFromPB(ep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().String(), "norrix/core/common/protocol: Account missing");

  // An endpoint without an address (or with malformed IP bytes) is rejected, not used.
  ServerEndpoint no_address;
  no_address.set_port(1);
  EXPECT_FALSE(NewServerSpecFromPB(no_address));
  // Three bytes fit neither an IPv4 address (4) nor an IPv6 address (16).
  no_address.mutable_address()->set_ip("\x01\x02\x03");
  EXPECT_FALSE(NewServerSpecFromPB(no_address));
}

TEST(TimestampTest, GeneratorCoversItsRange) {
  TimestampGenerator gen = NewTimestampGenerator(1000, 30);
  std::set<Timestamp> seen;
  for (int i = 0; i < 5000; ++i) {
    Timestamp t = gen();
    ASSERT_GE(t, 970);
    ASSERT_LE(t, 1029);
    seen.insert(t);
  }
  // Base 1000 and delta 30 allow the 60 values 970 to 1029; 5000 draws make a missing one
  // practically impossible.
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_GT(NowTime(), 1600000000);
}

}  // namespace
}  // namespace norrix::protocol
