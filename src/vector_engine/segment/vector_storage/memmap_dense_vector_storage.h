#pragma once
// Dense vectors in one read-only mapped file, "matrix.dat", with the deletion flags in a second,
// writable mapped file, "deleted.dat". Filled once by update_from, then only read and flagged;
// point-by-point inserts are refused.
//
// matrix.dat: the bytes "data", then vector i at 4 + i × 4 × dim (floats, little-endian); the
// count is (length − 4) / (4 × dim), a partial last vector ignored.
// deleted.dat: "drop", four zero bytes, then the flags (bit i mod 8 of byte 8 + i / 8) rounded up
// to whole 64-bit words; resized to follow the count at every open.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vector_engine/common/mmap_type.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/data_types/vectors.h"
#include "vector_engine/segment/types/distance.h"
#include "vector_engine/segment/vector_storage/common.h"

namespace quorva::segment {

class VectorStorageEnum;

class MmapDenseVectors {
 public:
  // Throws OperationError. Refuses dimension 0 and a matrix file whose header is short or is not
  // "data".
  static std::unique_ptr<MmapDenseVectors> open(const std::filesystem::path& vectors_path,
                                                const std::filesystem::path& deleted_path,
                                                size_t dim, bool with_async_io);

  size_t dim() const { return dim_; }
  size_t num_vectors() const { return num_vectors_; }
  size_t deleted_count() const { return deleted_count_; }
  const float* get(PointOffsetType key) const {
    return reinterpret_cast<const float*>(mmap_->data() + 4 + size_t{key} * 4 * dim_);
  }
  // Flags beyond the flag capacity read as not deleted.
  bool is_deleted(PointOffsetType key) const { return key < deleted_.size() && deleted_.get(key); }
  BitSlice deleted_bitslice() const { return deleted_.as_slice(); }
  // False at or beyond the count; else whether this call set the flag.
  bool remove(PointOffsetType key);
  bool async_io() const {
    std::lock_guard lock(async_mutex_);
    return async_io_;
  }
  Flusher flusher() const;

 private:
  MmapDenseVectors() = default;
  brenix_common::MmapPtr mmap_;
  brenix_common::MmapBitSlice deleted_;
  size_t dim_ = 0;
  size_t num_vectors_ = 0;
  size_t deleted_count_ = 0;
  mutable std::mutex async_mutex_;
  bool async_io_ = false;
};

class MemmapDenseVectorStorage {
 public:
  // Creates the directory, then opens its two files.
  static std::unique_ptr<MemmapDenseVectorStorage> open(const std::filesystem::path& dir,
                                                        size_t dim, Distance distance,
                                                        bool with_async_io);

  size_t vector_dim() const { return dim_; }
  Distance distance() const { return distance_; }
  size_t total_vector_count() const { return store_ ? store_->num_vectors() : 0; }
  size_t deleted_vector_count() const { return store_ ? store_->deleted_count() : 0; }
  bool is_deleted_vector(PointOffsetType key) const { return store_ && store_->is_deleted(key); }
  BitSlice deleted_vector_bitslice() const {
    return store_ ? store_->deleted_bitslice() : BitSlice();
  }
  const float* get_dense(PointOffsetType key) const { return store_->get(key); }
  bool has_async_reader() const { return store_ && store_->async_io(); }
  bool is_open() const { return store_ != nullptr; }

  // Refused: "Can't directly update vector in mmap storage".
  void insert_vector(PointOffsetType key, const VectorRef& vector);
  OffsetRange update_from(const VectorStorageEnum& other, std::span<const PointOffsetType> ids,
                          const StopFlag& stop);
  bool delete_vector(PointOffsetType key) { return store_ && store_->remove(key); }
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const { return {vectors_path_, deleted_path_}; }

 private:
  std::filesystem::path vectors_path_;
  std::filesystem::path deleted_path_;
  std::unique_ptr<MmapDenseVectors> store_;
  size_t dim_ = 0;
  Distance distance_ = Distance::kCosine;
};

}  // namespace quorva::segment
