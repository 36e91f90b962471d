#include "core/app/dns/nameserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/app/dns/testing.h"
#include "core/common/task/testing.h"

namespace norrix::app::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSPeer;
using testing::Query;
using testing::ResponseBuilder;

const net::Destination kServer =
    net::UDPDestination(net::ParseAddress("127.0.0.53"), net::Port(5353));

class ClassicNameServerTest : public ::testing::Test {
 protected:
  void TearDown() override { pool_.Stop(); }

  void Make(FakeDNSPeer::AnswerFn answer, IP client_ip = {}) {
    peer_ = pool_.NewPeer(std::move(answer));
    server_ = NewClassicNameServer(kServer, peer_, std::move(client_ip), pool_.executor());
  }

  Result<std::vector<IP>> Lookup(const std::string& domain, IPOption opt = {true, false},
                                 Clock::duration timeout = 5s) {
    auto server = server_;
    return task::testing::RunSync(pool_.executor(), [=]() -> Awaitable<Result<std::vector<IP>>> {
      co_return co_await server->QueryIP(session::Context(), domain, opt, timeout);
    });
  }

  testing::PeerPool pool_;
  std::shared_ptr<FakeDNSPeer> peer_;
  std::shared_ptr<ClassicNameServer> server_;
};

// One A answer of the address for each A query, with this TTL.
FakeDNSPeer::AnswerFn AnswerA(std::vector<uint8_t> ip, uint32_t ttl) {
  return [ip, ttl](const Query& q) -> std::vector<std::vector<uint8_t>> {
    if (q.qtype != kTypeA) return {};
    return {ResponseBuilder(q.id, q.name, q.qtype).Answer(kTypeA, ttl, ip).Bytes()};
  };
}

TEST_F(ClassicNameServerTest, AnswersAreCachedUnderTheFullyQualifiedName) {
  Make(AnswerA({192, 0, 2, 1}, 300));
  auto ips = Lookup("example.test");
  ASSERT_TRUE(ips) << ips.error().String();
  EXPECT_EQ(*ips, (std::vector<IP>{{192, 0, 2, 1}}));
  ASSERT_EQ(peer_->Queries().size(), 1u);
  EXPECT_EQ(peer_->Queries()[0].name, "example.test.");
  EXPECT_EQ(peer_->Queries()[0].server, kServer);
  // From the cache: with or without the final dot, no new query.
  EXPECT_TRUE(Lookup("example.test."));
  EXPECT_TRUE(Lookup("example.test"));
  EXPECT_EQ(peer_->Queries().size(), 1u);
  // Another letter case is another name.
  EXPECT_TRUE(Lookup("Example.test"));
  EXPECT_EQ(peer_->Queries().size(), 2u);
  // Cached IPv4 gives an IPv6 lookup nothing: it asks again (and gets no answer here).
  EXPECT_FALSE(Lookup("example.test", {false, true}, 200ms));
  EXPECT_EQ(peer_->Queries().back().qtype, kTypeAAAA);
}

TEST_F(ClassicNameServerTest, TTLs) {
  // TTL 1 is returned until it runs out; TTL 0 serves the lookups waiting for it and no later one
  // (it lives one second, not ten minutes).
  for (uint32_t ttl : {1u, 0u}) {
    Make(AnswerA({192, 0, 2, 9}, ttl));
    ASSERT_TRUE(Lookup("ttl.test")) << ttl;
    const auto until = Clock::now() + 5s;
    size_t queries = peer_->Queries().size();
    while (Clock::now() < until && queries == 1) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(Lookup("ttl.test"));
      queries = peer_->Queries().size();
    }
    EXPECT_EQ(queries, 2u) << "TTL " << ttl << " kept past its time";
  }
}

TEST_F(ClassicNameServerTest, BothFamiliesEndWithTheFirstAnswer) {
  // Only AAAA is answered; the lookup for both families still ends with it.
  Make([](const Query& q) -> std::vector<std::vector<uint8_t>> {
    if (q.qtype != kTypeAAAA) return {};
    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    return {ResponseBuilder(q.id, q.name, q.qtype).Answer(kTypeAAAA, 60, v6).Bytes()};
  });
  auto ips = Lookup("six.test", {true, true});
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].size(), 16u);
  auto queries = peer_->Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].qtype, kTypeA);
  EXPECT_EQ(queries[1].qtype, kTypeAAAA);
  EXPECT_EQ(queries[1].id, queries[0].id + 1);
}

