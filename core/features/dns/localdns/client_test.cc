/*
 * Tests the system DNS client against a private hosts file and a small UDP name server on
 * loopback. The fixture writes the files and points CARES_HOSTS at them; LocalOptions hands the
 * same directory to each client. The first test runs every lookup on a single io_context, and the
 * second runs lookups in parallel on several loops to exercise socket readiness, strands and the
 * retry timer. Results are gathered while the loops run and checked after they have ended.
 */
#include "core/features/dns/localdns/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "core/common/task/loops.h"

namespace norrix::features::dns::localdns {
namespace {

using Addresses = std::vector<net::Address>;

// A set, so the checks depend neither on the order of the addresses nor on repeats.
std::set<std::string> Texts(const Addresses& addrs) {
  std::set<std::string> out;
  for (const auto& a : addrs) out.insert(a.String());
  return out;
}

// A private hosts file and resolver configuration, so that lookups never leave the machine.
class LocalDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/norrix-localdns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n"
                                     "::1 localhost ip6-localhost\n"
                                     "192.0.2.10 v4only.test\n"
                                     "2001:db8::10 v6only.test\n";
    // "file" before "bind" consults the hosts file ahead of any name server. Several attempts
    // leave room for the query that the test server drops.
    std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\n"
                                           "lookup file bind\n"
                                           "options attempts:3\n";
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    const char* old = std::getenv("CARES_HOSTS");
    if (old) saved_hosts_ = old;
    setenv("CARES_HOSTS", (dir_ / "hosts").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is restored as unset, which differs from set but empty.
    if (saved_hosts_) {
      setenv("CARES_HOSTS", saved_hosts_->c_str(), 1);
    } else {
      unsetenv("CARES_HOSTS");
    }
    std::filesystem::remove_all(dir_);
  }

  Options LocalOptions(std::string servers = "") {
    // The 200 ms first time-out keeps the retry test short. Without servers, the address in
    // resolv.conf stays in force.
    return Options{(dir_ / "resolv.conf").string(), std::move(servers), true,
                   std::chrono::milliseconds(200)};
  }

  std::filesystem::path dir_;
  std::optional<std::string> saved_hosts_;
};

TEST_F(LocalDnsTest, ResolvesFromTheHostsFile) {
  asio::io_context io;
  auto client = New(io.get_executor(), LocalOptions());
  EXPECT_EQ(client->Type(), ClientType());
  std::map<std::string, Result<Addresses>> got;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        // The lookups run one after another in one coroutine, so the map needs no lock.
        got.emplace("ip localhost", co_await client->LookupIP("localhost"));
        got.emplace("v4 localhost", co_await client->LookupIPv4("localhost"));
        got.emplace("v6 localhost", co_await client->LookupIPv6("localhost"));
        got.emplace("v6 v4only", co_await client->LookupIPv6("v4only.test"));
        got.emplace("v4 v4only", co_await client->LookupIPv4("v4only.test"));
        got.emplace("v4 v6only", co_await client->LookupIPv4("v6only.test"));
        got.emplace("ip literal", co_await client->LookupIP("192.0.2.99"));
        // The explicit length of 15 (9 + 1 + 5) keeps the embedded NUL and what follows it; a
        // plain literal would stop at "localhost".
        got.emplace("nul", co_await client->LookupIP(std::string("localhost\0.evil", 15)));
        // Drops the last client reference while the loop still runs, so the resolver is taken down
        // with its own handlers still being served.
        client.reset();
      },
      asio::detached);
  // Returns when no work is left, so a timer or socket wait left behind by the resolver would hang
  // the test here.
  io.run();

  ASSERT_EQ(got.size(), 8u);
  for (const auto& [k, v] : got) {
    if (k != "nul") EXPECT_TRUE(v.has_value()) << k << ": " << v.error().String();
  }
  EXPECT_EQ(Texts(*got.at("ip localhost")), (std::set<std::string>{"127.0.0.1", "[::1]"}));
  EXPECT_EQ(Texts(*got.at("v4 localhost")), (std::set<std::string>{"127.0.0.1"}));
  EXPECT_EQ(Texts(*got.at("v6 localhost")), (std::set<std::string>{"[::1]"}));
  // A name without addresses of the family yields success with an empty list, not an error.
  EXPECT_TRUE(got.at("v6 v4only")->empty());
  EXPECT_EQ(Texts(*got.at("v4 v4only")), (std::set<std::string>{"192.0.2.10"}));
  EXPECT_TRUE(got.at("v4 v6only")->empty());
  EXPECT_EQ(Texts(*got.at("ip literal")), (std::set<std::string>{"192.0.2.99"}));
  EXPECT_FALSE(got.at("nul").has_value());
}

