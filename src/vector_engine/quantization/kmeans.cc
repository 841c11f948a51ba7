#include "vector_engine/quantization/kmeans.h"

#include <cmath>
#include <random>
#include <string>

#include "base/thread_rng/thread_rng.h"
#include "vector_engine/quantization/encoding_error.h"

namespace quorva::quantization {

std::string pool_init_failure(const std::exception& e) {
  return std::string("Failed PQ encoding while thread pool init: ") + e.what();
}

namespace {

constexpr float kMaxFloat = 3.4028235e38f;

struct CentroidsCounter {
  std::vector<size_t> counts;
  std::vector<double> sums;
};

}  // namespace

void update_indexes(thread_pool::ThreadPool& pool, std::span<const float> data, size_t dim,
                    std::vector<uint32_t>& assignment, std::span<const float> centroids) {
  const size_t count = centroids.size() / dim;
  // Points go to the pool in blocks, so that a task is more than one point's work.
  constexpr size_t kBlock = 256;
  const size_t n = assignment.size();
  pool.for_each((n + kBlock - 1) / kBlock, [&](size_t block) {
    const size_t end = std::min(n, (block + 1) * kBlock);
    for (size_t p = block * kBlock; p < end; ++p) {
      const float* point = data.data() + p * dim;
      float best = kMaxFloat;
      uint32_t best_index = 0;
      for (size_t c = 0; c < count; ++c) {
        const float* centroid = centroids.data() + c * dim;
        float d = 0.0f;
        for (size_t k = 0; k < dim; ++k) {
          const float diff = point[k] - centroid[k];
          d += diff * diff;
        }
        if (d < best) {
          best = d;
          best_index = static_cast<uint32_t>(c);
        }
      }
      assignment[p] = best_index;
    }
  });
}

bool update_centroids(thread_pool::ThreadPool& pool, std::span<const float> data, size_t dim,
                      std::span<const uint32_t> assignment, std::vector<float>& centroids,
                      size_t threads, float accuracy) {
  const size_t count = centroids.size() / dim;
  const size_t n = assignment.size();
  std::vector<CentroidsCounter> counters(threads);
  for (auto& c : counters) {
    c.counts.assign(count, 0);
    c.sums.assign(count * dim, 0.0);
  }
  const size_t share = n / threads;
  pool.for_each(threads, [&](size_t t) {
    auto& counter = counters[t];
    const size_t end = t + 1 == threads ? n : (t + 1) * share;
    for (size_t p = t * share; p < end; ++p) {
      const uint32_t c = assignment[p];
      counter.counts[c] += 1;
      for (size_t k = 0; k < dim; ++k) {
        counter.sums[c * dim + k] += static_cast<double>(data[p * dim + k]);
      }
    }
  });
  for (size_t t = 1; t < threads; ++t) {
    for (size_t c = 0; c < count; ++c) counters[0].counts[c] += counters[t].counts[c];
    for (size_t k = 0; k < count * dim; ++k) counters[0].sums[k] += counters[t].sums[k];
  }
  const auto& total = counters[0];
  auto& rng = thread_rng::thread_rng();
  float movement = 0.0f;
  for (size_t c = 0; c < count; ++c) {
    size_t random_point = 0;
    if (total.counts[c] == 0) {
      std::uniform_int_distribution<size_t> pick(0, n - 1);
      random_point = pick(rng);
    }
    for (size_t k = 0; k < dim; ++k) {
      const float value =
          total.counts[c] > 0
              ? static_cast<float>(total.sums[c * dim + k] / static_cast<double>(total.counts[c]))
              : data[random_point * dim + k];
      movement += std::fabs(centroids[c * dim + k] - value);
      centroids[c * dim + k] = value;
    }
  }
  return movement < accuracy;
}

std::vector<float> kmeans(std::span<const float> data, size_t centroids_count, size_t dim,
                          size_t max_iterations, size_t threads, const StopFlag& stopped,
                          float accuracy) {
  std::unique_ptr<thread_pool::ThreadPool> pool;
  try {
    pool = thread_pool::ThreadPool::build(threads, "kmeans-{}");
  } catch (const thread_pool::ThreadPoolError& e) {
    throw EncodingError::failed(pool_init_failure(e));
  }
  const size_t n = dim == 0 ? 0 : data.size() / dim;
  if (n < centroids_count || dim == 0) {
    throw EncodingError::failed("k-means needs at least " + std::to_string(centroids_count) +
                                " points of positive dimension, got " + std::to_string(n));
  }
  std::vector<float> centroids(data.begin(),
                               data.begin() + static_cast<std::ptrdiff_t>(centroids_count * dim));
  std::vector<uint32_t> assignment(n, 0);
  for (size_t iteration = 0; iteration < max_iterations; ++iteration) {
    if (is_stopped(stopped)) throw EncodingError::stopped();
    update_indexes(*pool, data, dim, assignment, centroids);
    if (update_centroids(*pool, data, dim, assignment, centroids, threads, accuracy)) break;
  }
  return centroids;
}

}  // namespace quorva::quantization