TEST_F(ClassicNameServerTest, AnswersToAnotherQuestionAreRefused) {
  // A forged answer with the right ID but another name (or type) comes first; the real answer
  // after it is still taken, and the forged address is cached nowhere.
  Make([](const Query& q) -> std::vector<std::vector<uint8_t>> {
    return {ResponseBuilder(q.id, "victim.test.", q.qtype).Answer(kTypeA, 60, {6, 6, 6, 6}).Bytes(),
            ResponseBuilder(q.id, q.name, kTypeAAAA).Answer(kTypeA, 60, {6, 6, 6, 7}).Bytes(),
            ResponseBuilder(q.id, q.name, q.qtype).Answer(kTypeA, 60, {192, 0, 2, 5}).Bytes(),
            // Repeated: the query is no longer pending.
            ResponseBuilder(q.id, q.name, q.qtype).Answer(kTypeA, 60, {6, 6, 6, 8}).Bytes()};
  });
  auto ips = Lookup("Asked.Test");
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<IP>{{192, 0, 2, 5}}));
  EXPECT_EQ(server_->CachedNames(), 1u);
}

TEST_F(ClassicNameServerTest, DuplicatesAndBrokenRecords) {
  std::atomic<int> round{0};
  Make([&round](const Query& q) -> std::vector<std::vector<uint8_t>> {
    ResponseBuilder b(q.id, q.name, q.qtype);
    b.Answer(kTypeA, 60, {192, 0, 2, 1});
    b.Answer(kTypeA, 60, {192, 0, 2, 1});  // the same address twice
    b.Answer(kTypeA, 60, {192, 0, 2});     // 3 bytes: skipped
    b.Answer(5, 60, {1, 'x', 0});          // a CNAME: skipped
    b.Answer(kTypeA, 60, {192, 0, 2, static_cast<uint8_t>(2 + round++)});
    std::vector<uint8_t> bytes = b.Bytes();
    bytes[7] += 3;  // three more answers announced than present
    return {bytes};
  });
  auto ips = Lookup("dup.test");
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<IP>{{192, 0, 2, 1}, {192, 0, 2, 2}}));
}

TEST_F(ClassicNameServerTest, SilenceEndsAtTheDeadline) {
  Make([](const Query&) { return std::vector<std::vector<uint8_t>>{}; });
  const auto start = Clock::now();
  auto ips = Lookup("quiet.test", {true, true}, 300ms);
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error(), signal::ErrWaitTimeout());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(peer_->Queries().size(), 2u) << "no retransmission";
}

TEST_F(ClassicNameServerTest, NamesThatCannotBeSentFailAtOnce) {
  Make(AnswerA({192, 0, 2, 1}, 60));
  std::string name;
  while (name.size() < 300) name += "abcdefghi.";
  EXPECT_FALSE(Lookup(name, {true, true}, 10s));
  EXPECT_TRUE(peer_->Queries().empty());
}

TEST_F(ClassicNameServerTest, ClientSubnetIsAnnounced) {
  Make(AnswerA({192, 0, 2, 1}, 60), IP{192, 0, 2, 77});
  ASSERT_TRUE(Lookup("ecs.test"));
  const std::string hex = testing::Hex(peer_->Queries()[0].bytes);
  EXPECT_EQ(hex.substr(20, 4), "0001") << "ARCOUNT";
  EXPECT_TRUE(
      hex.ends_with("0008"
                    "0007"
                    "0001"
                    "18"
                    "00"
                    "c00002"))
      << hex;
}

TEST_F(ClassicNameServerTest, TheCacheIsBounded) {
  Make(AnswerA({192, 0, 2, 1}, 600));
  for (size_t i = 0; i < ClassicNameServer::kMaxNames + 10; ++i) {
    ASSERT_TRUE(Lookup("n" + std::to_string(i) + ".test")) << i;
  }
  EXPECT_EQ(server_->CachedNames(), ClassicNameServer::kMaxNames);
}

TEST(FilterIPTest, FamiliesAndMappedAddresses) {
  const std::vector<IP> ips = {{192, 0, 2, 1},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1},
                               {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                               {1, 2, 3}};
  EXPECT_EQ(FilterIP(ips, {true, false}), (std::vector<IP>{{192, 0, 2, 1}, {198, 51, 100, 1}}));
  EXPECT_EQ(FilterIP(ips, {false, true}), (std::vector<IP>{ips[2]}));
  EXPECT_TRUE(FilterIP(ips, {false, false}).empty());
  EXPECT_EQ(Fqdn(""), ".");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
}

}  // namespace
}  // namespace norrix::app::dns
