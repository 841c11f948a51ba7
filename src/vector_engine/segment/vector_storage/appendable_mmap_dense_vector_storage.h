#pragma once
// Dense vectors in memory-mapped chunk files added one at a time as the storage grows, so that a
// segment can take point-by-point writes while its vectors live on disk.
//
// A storage directory holds "vectors" (config.json, status.dat, chunk_<n>.mmap) and "deleted"
// (dynamic flags). config.json is {"chunk_size_bytes":..,"chunk_size_vectors":..,"dim":..}; a new
// directory gets 33,554,432 / (4 × dim) vectors per chunk, so the dimension is at most 8,388,608.
// status.dat is the vector count, u64 little-endian. Chunk n holds vectors n × per-chunk onwards,
// zero-filled when made.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vector_engine/common/mmap_type.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/data_types/vectors.h"
#include "vector_engine/segment/types/distance.h"
#include "vector_engine/segment/vector_storage/common.h"
#include "vector_engine/segment/vector_storage/dynamic_mmap_flags.h"

namespace quorva::segment {

class VectorStorageEnum;

struct ChunkedMmapConfig {
  uint64_t chunk_size_bytes = 0;
  uint64_t chunk_size_vectors = 0;
  uint64_t dim = 0;
  std::string to_json() const;
  // Keys in any order (others skipped), or an array of the three numbers; "struct
  // ChunkedMmapConfig" names the expected value. Throws the JSON reader's error.
  static ChunkedMmapConfig from_json(std::string_view text);
};

class ChunkedMmapVectors {
 public:
  static constexpr uint64_t kMaxChunkBytes = 32 * 1024 * 1024;
  static constexpr uint64_t kMaxDim = kMaxChunkBytes / 4;

  // Throws OperationError. Refuses dimension 0 or above 8,388,608, a stored configuration with
  // another or a zero dimension, zero vectors per chunk or chunks too small for them, a missing
  // or short chunk, and a count beyond the chunks, naming the file.
  static ChunkedMmapVectors open(const std::filesystem::path& dir, size_t dim);

  size_t dim() const { return config_.dim; }
  size_t len() const { return status_.get(); }
  const ChunkedMmapConfig& config() const { return config_; }
  const float* get(PointOffsetType key) const {
    const auto& chunk = chunks_[key / config_.chunk_size_vectors];
    return chunk.data() + (key % config_.chunk_size_vectors) * config_.dim;
  }
  // Creates every chunk up to the key's, copies at most dim floats and raises the count.
  void insert(PointOffsetType key, std::span<const float> vector);
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const;

 private:
  std::filesystem::path dir_;
  ChunkedMmapConfig config_;
  brenix_common::MmapValue<uint64_t> status_;
  std::vector<brenix_common::MmapSliceF32> chunks_;
};

class AppendableMmapDenseVectorStorage {
 public:
  static std::unique_ptr<AppendableMmapDenseVectorStorage> open(const std::filesystem::path& dir,
                                                                size_t dim, Distance distance,
                                                                const StopFlag& stop);

  size_t vector_dim() const { return vectors_.dim(); }
  Distance distance() const { return distance_; }
  size_t total_vector_count() const { return vectors_.len(); }
  size_t deleted_vector_count() const { return deleted_count_; }
  bool is_deleted_vector(PointOffsetType key) const { return deleted_.get(key); }
  BitSlice deleted_vector_bitslice() const { return deleted_.as_slice(); }
  const float* get_dense(PointOffsetType key) const { return vectors_.get(key); }

  void insert_vector(PointOffsetType key, const VectorRef& vector);
  OffsetRange update_from(const VectorStorageEnum& other, std::span<const PointOffsetType> ids,
                          const StopFlag& stop);
  // True when this call set the flag; false at or beyond the count.
  bool delete_vector(PointOffsetType key) {
    auto previous = set_deleted(key, true);
    return previous && !*previous;
  }
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const;

 private:
  AppendableMmapDenseVectorStorage(ChunkedMmapVectors vectors, DynamicMmapFlags deleted, Distance d)
      : vectors_(std::move(vectors)), deleted_(std::move(deleted)), distance_(d) {}
  // No change (none) at or beyond the count; else the previous flag.
  std::optional<bool> set_deleted(PointOffsetType key, bool deleted);

  ChunkedMmapVectors vectors_;
  DynamicMmapFlags deleted_;
  size_t deleted_count_ = 0;
  Distance distance_;
};

}  // namespace quorva::segment
