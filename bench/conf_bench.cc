// The JSON configuration compiler: reading a large document and compiling many handlers. The
// goal is well under a second on one core for either; peak memory is measured outside with
// /usr/bin/time -v on `norrixctl config` (see bench/README.md).

#include <benchmark/benchmark.h>

#include <string>

#include "ext/encoding/json/value.h"
#include "ext/tools/conf/serial/loader.h"

namespace {

// `handlers` freedom outbounds and as many SOCKS inbounds, each with a comment and settings.
std::string ManyHandlers(int handlers) {
  std::string doc = "{\n  // generated\n  \"inbounds\": [\n";
  for (int i = 0; i < handlers; ++i) {
    doc += "    {\"tag\": \"in" + std::to_string(i) +
           "\", \"protocol\": \"socks\", \"listen\": \"127.0.0.1\", \"port\": " +
           std::to_string(1024 + i % 60000) + ", \"settings\": {\"auth\": \"noauth\"}}";
    doc += i + 1 < handlers ? ",\n" : "\n";
  }
  doc += "  ],\n  \"outbounds\": [\n";
  for (int i = 0; i < handlers; ++i) {
    doc += "    {\"tag\": \"out" + std::to_string(i) +
           "\", \"protocol\": \"freedom\", /* direct */ \"settings\": {\"domainStrategy\": "
           "\"UseIPv4\", \"timeout\": 300}}";
    doc += i + 1 < handlers ? ",\n" : "\n";
  }
  return doc + "  ]\n}\n";
}

void BM_CompileHandlers(benchmark::State& state) {
  std::string doc = ManyHandlers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto config = norrix::tools::conf::serial::LoadJSONConfig(doc);
    if (!config) state.SkipWithError(config.error().String().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_CompileHandlers)->Arg(10000)->Unit(benchmark::kMillisecond);

// A 1 MiB document of nested objects, arrays, strings and numbers (comments stripped, parsed,
// tree built).
void BM_ReadDocument1MiB(benchmark::State& state) {
  std::string doc = "[";
  while (doc.size() < (1u << 20)) {
    doc +=
        "{\"name\": \"value with \\\"escapes\\\" and text\", \"n\": 12345.678, # c\n"
        " \"list\": [1, 2, 3, true, null], \"o\": {\"k\": \"v\"}},\n";
  }
  doc += "0]";
  for (auto _ : state) {
    norrix::encoding::json::Decoder d;
    auto parsed = norrix::encoding::json::ReadDocument(doc, d);
    if (!parsed) state.SkipWithError(d.error().String().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadDocument1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
