// Vector search throughput, one thread, two comparisons:
//
// "vector search vs engine": 200,000 documents of 128 dimensions flushed into four HNSW disk
// segments (restored from their archives and loaded, as a searcher loads them) plus 2,000 later
// writes in the memory index (a tenth of them replacing documents on disk), limit 10, a filter on
// one field. Ours: `VectorIndexManager::vector_search` (compile, updated matches, the disk search
// over the four segments with the over-fetch, the memory scan, the merge). Peer: the engine's
// search of the same four segments with the same filter and limit, merged by hand. The same
// queries for both.
//
// "memory index vs flat scan": `MemoryVectorIndex::query` over 20,000 documents (no filter, limit
// 10) against a loop over the same unit vectors held in one array, scored by the same dot
// product kernel, keeping the ten best.
//
//   vector_search_compare [documents] [queries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "indexing/tests/test_util.h"
#include "vector/brenix_segments.h"
#include "vector/memory_index.h"
#include "vector/result_merger.h"
#include "vector/tests/local_vector_searcher.h"
#include "vector/tests/segment_test_util.h"
#include "vector_engine/segment/spaces/metric.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "vector/vector_index_manager.h"

namespace {

using namespace quorva;                     // NOLINT
using namespace quorva::indexing::testing;  // NOLINT
using common::bootstrap_model::IndexConfig;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;
using vector::VectorSearchQueryResult;
namespace si = common::search_index;

constexpr uint32_t kDims = 128;
constexpr int kSegments = 4;
constexpr int kCategories = 8;

const Tables& tables() {
  static const Tables t;
  return t;
}

ResolvedDocument item(uint32_t n, const std::vector<float>& v, int category) {
  std::vector<QuorvaValue> e;
  for (float x : v) e.push_back(QuorvaValue::float64(x));
  return user_doc(tables(), tables().users, n,
                  obj({{"embedding", QuorvaValue(value::QuorvaArray::try_from(std::move(e)))},
                       {"category", QuorvaValue::string("c" + std::to_string(category))}}));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void report(const char* topic, double ours, double peer) {
  std::printf("%s: ours %.1f, peer %.1f, ratio %.3f (queries/s, higher is better)\n", topic, ours,
              peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t docs = argc > 1 ? uint32_t(std::atoi(argv[1])) : 200'000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 2'000;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };

  si::VectorIndexSpec spec{
      si::VectorDimensions::try_from(kDims), path("embedding"), {path("category")}};
  std::vector<si::FragmentedVectorSegment> list;
  for (int s = 0; s < kSegments; ++s) {
    list.push_back(vector::testing::segment_record("segment-" + std::to_string(s)));
  }
  const Timestamp snapshot_ts = Timestamp::from_u64(1'000);
  const si::VectorIndexSnapshot snap{si::VectorIndexSnapshotData::multi_segment(list), snapshot_ts};
  const IndexConfig cfg{IndexConfig::Vector{spec, {si::VectorIndexState::SnapshottedAt{snap}}}};
  auto index_docs = standard_index_docs(tables());
  index_docs.push_back(index_doc(tables(), 10, tables().users, "by_embedding", cfg));
  const auto registry = bootstrap_from(tables(), index_docs);
  const indexing::Index index = registry.vector_indexes_by_table(tables().users).at(0);
  const vector::BrenixSchema schema = vector::BrenixSchema::make(spec);

  // The disk snapshot.
  vector::testing::TempDir dir;
  vector::testing::LocalVectorSearcher searcher;
  searcher.exact = false;
  std::vector<std::optional<ResolvedDocument>> on_disk(docs + 1);
  {
    const auto started = std::chrono::steady_clock::now();
    vector::testing::LoadedPreviousSegments none;
    for (int s = 0; s < kSegments; ++s) {
      std::vector<common::persistence::DocumentLogEntry> entries;
      for (uint32_t n = 1 + s; n <= docs; n += kSegments) {
        on_disk[n] = item(n, random_vector(), int(rng() % kCategories));
        entries.push_back(vector::testing::log_entry(*on_disk[n], 1 + n % 900));
      }
      const auto built = vector::build_disk_index(schema, dir.path / list[s].id, entries, none, 0);
      if (!built) return 1;
      searcher.segments[list[s].id] = vector::testing::restore_and_load(*built);
    }
    std::fprintf(stderr, "built %d HNSW segments of %u documents in %.1f s\n", kSegments, docs,
                 seconds_since(started));
  }

  // The memory index: 2,000 later writes, a tenth of them replacing documents on disk.
  vector::VectorIndexManager::Map map;
  vector::MemoryVectorIndex memory(
      common::types::WriteTimestamp::committed(Timestamp::from_u64(snapshot_ts.nanos() + 1)));
  for (uint32_t i = 0; i < 2'000; ++i) {
    const uint64_t ts = snapshot_ts.nanos() + 1 + i;
    const uint32_t n = i % 10 == 0 ? 1 + uint32_t(rng() % docs) : docs + 1 + i;
    const auto now = schema.index(item(n, random_vector(), int(rng() % kCategories)));
    std::optional<vector::BrenixDocument> old;
    if (n <= docs) old = schema.index(*on_disk[n]);
    memory.update(now->id, common::types::WriteTimestamp::committed(Timestamp::from_u64(ts)),
                  n <= docs ? &*old : nullptr, &*now);
  }
  map.insert(index.id(), {std::get<IndexConfig::Vector>(cfg.v).on_disk_state, memory});
  const vector::VectorIndexManager manager = vector::VectorIndexManager::ready(map);

  std::vector<vector::InternalVectorSearch> searches;
  for (int q = 0; q < queries; ++q) {
    searches.push_back(
        {index.name(),
         value::TableName::from_str("users"),
         random_vector(),
         10,
         {{vector::VectorSearchExpression::Eq{
             path("category"), QuorvaValue::string("c" + std::to_string(q % kCategories))}}}});
  }

  // Ours, then the engine by hand; the figures are the better of two rounds.
  size_t sink = 0;
  const auto ours_round = [&] {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& s : searches) {
      sink += vector::testing::run_now(manager.vector_search(index, s, searcher)).size();
    }
    return double(searches.size()) / seconds_since(started);
  };
  const auto peer_round = [&] {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& s : searches) {
      const vector::CompiledVectorSearch compiled = schema.compile(s);
      vector::result_merger::MergeHeap heap;
      for (const auto& seg : list) {
        vector::result_merger::push_results_to_heap(
            heap, vector::search_segment(*searcher.segments.at(seg.id), compiled, 0, 10'000, false),
            compiled.limit);
      }
      sink += vector::result_merger::heap_to_sorted_results(heap).size();
    }
    return double(searches.size()) / seconds_since(started);
  };
  double ours = 0, peer = 0;
  for (int round = 0; round < 2; ++round) {
    ours = std::max(ours, ours_round());
    peer = std::max(peer, peer_round());
  }

  // The memory index over 20,000 documents against a flat loop over the same unit vectors.
  vector::MemoryVectorIndex big(
      common::types::WriteTimestamp::committed(Timestamp::from_u64(snapshot_ts.nanos() + 1)));
  std::vector<float> flat;
  std::vector<value::InternalId> flat_ids;
  for (uint32_t i = 0; i < 20'000; ++i) {
    const auto d = schema.index(item(docs + 10'000 + i, random_vector(), 0));
    big.update(d->id,
               common::types::WriteTimestamp::committed(
                   Timestamp::from_u64(snapshot_ts.nanos() + 1 + i / 100)),
               nullptr, &*d);
    const auto unit = vector::cosine_preprocess(d->vector);
    flat.insert(flat.end(), unit.begin(), unit.end());
    flat_ids.push_back(d->id);
  }
  std::vector<vector::CompiledVectorSearch> scans;
  for (int q = 0; q < 500; ++q) {
    scans.push_back(schema.compile(
        {index.name(), value::TableName::from_str("users"), random_vector(), 10, {}}));
  }
  const auto memory_round = [&] {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : scans) sink += big.query(snapshot_ts, c).size();
    return double(scans.size()) / seconds_since(started);
  };
  const auto flat_round = [&] {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<float, uint32_t>> best;
    for (const auto& c : scans) {
      const auto q = vector::cosine_preprocess(c.vector);
      best.clear();
      for (uint32_t i = 0; i < flat_ids.size(); ++i) {
        const float dot = segment::spaces::dot_similarity(
            q, std::span<const float>(&flat[size_t(i) * kDims], kDims));
        if (best.size() < 10) {
          best.emplace_back(dot, i);
          std::push_heap(best.begin(), best.end(), std::greater<>());
        } else if (dot > best.front().first) {
          std::pop_heap(best.begin(), best.end(), std::greater<>());
          best.back() = {dot, i};
          std::push_heap(best.begin(), best.end(), std::greater<>());
        }
      }
      std::sort_heap(best.begin(), best.end(), std::greater<>());
      sink += best.size();
    }
    return double(scans.size()) / seconds_since(started);
  };
  double memory_qps = 0, flat_qps = 0;
  for (int round = 0; round < 3; ++round) {
    memory_qps = std::max(memory_qps, memory_round());
    flat_qps = std::max(flat_qps, flat_round());
  }
  std::fprintf(stderr, "(%zu hits)\n", sink);
  report("vector search vs engine", ours, peer);
  report("memory index vs flat scan", memory_qps, flat_qps);
  return 0;
}
