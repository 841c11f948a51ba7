// Micro-benchmarks of the JSON reader and writer on one generated document set.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "corpus.h"

namespace {

const std::vector<std::string>& corpus() {
  static const auto* docs = new std::vector<std::string>(quorva::bench::make_json_corpus(4 << 20, 7));
  return *docs;
}

size_t corpus_bytes() {
  size_t n = 0;
  for (const auto& d : corpus()) n += d.size();
  return n;
}

void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& d : corpus()) benchmark::DoNotOptimize(quorva::json::parse(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonSkip(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& d : corpus()) {
      quorva::json::Reader r(d);
      benchmark::DoNotOptimize(r.skip_value());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_JsonSkip);

void BM_JsonWrite(benchmark::State& state) {
  std::vector<quorva::json::Value> values;
  for (const auto& d : corpus()) values.push_back(quorva::json::parse(d));
  std::string out;
  for (auto _ : state) {
    for (const auto& v : values) {
      out.clear();
      quorva::json::Writer(out).value(v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_JsonWrite);

}  // namespace

BENCHMARK_MAIN();
