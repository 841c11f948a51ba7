// Our HNSW index against hnswlib: clustered unit 128-d vectors, inner product, m 16,
// ef_construct 100, exact top-10 as truth. Build throughput with all threads, then one-thread
// queries per second at each engine's smallest ef reaching recall@10 0.95.
//   HNSW_BENCH_POINTS (default 1,000,000), HNSW_BENCH_QUERIES (default 10,000),
//   HNSW_BENCH_THREADS (default 32).
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "lib/segment/common/rocksdb_wrapper.h"
#include "lib/segment/id_tracker/simple_id_tracker.h"
#include "lib/segment/index/vector_index.h"
#include "lib/segment/payload_storage/payload_storage.h"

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

// Exact top-10 by inner product, on all threads.
std::vector<std::vector<uint32_t>> exact_top(const std::vector<float>& data,
                                             const std::vector<float>& queries, size_t threads) {
  const size_t n = data.size() / kDim;
  const size_t q = queries.size() / kDim;
  std::vector<std::vector<uint32_t>> out(q);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> best;
      for (size_t i = t; i < q; i += threads) {
        best.clear();
        for (size_t p = 0; p < n; ++p) {
          float s = 0;
          for (size_t d = 0; d < kDim; ++d) s += data[p * kDim + d] * queries[i * kDim + d];
          if (best.size() < kTop) {
            best.emplace_back(s, p);
            std::push_heap(best.begin(), best.end(), std::greater<>());
          } else if (s > best.front().first) {
            std::pop_heap(best.begin(), best.end(), std::greater<>());
            best.back() = {s, static_cast<uint32_t>(p)};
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
  for (size_t i = 0; i < got.size(); ++i) {
    for (uint32_t p : got[i]) hits += std::count(truth[i].begin(), truth[i].end(), p);
  }
  return hits / static_cast<double>(got.size() * kTop);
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

  std::printf("ours: ef %zu, recall %.4f; hnswlib: ef %zu, recall %.4f\n", ours_qps.first,
              ours_recall, peer_qps.first, peer_recall);
  std::printf(
      "hnsw build vs hnswlib: ours %.0f, peer %.0f, ratio %.2f (points/s, higher is better)\n",
      ours_build, peer_build, ours_build / peer_build);
  std::printf(
      "hnsw qps@0.95 vs hnswlib: ours %.0f, peer %.0f, ratio %.2f (queries/s, higher is better)\n",
      ours_qps.second, peer_qps.second, ours_qps.second / peer_qps.second);
  return 0;
}