// A minimal DNS server on loopback: A records for the names it knows, NXDOMAIN for others, no
// AAAA records; it ignores the first query for each name in `drop_once`.
Awaitable<void> ServeDns(asio::ip::udp::socket& sock,
                         std::map<std::string, std::array<uint8_t, 4>> names,
                         std::set<std::string> drop_once) {
  for (;;) {
    std::array<uint8_t, 512> buf;
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUseTuple);
    // Closing the socket makes the pending receive fail, which is how the test ends this
    // coroutine.
    if (ec) co_return;
    // The question follows the 12-byte DNS header.
    size_t pos = 12;
    std::string name;
    // Each label is a length byte followed by its text. For "fake.test" the labels take 5 bytes
    // each, so pos moves from 12 to 22, the root label.
    while (pos < n && buf[pos] != 0) {
      size_t len = buf[pos++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&buf[pos]), std::min(len, n - pos));
      pos += len;
    }
    const size_t qend = pos + 5;  // the root label, type and class
    // Checked before the type is read or the question copied, so a short packet is skipped without
    // an answer.
    if (n < 12 || qend > n) continue;
    // erase returns 1 the first time a listed name arrives and 0 afterwards, so the repeated query
    // is answered.
    if (drop_once.erase(name) > 0) continue;
    // Big-endian on the wire: bytes 0 and 1 give 1, the type of an A query.
    const uint16_t qtype = static_cast<uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
    // The reply reuses the query's ID and question, which the resolver needs to match it. Anything
    // after the question is left out, so the three record counts are cleared below.
    std::vector<uint8_t> resp(buf.begin(), buf.begin() + qend);
    resp[2] = 0x81;  // response, recursion desired
    resp[3] = 0x80;  // recursion available, no error
    resp[6] = resp[7] = resp[8] = resp[9] = resp[10] = resp[11] = 0;
    auto it = names.find(name);
    // A known name asked for another type takes neither branch: the reply has no error and no
    // answers, so an AAAA query succeeds empty.
    if (it == names.end()) {
      resp[3] |= 3;  // NXDOMAIN
    } else if (qtype == 1) {
      // The count must agree with the one record appended below.
      resp[7] = 1;
      const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      resp.insert(resp.end(), std::begin(answer), std::end(answer));
      resp.insert(resp.end(), it->second.begin(), it->second.end());
    }
    co_await sock.async_send_to(asio::buffer(resp), from, kUseTuple);
  }
}

TEST_F(LocalDnsTest, QueriesNameServersThroughTheLoop) {
  task::Loops pool(3);
  // The server's socket and its coroutine share one strand, so they need no lock on a pool of
  // several loops.
  const Executor server_strand = pool.Next();
  // Port 0 lets the system choose a free port, which is read back for the client's server list.
  asio::ip::udp::socket server(server_strand,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string servers = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  auto client = New(pool.Next(), LocalOptions(servers));
  asio::co_spawn(server_strand,
                 ServeDns(server, {{"fake.test", {192, 0, 2, 55}}, {"retry.test", {192, 0, 2, 56}}},
                          {"retry.test"}),
                 asio::detached);

  // Lookups from many sessions at once, each resumed on its own strand.
  constexpr int kParallel = 8;
  // Sized up front: each coroutine writes its own element, and the vector does not move while they
  // run.
  std::vector<std::optional<Result<Addresses>>> parallel(kParallel);
  std::optional<Result<Addresses>> missing, retried;
  // Eight parallel lookups plus the one coroutine that does the two sequential lookups: 9 calls of
  // finish.
  std::atomic<int> running = kParallel + 1;
  std::promise<void> all_done;
  auto finish = [&] {
    if (--running == 0) all_done.set_value();
  };
  for (int i = 0; i < kParallel; ++i) {
    asio::co_spawn(
        pool.Next(),
        [&, i]() -> Awaitable<void> {
          parallel[static_cast<size_t>(i)] = co_await client->LookupIPv4("fake.test");
          finish();
        },
        asio::detached);
  }
  asio::co_spawn(
      pool.Next(),
      [&]() -> Awaitable<void> {
        missing = co_await client->LookupIP("missing.test");
        // The first query goes unanswered: the answer comes from the resolver's retry, which
        // only its time-out can trigger.
        retried = co_await client->LookupIP("retry.test");
        finish();
      },
      asio::detached);
  pool.Start();
  // Waiting on the promise also makes the results written by the other threads visible here.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  client.reset();
  std::promise<void> closed;
  // Closed on the server's own strand, since its receive may be in progress there. The wait below
  // keeps the socket and the promise alive until that is done.
  asio::post(server.get_executor(), [&] {
    server.close();
    closed.set_value();
  });
  closed.get_future().wait();
  pool.Stop();

  for (const auto& r : parallel) {
    ASSERT_TRUE(r && r->has_value()) << (r ? r->error().String() : "not finished");
    EXPECT_EQ(Texts(**r), (std::set<std::string>{"192.0.2.55"}));
  }
  ASSERT_TRUE(missing && !missing->has_value());
  // The text is the one from c-ares, passed through without a prefix.
  EXPECT_EQ(missing->error().String(), "Domain name not found");
  ASSERT_TRUE(retried && retried->has_value()) << retried->error().String();
  EXPECT_EQ(Texts(**retried), (std::set<std::string>{"192.0.2.56"}));
}

}  // namespace
}  // namespace norrix::features::dns::localdns
