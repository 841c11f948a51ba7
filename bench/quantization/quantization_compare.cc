// The exhaustive top 10 of 1,000 queries over 1M clustered unit 128-d vectors (1,000 Gaussian
// centres, fixed seed) in 8-bit scalar codes, one thread each, after a warm-up:
//   - ours: the codes of `EncodedVectorsU8` (Dot, no quantile) in memory, every code scored with
//     `score_point` into a bounded top-10 queue;
//   - FAISS: `IndexScalarQuantizer` (QT_8bit, inner product), one query at a time, one thread.
// Both recalls@10 against the exact float top 10 (FAISS's flat index) are printed.
//
//   quantization_compare            (QUANT_BENCH_POINTS and QUANT_BENCH_QUERIES shrink the run)
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "lib/common/fixed_length_priority_queue.h"
#include "lib/common/scored_point_offset.h"
#include "quantization/encoded_vectors_u8.h"

namespace {

using namespace quorva;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 128;
constexpr size_t kTop = 10;
constexpr size_t kCentres = 1000;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

void normalise(float* v) {
  double s = 0;
  for (size_t i = 0; i < kDim; ++i) s += double(v[i]) * v[i];
  const float r = static_cast<float>(std::sqrt(s));
  for (size_t i = 0; i < kDim; ++i) v[i] /= r;
}

double recall(const std::vector<faiss::Index::idx_t>& truth, size_t q,
              const std::vector<uint32_t>& got) {
  std::set<faiss::Index::idx_t> expected(
      truth.begin() + static_cast<std::ptrdiff_t>(q * kTop),
      truth.begin() + static_cast<std::ptrdiff_t>((q + 1) * kTop));
  size_t hits = 0;
  for (const auto g : got) hits += expected.count(g);
  return double(hits) / kTop;
}

}  // namespace

int main() {
  const size_t n = env_size("QUANT_BENCH_POINTS", 1000000);
  const size_t queries = env_size("QUANT_BENCH_QUERIES", 1000);

  std::mt19937_64 gen(20240601);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(kCentres * kDim);
  for (auto& c : centres) c = normal(gen);
  for (size_t c = 0; c < kCentres; ++c) normalise(&centres[c * kDim]);
  std::uniform_int_distribution<size_t> pick(0, kCentres - 1);
  auto sample = [&](float* out) {
    const float* c = &centres[pick(gen) * kDim];
    for (size_t i = 0; i < kDim; ++i) out[i] = c[i] + 0.15f * normal(gen);
    normalise(out);
  };
  std::vector<float> data(n * kDim);
  for (size_t i = 0; i < n; ++i) sample(&data[i * kDim]);
  std::vector<float> query_vectors(queries * kDim);
  for (size_t q = 0; q < queries; ++q) sample(&query_vectors[q * kDim]);

  // The exact top 10, on every core.
  std::vector<faiss::Index::idx_t> truth(queries * kTop);
  {
    faiss::IndexFlatIP flat(kDim);
    flat.add(static_cast<faiss::Index::idx_t>(n), data.data());
    std::vector<float> d(queries * kTop);
    flat.search(static_cast<faiss::Index::idx_t>(queries), query_vectors.data(), kTop, d.data(),
                truth.data());
  }

  quantization::StopFlag running{false};
  const quantization::VectorParameters params{kDim, n, quantization::DistanceType::kDot, false};
  const auto encoded = quantization::EncodedVectorsU8<quantization::ChunkedCodes>::encode(
      [&](uint64_t i) { return std::span<const float>(&data[i * kDim], kDim); },
      quantization::chunked_codes_with_capacity(quantization::u8_code_size(kDim), n), params,
      std::nullopt, running);

  faiss::IndexScalarQuantizer sq(kDim, faiss::ScalarQuantizer::QT_8bit,
                                 faiss::METRIC_INNER_PRODUCT);
  sq.train(static_cast<faiss::Index::idx_t>(n), data.data());
  sq.add(static_cast<faiss::Index::idx_t>(n), data.data());
  omp_set_num_threads(1);

  auto ours = [&](size_t q) {
    const auto query = encoded.encode_query(std::span<const float>(&query_vectors[q * kDim], kDim));
    brenix_common::FixedLengthPriorityQueue<brenix_common::ScoredPointOffset> top(kTop);
    for (uint32_t i = 0; i < n; ++i) top.push({i, encoded.score_point(query, i)});
    std::vector<uint32_t> ids;
    for (const auto& p : top.heap()) ids.push_back(p.idx);
    return ids;
  };
  std::vector<float> distances(kTop);
  std::vector<faiss::Index::idx_t> labels(kTop);
  auto peer = [&](size_t q) {
    sq.search(1, &query_vectors[q * kDim], kTop, distances.data(), labels.data());
    return std::vector<uint32_t>(labels.begin(), labels.end());
  };

  double ours_recall = 0;
  double peer_recall = 0;
  const size_t warm = std::min<size_t>(queries, 20);
  for (size_t q = 0; q < warm; ++q) {
    ours(q);
    peer(q);
  }
  auto t = Clock::now();
  for (size_t q = 0; q < queries; ++q) ours_recall += recall(truth, q, ours(q));
  const double ours_s = std::chrono::duration<double>(Clock::now() - t).count();
  t = Clock::now();
  for (size_t q = 0; q < queries; ++q) peer_recall += recall(truth, q, peer(q));
  const double peer_s = std::chrono::duration<double>(Clock::now() - t).count();

  std::printf("recall@10: ours %.4f, faiss %.4f (%zu points, %zu queries)\n", ours_recall / queries,
              peer_recall / queries, n, queries);
  const double ours_qps = queries / ours_s;
  const double peer_qps = queries / peer_s;
  std::printf("sq8 scan vs faiss: ours %.2f, peer %.2f, ratio %.2f (queries/s, higher is better)\n",
              ours_qps, peer_qps, ours_qps / peer_qps);
  return 0;
}
