// Our HNSW index against hnswlib and FAISS's IndexHNSWFlat: clustered unit 128-d vectors, inner
// product, m 16, ef_construct 100, exact top-10 as truth. Build throughput with all threads, then
// one thread's queries per second at each engine's smallest ef reaching recall@10 0.95. Then
// filtered searches: every point carries one keyword (1%, 10%, 50% of the points, or none of
// those); ours searches a second index whose payload index has the keyword (the server's full
// scan threshold of 20,000 KB, so the small filters are scanned), FAISS with an id bitmap, and
// hnswlib 0.6.2 (no filter callback) with every other point marked deleted; recall among the
// filter's points.
//   HNSW_BENCH_POINTS (default 1,000,000), HNSW_BENCH_QUERIES (default 10,000),
//   HNSW_BENCH_THREADS (default 32), HNSW_BENCH_FILTERED_QUERIES (default 1,000).
#include <faiss/IndexHNSW.h>
#include <faiss/impl/IDSelector.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/json/json.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/id_tracker/simple_id_tracker.h"
#include "vector_engine/segment/index/vector_index.h"
#include "vector_engine/segment/payload_storage/payload_storage.h"

using namespace quorva::segment;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDim = 128;
constexpr size_t kTop = 10;
const size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096};

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void normalize(float* v) {
  float n = 0;
  for (size_t i = 0; i < kDim; ++i) n += v[i] * v[i];
  n = std::sqrt(n);
  for (size_t i = 0; i < kDim; ++i) v[i] /= n;
}

std::vector<float> clustered(size_t n, uint64_t seed, size_t clusters) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centers(clusters * kDim);
  for (auto& x : centers) x = normal(rng);
  std::vector<float> out(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centers[(rng() % clusters) * kDim];
    for (size_t d = 0; d < kDim; ++d) out[i * kDim + d] = c[d] + 0.5f * normal(rng);
    normalize(&out[i * kDim]);
  }
  return out;
}

// Exact top-10 by inner product, on all threads; with `group`, only among the points whose
// group is `wanted`.
std::vector<std::vector<uint32_t>> exact_top(const std::vector<float>& data,
                                             const std::vector<float>& queries, size_t threads,
                                             const std::vector<uint8_t>* group = nullptr,
                                             uint8_t wanted = 0) {
  const size_t n = data.size() / kDim;
  const size_t q = queries.size() / kDim;
  std::vector<uint32_t> points;
  for (size_t p = 0; p < n; ++p) {
    if (group == nullptr || (*group)[p] == wanted) points.push_back(static_cast<uint32_t>(p));
  }
  std::vector<std::vector<uint32_t>> out(q);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> best;
      for (size_t i = t; i < q; i += threads) {
        best.clear();
        for (uint32_t p : points) {
          float s = 0;
          for (size_t d = 0; d < kDim; ++d) s += data[p * kDim + d] * queries[i * kDim + d];
          if (best.size() < kTop) {
            best.emplace_back(s, p);
            std::push_heap(best.begin(), best.end(), std::greater<>());
          } else if (s > best.front().first) {
            std::pop_heap(best.begin(), best.end(), std::greater<>());
            best.back() = {s, p};
            std::push_heap(best.begin(), best.end(), std::greater<>());
          }
        }
        for (auto& b : best) out[i].push_back(b.second);
      }
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

double recall_of(const std::vector<std::vector<uint32_t>>& got,
                 const std::vector<std::vector<uint32_t>>& truth) {
  double hits = 0;
  double wanted = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    for (uint32_t p : got[i]) hits += std::count(truth[i].begin(), truth[i].end(), p);
    wanted += static_cast<double>(truth[i].size());
  }
  return wanted == 0 ? 1.0 : hits / wanted;
}

void print_line(const char* topic, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.0f, peer %.0f, ratio %.2f (%s, higher is better)\n", topic, ours, peer,
              ours / peer, unit);
}

// The points' keyword groups: 0 for 1% of them, 1 for 10%, 2 for 50%, 3 for the rest.
constexpr const char* kGroupNames[] = {"f1", "f10", "f50", "rest"};
constexpr const char* kFilterTopics[] = {"hnsw filtered 1%", "hnsw filtered 10%",
                                         "hnsw filtered 50%"};
