// A flat scan for the nearest 10 of 1M clustered 128-d vectors (1,000 Gaussian centres, fixed
// seed, normalised), one thread, after a warm-up:
//   - ours: a raw scorer over the memory-mapped storage (`new_stoppable_raw_scorer` and
//     `peek_top_all`), dot product;
//   - FAISS: `IndexFlatIP` over the same vectors, one query at a time, one OpenMP thread;
//   - the limit: one thread summing the mapping's floats (the read bandwidth a scan can reach).
// Both must give the same 10 offsets for every query.
//
//   vector_scan_compare [vectors] [queries]
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "vector_engine/segment/vector_storage/raw_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace {

namespace fs = std::filesystem;
using namespace quorva;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 128;
constexpr size_t kTop = 10;
constexpr size_t kCentres = 1000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void normalise(float* v) {
  double s = 0;
  for (size_t i = 0; i < kDim; ++i) s += double(v[i]) * v[i];
  const float r = static_cast<float>(std::sqrt(s));
  for (size_t i = 0; i < kDim; ++i) v[i] /= r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;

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

  char tmpl[] = "/tmp/quorva-vector-scan-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    std::ofstream matrix(dir / "matrix.dat", std::ios::binary);
    matrix.write("data", 4);
    matrix.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size() * 4));
  }
  auto storage = segment::open_memmap_vector_storage(dir, kDim, segment::Distance::kDot);
  auto store = storage->borrow();
  brenix_common::BitVec points(n, false);
  segment::StopFlag stop{false};

  faiss::IndexFlatIP flat(kDim);
  flat.add(static_cast<faiss::Index::idx_t>(n), data.data());
  omp_set_num_threads(1);

  auto ours = [&](size_t q) {
    auto scorer = segment::new_stoppable_raw_scorer(
        segment::Vector(
            segment::DenseVector(&query_vectors[q * kDim], &query_vectors[(q + 1) * kDim])),
        *store, points.as_slice(), stop);
    return scorer->peek_top_all(kTop);
  };
  std::vector<float> distances(kTop);
  std::vector<faiss::Index::idx_t> labels(kTop);
  auto peer = [&](size_t q) {
    flat.search(1, &query_vectors[q * kDim], kTop, distances.data(), labels.data());
  };
  // The read limit: one thread summing every float of the mapping.
  const float* mapped = store->get_dense(0).data();
  auto read_all = [&] {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    const size_t total = n * kDim;
    for (size_t i = 0; i + 8 <= total; i += 8) {
      s0 += mapped[i];
      s1 += mapped[i + 1];
      s2 += mapped[i + 2];
      s3 += mapped[i + 3];
      s4 += mapped[i + 4];
      s5 += mapped[i + 5];
      s6 += mapped[i + 6];
      s7 += mapped[i + 7];
    }
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  };

  // Warm-up, and the same answers from both.
  size_t mismatches = 0;
  for (size_t q = 0; q < queries; ++q) {
    auto mine = ours(q);
    peer(q);
    std::vector<faiss::Index::idx_t> a, b(labels.begin(), labels.end());
    for (auto& p : mine) a.push_back(p.idx);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) ++mismatches;
  }
  volatile float sink = read_all();

  double best_ours = 1e30, best_peer = 1e30, best_read = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    for (size_t q = 0; q < queries; ++q) sink = sink + ours(q)[0].score;
    best_ours = std::min(best_ours, seconds_since(t) / double(queries));
    t = Clock::now();
    for (size_t q = 0; q < queries; ++q) {
      peer(q);
      sink = sink + distances[0];
    }
    best_peer = std::min(best_peer, seconds_since(t) / double(queries));
    t = Clock::now();
    for (int r = 0; r < 3; ++r) sink = sink + read_all();
    best_read = std::min(best_read, seconds_since(t) / 3.0);
    std::printf("round %d: ours %.1f ms, faiss %.1f ms, read %.1f ms a query\n", round,
                best_ours * 1e3, best_peer * 1e3, best_read * 1e3);
  }
  fs::remove_all(dir);
  if (mismatches != 0) {
    std::fprintf(stderr, "%zu of %zu queries gave another top %zu than FAISS\n", mismatches,
                 queries, kTop);
    return 1;
  }
  const double bytes = double(n) * kDim * 4;
  const double ours_qps = 1.0 / best_ours, peer_qps = 1.0 / best_peer;
  const double ours_gbs = bytes / best_ours / 1e9, read_gbs = bytes / best_read / 1e9;
  std::printf(
      "vector scan vs faiss flat: ours %.2f, peer %.2f, ratio %.2f (queries/s, higher is better)\n",
      ours_qps, peer_qps, ours_qps / peer_qps);
  std::printf(
      "vector scan vs read bandwidth: ours %.2f, peer %.2f, ratio %.2f (GB/s, higher is better)\n",
      ours_gbs, read_gbs, ours_gbs / read_gbs);
  return 0;
}
