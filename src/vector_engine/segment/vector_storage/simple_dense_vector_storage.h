#pragma once
// Dense vectors kept in memory and written through, one record per point, to a column family of
// the segment database.
//
// Record: key = the offset as 4 little-endian bytes; value = deleted byte (0 or 1), the float
// count (= dimension) as u64 little-endian, then the floats little-endian.
#include <optional>
#include <string>
#include <vector>

#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/data_types/vectors.h"
#include "vector_engine/segment/types/distance.h"
#include "vector_engine/segment/vector_storage/chunked_vectors.h"
#include "vector_engine/segment/vector_storage/common.h"

namespace quorva::segment {

class VectorStorageEnum;

class SimpleDenseVectorStorage {
 public:
  // Loads every record of the column family; throws OperationError.
  static SimpleDenseVectorStorage open(DbHandle db, const std::string& column_name, size_t dim,
                                       Distance distance, const StopFlag& stop);

  size_t vector_dim() const { return vectors_.dim(); }
  Distance distance() const { return distance_; }
  size_t total_vector_count() const { return vectors_.len(); }
  size_t deleted_vector_count() const { return deleted_count_; }
  bool is_deleted_vector(PointOffsetType key) const { return deleted_.get_or(key, false); }
  BitSlice deleted_vector_bitslice() const { return deleted_.as_slice(); }
  const float* get_dense(PointOffsetType key) const { return vectors_.data_at(key); }

  void insert_vector(PointOffsetType key, const VectorRef& vector);
  OffsetRange update_from(const VectorStorageEnum& other, std::span<const PointOffsetType> ids,
                          const StopFlag& stop);
  bool delete_vector(PointOffsetType key);
  Flusher flusher() const { return column_.flusher(); }

  // The encoded record of a vector (for tests of the stored layout).
  static std::string encode_record(bool deleted, std::span<const float> vector);

 private:
  SimpleDenseVectorStorage(DatabaseColumnWrapper column, size_t dim, Distance distance)
      : vectors_(dim), column_(std::move(column)), distance_(distance), buffer_(dim, 0.0f) {}
  void update_stored(PointOffsetType key, bool deleted, const std::span<const float>* vector);
  void set_deleted(PointOffsetType key, bool deleted);

  ChunkedVectors<float> vectors_;
  BitVec deleted_;
  size_t deleted_count_ = 0;
  DatabaseColumnWrapper column_;
  Distance distance_;
  std::vector<float> buffer_;  // the vector part of the next record written
};

}  // namespace quorva::segment
