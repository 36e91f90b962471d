// Lookups in a MatcherGroup the size of a routing rule set made from a site list.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/strmatcher/strmatcher.h"

namespace {

using norrix::strmatcher::MatcherGroup;
using norrix::strmatcher::Type;

constexpr int kDomainRules = 10000;

std::string RandomLabel(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(4, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string s(static_cast<size_t>(length(rng)), 'a');
  for (char& c : s) c = static_cast<char>(letter(rng));
  return s;
}

// The seed is set inside, so each call with the same `n` returns the same list and the benchmarks
// compare equal rule sets.
std::vector<std::string> SiteNames(int n) {
  static const char* kTopLevel[] = {"com", "net", "org", "io", "cn", "ru", "de", "jp", "co.uk"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string name = RandomLabel(rng);
    // Every fifth name gets a second label, so the rules differ in depth; "co.uk" below adds one
    // more level.
    if (i % 5 == 0) name += "." + RandomLabel(rng);
    name += ".";
    name += kTopLevel[rng() % std::size(kTopLevel)];
    out.push_back(std::move(name));
  }
  return out;
}

// A pattern that does not compile ends the program, since a group lacking a rule would give a
// misleading time.
void Add(MatcherGroup& g, Type type, const std::string& pattern) {
  auto m = norrix::strmatcher::New(type, pattern);
  if (!m) std::abort();
  g.Add(std::move(*m));
}

// 10k domain rules; optionally a routing-like mix on top (full names, keywords, expressions).
MatcherGroup MakeGroup(const std::vector<std::string>& sites, bool mixed) {
  MatcherGroup g;
  for (const std::string& s : sites) Add(g, Type::kDomain, s);
  // Adds 1,000 + 50 + 10 matchers, which makes 11,060 with the 10,000 domain rules.
  if (mixed) {
    for (int i = 0; i < 1000; ++i) Add(g, Type::kFull, "full" + std::to_string(i) + ".test");
    for (int i = 0; i < 50; ++i) Add(g, Type::kSubstr, "keyword" + std::to_string(i));
    // For i = 3 the expression accepts a text that starts with "ads12.tracker3.", for example.
    for (int i = 0; i < 10; ++i) {
      Add(g, Type::kRegex, "^ads[0-9]*\\.tracker" + std::to_string(i) + "\\.");
    }
  }
  return g;
}

void BM_DomainRulesHit(benchmark::State& state) {
  std::vector<std::string> sites = SiteNames(kDomainRules);
  MatcherGroup g = MakeGroup(sites, false);
  std::vector<std::string> texts;
  // The two extra labels mean that the rule is met at a parent domain, not at the full text. 37
  // shares no factor with 10,000, so the 1,024 texts use different list positions: i = 271 gives
  // 10,027 and wraps to 27.
  for (size_t i = 0; i < 1024; ++i) texts.push_back("www.cdn." + sites[(i * 37) % sites.size()]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.Match(texts[i++ & 1023]));
  }
}
BENCHMARK(BM_DomainRulesHit);

// The texts cannot hit: their second-level label ends in digits, while generated labels hold
// letters only, and no rule is a bare "com".
void BM_DomainRulesMiss(benchmark::State& state) {
  std::vector<std::string> sites = SiteNames(kDomainRules);
  MatcherGroup g = MakeGroup(sites, false);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 1024; ++i)
    texts.push_back("www.cdn.unlisted" + std::to_string(i) + ".com");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.Match(texts[i++ & 1023]));
  }
}
BENCHMARK(BM_DomainRulesMiss);

// A miss in the mixed group has to try every keyword and expression as well.
void BM_MixedRulesMiss(benchmark::State& state) {
  std::vector<std::string> sites = SiteNames(kDomainRules);
  // The texts contain neither "keyword" nor a leading "ads", so the added patterns miss too.
  MatcherGroup g = MakeGroup(sites, true);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 1024; ++i)
    texts.push_back("www.cdn.unlisted" + std::to_string(i) + ".com");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.Match(texts[i++ & 1023]));
  }
}
BENCHMARK(BM_MixedRulesMiss);

// The names are made once, outside the timing. An iteration covers compiling each pattern, adding
// it, and destroying the group at the end of the loop body.
void BM_BuildDomainRules(benchmark::State& state) {
  std::vector<std::string> sites = SiteNames(kDomainRules);
  for (auto _ : state) {
    MatcherGroup g = MakeGroup(sites, false);
    benchmark::DoNotOptimize(g.Size());
  }
}
BENCHMARK(BM_BuildDomainRules)->Unit(benchmark::kMillisecond);

}  // namespace
