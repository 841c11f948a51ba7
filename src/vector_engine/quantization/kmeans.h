#pragma once
// Lloyd's k-means for the codebooks of product quantization: the first `centroids_count` points
// as the start, nearest centroid by squared Euclidean distance (ties to the lowest index),
// centroids moved to the mean of their points (sums in 64 bits), empty clusters re-seeded with a
// random point, stopping after `max_iterations` or once the total movement of all components is
// below `accuracy`. Each call runs on a pool of `threads` threads named "kmeans-{}".
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/thread_pool/thread_pool.h"
#include "vector_engine/quantization/encoded_vectors.h"

namespace quorva::quantization {

// `data` holds n = data.size() / dim points of `dim` values, n >= centroids_count. Returns the
// centroids, flat. EncodingError: Stopped when the flag is set before an iteration; the failure
// "Failed PQ encoding while thread pool init: {}" when the pool cannot be built.
std::vector<float> kmeans(std::span<const float> data, size_t centroids_count, size_t dim,
                          size_t max_iterations, size_t threads, const StopFlag& stopped,
                          float accuracy);

// The assignment step: every point's nearest centroid.
void update_indexes(thread_pool::ThreadPool& pool, std::span<const float> data, size_t dim,
                    std::vector<uint32_t>& assignment, std::span<const float> centroids);
// The update step; true when the centroids have converged.
bool update_centroids(thread_pool::ThreadPool& pool, std::span<const float> data, size_t dim,
                      std::span<const uint32_t> assignment, std::vector<float>& centroids,
                      size_t threads, float accuracy);

// The message of a pool that could not be built, as both pool users report it.
std::string pool_init_failure(const std::exception& e);

}  // namespace quorva::quantization