std::vector<uint8_t> groups(size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit;
  std::vector<uint8_t> out(n);
  for (auto& g : out) {
    const double r = unit(rng);
    g = r < 0.01 ? 0 : r < 0.11 ? 1 : r < 0.61 ? 2 : 3;
  }
  return out;
}

// The smallest ef reaching recall 0.95 (or the largest tried) and one thread's queries/s there.
template <typename Search>
std::pair<size_t, double> qps_at_recall(size_t queries,
                                        const std::vector<std::vector<uint32_t>>& truth,
                                        Search&& search, double& recall_out) {
  const size_t probe = std::min<size_t>(queries, 1000);
  std::vector<std::vector<uint32_t>> got(probe);
  size_t chosen = kEfs[std::size(kEfs) - 1];
  for (size_t ef : kEfs) {
    for (size_t i = 0; i < probe; ++i) got[i] = search(i, ef);
    std::vector<std::vector<uint32_t>> t(truth.begin(), truth.begin() + probe);
    if (recall_of(got, t) >= 0.95) {
      chosen = ef;
      break;
    }
  }
  got.assign(queries, {});
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < queries; ++i) got[i] = search(i, chosen);
  const double elapsed = seconds_since(start);
  recall_out = recall_of(got, truth);
  return {chosen, static_cast<double>(queries) / elapsed};
}

}  // namespace

