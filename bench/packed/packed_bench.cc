// Google Benchmark cases of packing and of reading packed values in place.
#include <benchmark/benchmark.h>

#include "bench_doc.h"
#include "packed_value/packed_value.h"
#include "value/sorting.h"

namespace {

namespace pv = quorva::packed_value;
namespace value = quorva::value;

void BM_PackObject(benchmark::State& state) {
  value::QuorvaObject doc = pv::bench::fifty_field_document();
  for (auto _ : state) benchmark::DoNotOptimize(pv::PackedValue::pack_object(doc));
}
BENCHMARK(BM_PackObject);

void BM_LookupField(benchmark::State& state) {
  pv::PackedValue packed = pv::PackedValue::pack_object(pv::bench::fifty_field_document());
  for (auto _ : state) benchmark::DoNotOptimize(packed.open().object().get("field37"));
}
BENCHMARK(BM_LookupField);

void BM_Unpack(benchmark::State& state) {
  pv::PackedValue packed = pv::PackedValue::pack_object(pv::bench::fifty_field_document());
  for (auto _ : state) benchmark::DoNotOptimize(packed.to_value());
}
BENCHMARK(BM_Unpack);

void BM_PackedSortKey(benchmark::State& state) {
  pv::PackedValue packed = pv::PackedValue::pack_object(pv::bench::fifty_field_document());
  value::SortKeyBuffer key;
  for (auto _ : state) {
    key.clear();
    value::write_sort_key(packed.open(), key);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_PackedSortKey);

}  // namespace
