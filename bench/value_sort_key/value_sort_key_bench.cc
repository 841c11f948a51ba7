// Micro-benchmarks of the index sort keys: writing keys of documents and of single index values
// into one reused buffer, and reading documents back from their keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "value/sorting.h"
#include "value/value.h"

namespace {

using quorva::value::FieldMap;
using quorva::value::FieldName;
using quorva::value::QuorvaValue;
using quorva::value::SortKeyBuffer;
using quorva::value::SortKeyReader;

// Documents shaped like typical rows: ids, numbers, short texts, a nested tag list and object.
std::vector<QuorvaValue> make_documents(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto text = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  std::vector<QuorvaValue> docs;
  for (size_t i = 0; i < count; ++i) {
    FieldMap m;
    m.emplace(FieldName::from_str("_id"), QuorvaValue::string(text(32)));
    m.emplace(FieldName::from_str("_creationTime"),
              QuorvaValue::float64(1.7e12 + static_cast<double>(rng() % 1000000)));
    m.emplace(FieldName::from_str("count"),
              QuorvaValue::int64(static_cast<int64_t>(rng() % 100000)));
    m.emplace(FieldName::from_str("name"), QuorvaValue::string(text(8 + rng() % 24)));
    m.emplace(FieldName::from_str("done"), QuorvaValue::boolean(rng() % 2 == 0));
    std::vector<QuorvaValue> tags;
    for (int t = 0; t < 3; ++t) tags.push_back(QuorvaValue::string(text(6)));
    m.emplace(FieldName::from_str("tags"), QuorvaValue::array(std::move(tags)));
    FieldMap inner;
    inner.emplace(FieldName::from_str("x"),
                  QuorvaValue::float64(static_cast<double>(rng() % 1000) / 7));
    inner.emplace(FieldName::from_str("y"),
                  QuorvaValue::int64(-static_cast<int64_t>(rng() % 40000)));
    m.emplace(FieldName::from_str("pos"), QuorvaValue::object(std::move(inner)));
    docs.push_back(QuorvaValue::object(std::move(m)));
  }
  return docs;
}

const std::vector<QuorvaValue>& documents() {
  static const auto* docs = new std::vector<QuorvaValue>(make_documents(1000, 11));
  return *docs;
}

void BM_WriteDocumentKeys(benchmark::State& state) {
  SortKeyBuffer buf;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const QuorvaValue& d : documents()) {
      buf.clear();
      quorva::value::write_sort_key(d, buf);
      bytes += buf.size();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * documents().size()));
}
BENCHMARK(BM_WriteDocumentKeys);

// An index key: two indexed fields of each document, then its id.
void BM_WriteIndexKeys(benchmark::State& state) {
  std::vector<std::vector<std::optional<QuorvaValue>>> keys;
  for (const QuorvaValue& d : documents()) {
    const auto& o = *d.as_object();
    keys.push_back({*o.get("name"), std::nullopt, *o.get("_id")});
  }
  SortKeyBuffer buf;
  for (auto _ : state) {
    for (const auto& k : keys) {
      buf.clear();
      quorva::value::write_values_sort_key(k, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_WriteIndexKeys);

void BM_ReadDocumentKeys(benchmark::State& state) {
  std::vector<SortKeyBuffer> keys;
  size_t total = 0;
  for (const QuorvaValue& d : documents()) {
    keys.push_back(quorva::value::sort_key(d));
    total += keys.back().size();
  }
  for (auto _ : state) {
    for (const auto& k : keys) {
      SortKeyReader r(k);
      benchmark::DoNotOptimize(quorva::value::read_sort_key(r));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_ReadDocumentKeys);

}  // namespace
