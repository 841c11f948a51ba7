#pragma once
// Sparse vectors kept only in a column family of the segment database: every read fetches and
// decodes the record. Only the counters and the deletion flags live in memory.
//
// Record: key = the offset as 4 little-endian bytes; value = deleted byte (0 or 1), the index
// count as u64, the indices as u32, the value count as u64, the values as f32, all little-endian.
#include <string>

#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/data_types/vectors.h"
#include "vector_engine/segment/vector_storage/common.h"

namespace quorva::segment {

class VectorStorageEnum;

class SimpleSparseVectorStorage {
 public:
  static SimpleSparseVectorStorage open(DbHandle db, const std::string& column_name,
                                        const StopFlag& stop);

  // An estimate: 1 when empty, else (total stored values / total vectors) × 2.
  size_t vector_dim() const;
  size_t total_vector_count() const { return total_vector_count_; }
  size_t deleted_vector_count() const { return deleted_count_; }
  bool is_deleted_vector(PointOffsetType key) const { return deleted_.get_or(key, false); }
  BitSlice deleted_vector_bitslice() const { return deleted_.as_slice(); }

  // The stored vector, whatever its deleted flag says. A missing record fails as the database's
  // get does; an undecodable one with "Cannot deserialize sparse vector from db".
  SparseVector get_sparse(PointOffsetType key) const;
  std::optional<SparseVector> get_sparse_opt(PointOffsetType key) const;

  void insert_vector(PointOffsetType key, const VectorRef& vector);
  OffsetRange update_from(const VectorStorageEnum& other, std::span<const PointOffsetType> ids,
                          const StopFlag& stop);
  bool delete_vector(PointOffsetType key);
  Flusher flusher() const { return column_.flusher(); }

  static std::string encode_record(bool deleted, const SparseVector& vector);

 private:
  explicit SimpleSparseVectorStorage(DatabaseColumnWrapper column) : column_(std::move(column)) {}
  void update_stored(PointOffsetType key, bool deleted, const SparseVector* vector);
  void set_deleted(PointOffsetType key, bool deleted);

  DatabaseColumnWrapper column_;
  SparseVector buffer_;
  BitVec deleted_;
  size_t deleted_count_ = 0;
  size_t total_vector_count_ = 0;
  size_t total_sparse_size_ = 0;
};

}  // namespace quorva::segment
