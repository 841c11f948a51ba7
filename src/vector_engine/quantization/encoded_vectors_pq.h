#pragma once
// Product quantization: the dimensions are cut into chunks of `chunk size` consecutive components;
// every chunk has a codebook of 256 entries learned by k-means (vector sets of 256 or fewer are
// their own codebook), and a vector is stored as the index of the nearest entry of each chunk, one
// byte per chunk. A query becomes a table of its comparison with every entry of every chunk; a
// stored vector scores the sum of one table entry per chunk.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vector_engine/quantization/encoded_storage.h"
#include "vector_engine/quantization/encoded_vectors.h"
#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/quantization/metadata_json.h"
#include "vector_engine/quantization/vector_parameters.h"

namespace quorva::quantization {

inline constexpr size_t kCentroidsCount = 256;
inline constexpr uint64_t kMaxCountWithoutTraining = 256;
inline constexpr size_t kMaxTrainingSample = 10000;
inline constexpr size_t kKmeansMaxIterations = 100;
inline constexpr float kKmeansAccuracy = 1e-5f;

struct ChunkRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

struct PQMetadata {
  // 256 vectors of dim values; entry k of chunk c is centroids[k] over chunk c's range.
  std::vector<std::vector<float>> centroids;
  std::vector<ChunkRange> vector_division;
  VectorParameters vector_parameters;
};

// {"centroids":[[...],...],"vector_division":[{"start":0,"end":4},...],"vector_parameters":{...}}
std::string to_json(const PQMetadata& m);
PQMetadata read_pq_metadata(json::Reader& r);

// The chunks of `dim` dimensions by `chunk_size`; only the last may be shorter.
std::vector<ChunkRange> vector_division(uint64_t dim, uint64_t chunk_size);

// Chunk-major: the entry of chunk c and centroid k is at c * 256 + k.
struct EncodedQueryPQ {
  std::vector<float> table;
};

// The hand-shake of the encoding threads. Two handles (clones) share a flag; `notify` sets it
// and wakes waiters, `wait` blocks until it is set or the partner has released its handle, then
// clears it and says whether the partner has been released. A flag set before `wait` is kept.
class ConditionalVariable {
 public:
  ConditionalVariable();
  ConditionalVariable(const ConditionalVariable& other);
  ConditionalVariable& operator=(const ConditionalVariable&) = delete;
  ~ConditionalVariable();

  void notify();
  bool wait();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    size_t holders = 0;
  };
  std::shared_ptr<State> state_;
};

// Appends the code of `vector` (one byte per chunk) to `out` after clearing it.
void encode_vector(std::span<const float> vector, std::span<const ChunkRange> division,
                   const std::vector<std::vector<float>>& centroids, std::vector<uint8_t>& out);

namespace pq_detail {
using AppendCode = std::function<void(std::span<const uint8_t>)>;
std::vector<std::vector<float>> train_centroids(const VectorSource& vectors,
                                                const VectorParameters& params,
                                                std::span<const ChunkRange> division,
                                                size_t threads, const StopFlag& stopped);
// Codes of all vectors through `append` in vector order, on a pool of `threads` threads.
void encode_storage(const VectorSource& vectors, uint64_t count,
                    std::span<const ChunkRange> division,
                    const std::vector<std::vector<float>>& centroids, size_t threads,
                    const StopFlag& stopped, const AppendCode& append);
void check_loaded(const PQMetadata& m);
// The score of a code: its table entries summed in four lanes (see the definition).
float sum_table(const EncodedQueryPQ& query, const uint8_t* code, size_t chunks);
float centroid_distance(const PQMetadata& m, const uint8_t* a, const uint8_t* b);
EncodedQueryPQ encode_query(const PQMetadata& m, std::span<const float> query);
}  // namespace pq_detail

template <typename Storage>
class EncodedVectorsPQ {
 public:
  EncodedVectorsPQ(Storage storage, PQMetadata metadata)
      : storage_(std::move(storage)), metadata_(std::move(metadata)) {}

  // Trains the codebooks and encodes every vector into `sink` (room for count codes of one byte
  // per chunk). EncodingError: Stopped when the flag is seen set (after sampling, before each
  // k-means iteration, before each vector, after the codes); a failure for dimension or chunk
  // size 0, a pool that cannot be built, or a sink that refuses a code or cannot be finished.
  template <typename Sink>
  static EncodedVectorsPQ encode(const VectorSource& vectors, Sink sink,
                                 const VectorParameters& params, size_t chunk_size, size_t threads,
                                 const StopFlag& stopped) {
    if (params.dim == 0) throw EncodingError::failed("The vector's dimension cannot be 0");
    if (chunk_size == 0) throw EncodingError::failed("product quantization chunk size is 0");
    PQMetadata m;
    m.vector_division = vector_division(params.dim, chunk_size);
    m.vector_parameters = params;
    m.centroids = pq_detail::train_centroids(vectors, params, m.vector_division, threads, stopped);
    std::mutex sink_mutex;
    pq_detail::encode_storage(vectors, params.count, m.vector_division, m.centroids, threads,
                              stopped, [&](std::span<const uint8_t> code) {
                                std::lock_guard lock(sink_mutex);
                                append_code(sink, code);
                              });
    // A stopped run leaves the sink short of codes: it is dropped, not finished.
    if (is_stopped(stopped)) throw EncodingError::stopped();
    auto storage = finish(std::move(sink));
    if (is_stopped(stopped)) throw EncodingError::stopped();
    return EncodedVectorsPQ(std::move(storage), std::move(m));
  }

  static EncodedVectorsPQ load(const std::filesystem::path& data_path,
                               const std::filesystem::path& meta_path,
                               const VectorParameters& params) {
    PQMetadata m = load_metadata<PQMetadata>(meta_path, read_pq_metadata);
    pq_detail::check_loaded(m);
    Storage storage = storage_from_file<Storage>(data_path, m.vector_division.size(), params.count);
    return EncodedVectorsPQ(std::move(storage), std::move(m));
  }

  void save(const std::filesystem::path& data_path, const std::filesystem::path& meta_path) const {
    save_metadata(meta_path, to_json(metadata_));
    create_parent_dir(data_path);
    save_to_file(storage_, data_path);
  }

  EncodedQueryPQ encode_query(std::span<const float> query) const {
    return pq_detail::encode_query(metadata_, query);
  }
  float score_point(const EncodedQueryPQ& query, uint32_t i) const {
    return pq_detail::sum_table(query, read_code(storage_, i, code_size()), code_size());
  }
  float score_internal(uint32_t i, uint32_t j) const {
    return pq_detail::centroid_distance(metadata_, read_code(storage_, i, code_size()),
                                        read_code(storage_, j, code_size()));
  }

  size_t code_size() const { return metadata_.vector_division.size(); }
  const PQMetadata& metadata() const { return metadata_; }
  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
  PQMetadata metadata_;
};

}  // namespace quorva::quantization