int main() {
  const size_t n = env_size("HNSW_BENCH_POINTS", 1000000);
  const size_t q = env_size("HNSW_BENCH_QUERIES", 10000);
  const size_t threads = env_size("HNSW_BENCH_THREADS", 32);
  std::printf("%zu points, %zu queries, %zu build threads\n", n, q, threads);
  const std::vector<float> data = clustered(n, 1, 1000);
  const std::vector<float> queries = clustered(q, 2, 1000);
  const auto truth = exact_top(data, queries, threads);
  const size_t fq = std::min(q, env_size("HNSW_BENCH_FILTERED_QUERIES", 1000));
  const std::vector<float> filtered_queries(
      queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(fq * kDim));
  const std::vector<uint8_t> group = groups(n);
  std::vector<std::vector<std::vector<uint32_t>>> filtered_truth;
  for (uint8_t g = 0; g < 3; ++g) {
    filtered_truth.push_back(exact_top(data, filtered_queries, threads, &group, g));
  }
  // Queries/s at recall 0.95 among the filter's points (ef, qps, recall), per engine and filter.
  struct Filtered {
    size_t ef = 0;
    double qps = 0;
    double recall = 0;
  };
  Filtered ours_filtered[3];
  Filtered hnswlib_filtered[3];
  Filtered faiss_filtered[3];
  auto measure_filtered = [&](Filtered* out, auto&& search_in_group) {
    for (uint8_t g = 0; g < 3; ++g) {
      double recall = 0;
      const auto r = qps_at_recall(
          fq, filtered_truth[g], [&](size_t i, size_t ef) { return search_in_group(g, i, ef); },
          recall);
      out[g] = {r.first, r.second, recall};
    }
  };

  // Ours: an appendable mapped storage, id tracker and payload index in a temporary directory.
  char tmpl[] = "/tmp/quorva-hnsw-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  StopFlag stop{false};
  double ours_build = 0;
  std::pair<size_t, double> ours_qps;
  double ours_recall = 0;
  {
    auto db = open_db(dir / "segment", {"vector"});
    auto tracker = make_shared_cell<std::unique_ptr<IdTracker>>(SimpleIdTracker::open(db));
    auto payload = make_shared_cell<PayloadStorageEnum>(InMemoryPayloadStorage{});
    auto payload_index = make_shared_cell<std::unique_ptr<StructPayloadIndex>>(
        StructPayloadIndex::open(payload, tracker, dir / "payload_index", true));
    auto storage =
        open_appendable_memmap_vector_storage(dir / "vectors", kDim, Distance::kDot, stop);
    for (size_t p = 0; p < n; ++p) {
      storage->borrow_mut()->insert_vector(static_cast<PointOffsetType>(p),
                                           std::span<const float>(&data[p * kDim], kDim));
      (*tracker->borrow_mut())
          ->set_link(quorva::segment::ExtendedPointId(uint64_t{p}),
                     static_cast<PointOffsetType>(p));
    }
    HnswConfig config;
    config.m = 16;
    config.ef_construct = 100;
    config.full_scan_threshold = 1;
    HNSWIndex index =
        HNSWIndex::open(dir / "hnsw", tracker, storage, nullptr, payload_index, config, true);
    const auto start = std::chrono::steady_clock::now();
    index.build_index(std::make_shared<quorva::brenix_common::CpuPermit>(
                          quorva::brenix_common::CpuPermit::dummy(static_cast<uint32_t>(threads))),
                      stop);
    ours_build = static_cast<double>(n) / seconds_since(start);
    std::vector<QueryVector> qv;
    for (size_t i = 0; i < q; ++i) {
      qv.emplace_back(Vector(DenseVector(&queries[i * kDim], &queries[(i + 1) * kDim])));
    }
    ours_qps = qps_at_recall(
        q, truth,
        [&](size_t i, size_t ef) {
          SearchParams params;
          params.hnsw_ef = ef;
          const QueryVector* one = &qv[i];
          std::vector<uint32_t> ids;
          const auto result = index.search({&one, 1}, nullptr, kTop, &params, stop);
          for (const auto& s : result[0]) ids.push_back(s.idx);
          return ids;
        },
        ours_recall);

    // The filtered index: the same vectors, a payload index with the keyword of every point.
    auto filtered_index = make_shared_cell<std::unique_ptr<StructPayloadIndex>>(
        StructPayloadIndex::open(make_shared_cell<PayloadStorageEnum>(InMemoryPayloadStorage{}),
                                 tracker, dir / "filtered_payload_index", true));
    (*filtered_index->borrow_mut())->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
    for (size_t p = 0; p < n; ++p) {
      (*filtered_index->borrow_mut())
          ->assign(static_cast<PointOffsetType>(p),
                   payload_from(quorva::json::parse(std::string(R"({"k":")") +
                                                    kGroupNames[group[p]] + "\"}")),
                   nullptr);
    }
    HnswConfig filtered_config = config;
    filtered_config.full_scan_threshold = 20000;
    HNSWIndex filtered = HNSWIndex::open(dir / "filtered_hnsw", tracker, storage, nullptr,
                                         filtered_index, filtered_config, true);
    filtered.build_index(
        std::make_shared<quorva::brenix_common::CpuPermit>(
            quorva::brenix_common::CpuPermit::dummy(static_cast<uint32_t>(threads))),
        stop);
    std::vector<Filter> filters;
    for (uint8_t g = 0; g < 3; ++g) {
      FieldCondition c;
      c.key = *JsonPathV2::parse("k");
      c.match = Match::keyword(kGroupNames[g]);
      Filter f;
      f.must = std::vector<Condition>{Condition::make_field(std::move(c))};
      filters.push_back(std::move(f));
    }
    measure_filtered(ours_filtered, [&](uint8_t g, size_t i, size_t ef) {
      SearchParams params;
      params.hnsw_ef = ef;
      const QueryVector* one = &qv[i];
      std::vector<uint32_t> ids;
      const auto result = filtered.search({&one, 1}, &filters[g], kTop, &params, stop);
      for (const auto& s : result[0]) ids.push_back(s.idx);
      return ids;
    });
  }
  fs::remove_all(dir);

  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, 16, 100);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t p = next++; p < n; p = next++) peer.addPoint(&data[p * kDim], p);
      });
    }
    for (auto& th : pool) th.join();
  }
  const double peer_build = static_cast<double>(n) / seconds_since(start);
  double peer_recall = 0;
  const auto peer_qps = qps_at_recall(
      q, truth,
      [&](size_t i, size_t ef) {
        peer.setEf(ef);
        auto result = peer.searchKnn(&queries[i * kDim], kTop);
        std::vector<uint32_t> ids;
        while (!result.empty()) {
          ids.push_back(static_cast<uint32_t>(result.top().second));
          result.pop();
        }
        return ids;
      },
      peer_recall);
  // hnswlib has no filter callback: the points outside the filter are marked deleted (still
  // traversed, never returned), then restored for the next filter.
  int marked_for = -1;
  measure_filtered(hnswlib_filtered, [&](uint8_t g, size_t i, size_t ef) {
    if (marked_for != g) {
      for (size_t p = 0; p < n; ++p) {
        const bool outside = group[p] != g;
        const bool was_outside = marked_for >= 0 && group[p] != marked_for;
        if (outside && !was_outside) peer.markDelete(p);
        if (!outside && was_outside) peer.unmarkDelete(p);
      }
      marked_for = g;
    }
    peer.setEf(ef);
    auto result = peer.searchKnn(&filtered_queries[i * kDim], kTop);
    std::vector<uint32_t> ids;
    while (!result.empty()) {
      ids.push_back(static_cast<uint32_t>(result.top().second));
      result.pop();
    }
    return ids;
  });

  // FAISS: built on all threads, searched one query at a time on one.
  faiss::IndexHNSWFlat faiss_index(kDim, 16, faiss::METRIC_INNER_PRODUCT);
  faiss_index.hnsw.efConstruction = 100;
  omp_set_num_threads(static_cast<int>(threads));
  const auto faiss_start = std::chrono::steady_clock::now();
  faiss_index.add(static_cast<faiss::Index::idx_t>(n), data.data());
  const double faiss_build = static_cast<double>(n) / seconds_since(faiss_start);
  omp_set_num_threads(1);
  std::vector<float> distances(kTop);
  std::vector<faiss::Index::idx_t> labels(kTop);
  auto faiss_search = [&](const float* query, size_t ef, const faiss::IDSelector* sel) {
    // FAISS 1.7.3 takes the width from the index, not from the search parameters.
    faiss_index.hnsw.efSearch = static_cast<int>(ef);
    faiss::SearchParametersHNSW params;
    params.efSearch = static_cast<int>(ef);
    params.sel = const_cast<faiss::IDSelector*>(sel);
    faiss_index.search(1, query, kTop, distances.data(), labels.data(), &params);
    std::vector<uint32_t> ids;
    for (faiss::Index::idx_t l : labels) {
      if (l >= 0) ids.push_back(static_cast<uint32_t>(l));
    }
    return ids;
  };
  double faiss_recall = 0;
  const auto faiss_qps = qps_at_recall(
      q, truth, [&](size_t i, size_t ef) { return faiss_search(&queries[i * kDim], ef, nullptr); },
      faiss_recall);
  std::vector<std::vector<uint8_t>> bitmaps(3, std::vector<uint8_t>((n + 7) / 8, 0));
  for (size_t p = 0; p < n; ++p) {
    if (group[p] < 3) bitmaps[group[p]][p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  measure_filtered(faiss_filtered, [&](uint8_t g, size_t i, size_t ef) {
    faiss::IDSelectorBitmap sel(n, bitmaps[g].data());
    return faiss_search(&filtered_queries[i * kDim], ef, &sel);
  });

  std::printf(
      "ours: ef %zu, recall %.4f; hnswlib: ef %zu, recall %.4f; faiss: ef %zu, recall %.4f\n",
      ours_qps.first, ours_recall, peer_qps.first, peer_recall, faiss_qps.first, faiss_recall);
  for (size_t g = 0; g < 3; ++g) {
    std::printf(
        "%s: ours ef %zu recall %.4f; hnswlib ef %zu recall %.4f; faiss ef %zu recall %.4f\n",
        kFilterTopics[g], ours_filtered[g].ef, ours_filtered[g].recall, hnswlib_filtered[g].ef,
        hnswlib_filtered[g].recall, faiss_filtered[g].ef, faiss_filtered[g].recall);
  }
  print_line("hnsw build vs hnswlib", ours_build, peer_build, "points/s");
  print_line("hnsw build vs faiss", ours_build, faiss_build, "points/s");
  print_line("hnsw qps@0.95 vs hnswlib", ours_qps.second, peer_qps.second, "queries/s");
  print_line("hnsw qps@0.95 vs faiss", ours_qps.second, faiss_qps.second, "queries/s");
  for (size_t g = 0; g < 3; ++g) {
    const std::string topic = kFilterTopics[g];
    print_line((topic + " vs hnswlib").c_str(), ours_filtered[g].qps, hnswlib_filtered[g].qps,
               "queries/s at recall 0.95 among the filter's points");
    print_line((topic + " vs faiss").c_str(), ours_filtered[g].qps, faiss_filtered[g].qps,
               "queries/s at recall 0.95 among the filter's points");
  }
  return 0;
}
