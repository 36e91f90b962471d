// Routing decisions against a large table: 10,000 domain patterns, 10,000 CIDR ranges and a
// GeoIP list of 100,000 prefixes, each in a rule of its own kind, and a DNS app's cache hits.

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/app/dns/nameserver.h"
#include "core/app/dns/testing.h"
#include "core/app/router/router.h"
#include "core/common/buf/testing.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace {

namespace router = norrix::app::router;
namespace session = norrix::session;
namespace net = norrix::net;
using norrix::buf::testing::RunSync;

constexpr int kDomains = 10000;
constexpr int kCidrs = 10000;
constexpr int kGeoIPPrefixes = 100000;

// The length is drawn first and then one letter per position, so each label uses 5 to 13 draws in
// all. A fixed seed therefore yields the same names only while the order of calls on `rng` stays
// the same.
std::string Label(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(4, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string s(static_cast<size_t>(length(rng)), 'a');
  for (char& c : s) c = static_cast<char>(letter(rng));
  return s;
}

// Puts the high byte first, the order in which an IPv4 address is written: 0x0A010200 becomes {10,
// 1, 2, 0}.
std::array<uint8_t, 4> Bytes4(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The address goes in as four raw bytes, not as text. The mask is not applied here, so callers
// clear the host bits of `ip` themselves.
void AddCidr(google::protobuf::RepeatedPtrField<router::CIDR>* list, uint32_t ip, int prefix) {
  router::CIDR* c = list->Add();
  const auto bytes = Bytes4(ip);
  c->set_ip(std::string(bytes.begin(), bytes.end()));
  c->set_prefix(static_cast<uint32_t>(prefix));
}

// `domains` keeps the plain text of the domain rules, so that a benchmark can build targets that
// relate to the table.
struct Table {
  std::shared_ptr<router::Router> router = std::make_shared<router::Router>();
  std::vector<std::string> domains;
};

// One rule of 10,000 site domains, one of 10,000 /24 ranges, one GeoIP list of 100,000 /20
// ranges, and a port rule last (what most sessions fall through to).
Table& BigTable() {
  // Built on the first call, shared by the benchmarks that ask for it and never deleted. Callers
  // fetch it before their timed loop, so building the rules is not part of a measured decision.
  static Table* table = [] {
    auto* t = new Table();
    // The fixed seed gives each run the same table. The domains, the /24 ranges and the /20 ranges
    // draw from this one engine in turn, so changing an earlier count also changes what follows.
    std::mt19937 rng(11);
    router::Config config;
    auto* by_domain = config.add_rule();
    by_domain->set_tag("sites");
    for (int i = 0; i < kDomains; ++i) {
      std::string name = Label(rng) + "." + Label(rng) + ".com";
      auto* d = by_domain->add_domain();
      // Indexes 0, 4, 8 and so on become Full entries: 2,500 of them, against 7,500 RootDomain
      // entries.
      d->set_type(i % 4 == 0 ? router::Domain::Full : router::Domain::RootDomain);
      d->set_value(name);
      // The move has to come after set_value, which copies the name; the other way round the rule
      // would hold a moved-from string.
      t->domains.push_back(std::move(name));
    }
    auto* by_cidr = config.add_rule();
    by_cidr->set_tag("ranges");
    for (int i = 0; i < kCidrs; ++i)
      AddCidr(by_cidr->mutable_cidr(), (rng() | 0x01000000u) & ~0xffu, 24);
    auto* by_geoip = config.add_rule();
    by_geoip->set_tag("country");
    auto* geo = by_geoip->add_geoip();
    geo->set_country_code("ZZ-BENCH");
    for (int i = 0; i < kGeoIPPrefixes; ++i) AddCidr(geo->mutable_cidr(), rng() & ~0xfffu, 20);
    auto* last = config.add_rule();
    last->set_tag("web");
    // Equal ends make a range of one port. The benchmarks that use this table target port 443, so
    // a session that no earlier rule takes still gets a tag.
    last->mutable_port_range()->set_from(443);
    last->mutable_port_range()->set_to(443);
    // An Error is true when it holds a failure. Stopping here keeps a half-built router from being
    // measured.
    if (norrix::Error err = t->router->Init(config, nullptr, nullptr)) std::abort();
    return t;
  }();
  return *table;
}

// Only the target differs between sessions; the source address, source port and inbound tag are
// constants, so they add no variation to the timings.
session::Context SessionTo(net::Destination dest) {
  auto out = std::make_shared<session::Outbound>();
  out->target = std::move(dest);
  auto in = std::make_shared<session::Inbound>();
  in->source = net::TCPDestination(net::ParseAddress("198.51.100.7"), net::Port(40000));
  in->tag = "socks";
  return session::ContextWithInbound(session::ContextWithOutbound(session::Context(), out), in);
}

// One decision per iteration, through the sessions in turn.
void Decide(benchmark::State& state, Table& t, const std::vector<session::Context>& sessions) {
  // One context serves the whole run, so creating it is not counted in an iteration.
  boost::asio::io_context ctx;
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so with 1,024 sessions iteration 1,024 uses session 0 again. `sessions`
    // must not be empty, because the remainder by zero is undefined.
    auto tag = RunSync(ctx, t.router->PickRoute(sessions[i++ % sessions.size()]));
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PickRouteDomainTarget(benchmark::State& state) {
  Table& t = BigTable();
  std::vector<session::Context> sessions;
  // The sessions are made before Decide starts timing. The generated .org names cannot equal a
  // table entry or lie below one, since each entry ends in .com.
  std::mt19937 rng(5);
  for (int i = 0; i < 1024; ++i) {
    // Half the names hit a rule (or a name below it), half fall through to the port rule.
    std::string name =
        i % 2 == 0 ? "www." + t.domains[rng() % t.domains.size()] : Label(rng) + ".org";
    sessions.push_back(SessionTo(net::TCPDestination(net::DomainAddress(name), net::Port(443))));
  }
  Decide(state, t, sessions);
}
BENCHMARK(BM_PickRouteDomainTarget);

void BM_PickRouteIPTarget(benchmark::State& state) {
  Table& t = BigTable();
  std::vector<session::Context> sessions;
  std::mt19937 rng(6);
  for (int i = 0; i < 1024; ++i) {
    // Addresses come from the whole 32-bit space. The /20 list covers about 100,000 * 4,096 /
    // 2^32, or 9% of it, and the /24 rule under 0.1%, so roughly nine decisions in ten go on to
    // the port rule.
    const auto bytes = Bytes4(static_cast<uint32_t>(rng()));
    sessions.push_back(SessionTo(net::TCPDestination(net::IPAddress(bytes), net::Port(443))));
  }
  Decide(state, t, sessions);
}
BENCHMARK(BM_PickRouteIPTarget);

// The same decisions with no rule: what the coroutine and its run cost without any table.
void BM_PickRouteNoRules(benchmark::State& state) {
  // A separate Table with its own router, so the shared one stays as it is. Going through the same
  // Decide makes the result a baseline to subtract from the other two.
  Table empty;
  if (norrix::Error err = empty.router->Init(router::Config(), nullptr, nullptr)) std::abort();
  std::vector<session::Context> sessions;
  for (int i = 0; i < 16; ++i) {
    sessions.push_back(SessionTo(
        net::TCPDestination(net::DomainAddress("x" + std::to_string(i) + ".org"), net::Port(443))));
  }
  Decide(state, empty, sessions);
}
BENCHMARK(BM_PickRouteNoRules);

// Calls the matcher directly, without router, session or coroutine, to show what the prefix search
// alone costs.
void BM_GeoIPMatch100k(benchmark::State& state) {
  router::GeoIP geo;
  std::mt19937 rng(9);
  for (int i = 0; i < kGeoIPPrefixes; ++i) AddCidr(geo.mutable_cidr(), rng() & ~0xfffu, 20);
  router::GeoIPMatcher m;
  if (m.Init(geo.cidr())) std::abort();
  std::vector<std::array<uint8_t, 4>> ips(4096);
  for (auto& ip : ips) ip = Bytes4(static_cast<uint32_t>(rng()));
  size_t i = 0;
  // 4,096 is a power of two, so the mask wraps the index as a remainder would, without a division;
  // the vector size and the mask must change together.
  for (auto _ : state) benchmark::DoNotOptimize(m.Match(ips[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIPMatch100k);

// A cached name: one lookup as a session on its own loop sees it (the name is cached by a first
// lookup through the fake server's loop).
void BM_DNSCacheHit(benchmark::State& state) {
  namespace dns = norrix::app::dns;
  // The fake peer and the name server share this loop, which must be running before the first
  // lookup, as that one needs an answer from the peer.
  norrix::task::Loop pool;
  pool.Start();
  auto peer = std::make_shared<dns::testing::FakeDNSPeer>(
      pool.executor(), [](const dns::testing::Query& q) {
        // The reply repeats the id, name and type of the query so that it can be paired with it.
        return std::vector<std::vector<uint8_t>>{
            dns::testing::ResponseBuilder(q.id, q.name, q.qtype)
                .Answer(dns::kTypeA, 600, {192, 0, 2, 1})
                .Bytes()};
      });
  auto server =
      dns::NewClassicNameServer(net::UDPDestination(net::ParseAddress("127.0.0.53"), net::Port(53)),
                                peer, {}, pool.executor());
  auto lookup = [&] {
    return norrix::task::testing::RunSync(
        pool.executor(), [server]() -> norrix::Awaitable<norrix::Result<std::vector<dns::IP>>> {
          co_return co_await server->QueryIP(session::Context(), "cached.example", {true, false},
                                             std::chrono::seconds(4));
        });
  };
  // Warms the cache before timing; without it the first iteration would include the exchange with
  // the peer.
  if (!lookup()) std::abort();
  boost::asio::io_context ctx;
  for (auto _ : state) {
    // Runs on a context of its own, not on the pool, with the same name and options as the warming
    // lookup.
    auto ips = RunSync(ctx, server->QueryIP(session::Context(), "cached.example", {true, false},
                                            std::chrono::seconds(4)));
    if (!ips) std::abort();
    benchmark::DoNotOptimize(ips);
  }
  state.SetItemsProcessed(state.iterations());
  // The peer works on the pool's executor, so it is closed before the loop is stopped.
  peer->CloseAll();
  pool.Stop();
}
BENCHMARK(BM_DNSCacheHit);

}  // namespace
