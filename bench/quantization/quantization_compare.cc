// The exhaustive top 10 of 1,000 queries over 1M clustered unit 128-d vectors (1,000 Gaussian
// centres, fixed seed) in 8-bit scalar codes, one thread each, after a warm-up:
//   - ours: a memory-mapped vector storage with its scalar quantized copy (Dot, no quantile, codes
//     in memory), each query's exhaustive top 10 taken by the quantized raw scorer's
//     `peek_top_all`, as a segment without an index answers a search;
//   - FAISS: `IndexScalarQuantizer` (QT_8bit, inner product), one query at a time, one thread.
// Both recalls@10 against the exact float top 10 (FAISS's flat index) are printed.
//
//   quantization_compare            (QUANT_BENCH_POINTS and QUANT_BENCH_QUERIES shrink the run)
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "vector_engine/common/bitvec.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_scorer.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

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

  // The storage and its quantized copy live in a temporary directory, removed at the end.
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "quorva-quant-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(dir_template);
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};

  std::atomic<bool> stop{false};
  auto storage = segment::open_appendable_memmap_vector_storage(dir / "vectors", kDim,
                                                                segment::Distance::kDot, stop);
  for (size_t i = 0; i < n; ++i) {
    storage->borrow_mut()->insert_vector(
        static_cast<segment::PointOffsetType>(i),
        segment::VectorRef(std::span<const float>(&data[i * kDim], kDim)));
  }
  segment::ScalarQuantizationConfig sq8_config;
  sq8_config.always_ram = true;
  const auto quantized =
      segment::QuantizedVectors::create(*storage->borrow(), sq8_config, dir / "quantized", 1, stop);
  brenix_common::BitVec point_deleted(n, false);

  faiss::IndexScalarQuantizer sq(kDim, faiss::ScalarQuantizer::QT_8bit,
                                 faiss::METRIC_INNER_PRODUCT);
  sq.train(static_cast<faiss::Index::idx_t>(n), data.data());
  sq.add(static_cast<faiss::Index::idx_t>(n), data.data());
  omp_set_num_threads(1);

  auto ours = [&](size_t q) {
    const auto scorer = segment::build_quantized_raw_scorer(
        segment::Vector(
            segment::DenseVector(&query_vectors[q * kDim], &query_vectors[(q + 1) * kDim])),
        quantized, point_deleted.as_slice(), storage->borrow()->deleted_vector_bitslice(), stop);
    std::vector<uint32_t> ids;
    for (const auto& p : scorer->peek_top_all(kTop)) ids.push_back(p.idx);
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
