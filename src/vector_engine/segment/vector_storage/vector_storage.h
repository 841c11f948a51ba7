#pragma once
// The vector storage of one named vector of a segment, one of four kinds, dispatched statically:
// simple dense (in memory, persisted per point in a column family), memory-mapped dense
// (read-only matrix file), appendable memory-mapped dense (chunk files) and simple sparse (per
// point in a column family). Offsets 0 to total_vector_count − 1 are addressable; each kind keeps
// a deletion flag per offset, separate from the point-deletion flags of the id tracker.
//
// Segments hold a storage as `SharedCell<VectorStorageEnum>`: readers take shared borrows, point
// operations and update_from the exclusive one.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vector_engine/segment/common/borrow_cell.h"
#include "vector_engine/segment/vector_storage/appendable_mmap_dense_vector_storage.h"
#include "vector_engine/segment/vector_storage/memmap_dense_vector_storage.h"
#include "vector_engine/segment/vector_storage/simple_dense_vector_storage.h"
#include "vector_engine/segment/vector_storage/simple_sparse_vector_storage.h"

namespace quorva::segment {

class VectorStorageEnum {
 public:
  enum class Kind : uint8_t {
    kSimpleDense = 0,
    kMemmapDense = 1,
    kAppendableMmapDense = 2,
    kSimpleSparse = 3
  };

  explicit VectorStorageEnum(SimpleDenseVectorStorage s) : v_(std::move(s)) {}
  explicit VectorStorageEnum(std::unique_ptr<MemmapDenseVectorStorage> s) : v_(std::move(s)) {}
  explicit VectorStorageEnum(std::unique_ptr<AppendableMmapDenseVectorStorage> s)
      : v_(std::move(s)) {}
  explicit VectorStorageEnum(SimpleSparseVectorStorage s) : v_(std::move(s)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_dense() const { return kind() != Kind::kSimpleSparse; }

  size_t vector_dim() const;
  // None for the sparse kind.
  std::optional<Distance> distance() const;
  size_t total_vector_count() const;
  size_t deleted_vector_count() const;
  bool is_deleted_vector(PointOffsetType key) const;
  BitSlice deleted_vector_bitslice() const;
  // key below total_vector_count(). Borrowed for the dense kinds, a decoded copy for the sparse
  // kind (whose missing record is an error).
  CowVector get_vector(PointOffsetType key) const;
  std::optional<CowVector> get_vector_opt(PointOffsetType key) const;
  // Dense kinds: the dim floats of the key, borrowed.
  std::span<const float> get_dense(PointOffsetType key) const;

  void insert_vector(PointOffsetType key, const VectorRef& vector);
  OffsetRange update_from(const VectorStorageEnum& other, std::span<const PointOffsetType> ids,
                          const StopFlag& stop);
  bool delete_vector(PointOffsetType key);
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const;

  const SimpleDenseVectorStorage* simple_dense() const { return std::get_if<0>(&v_); }
  const MemmapDenseVectorStorage* memmap_dense() const {
    auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
  }
  const AppendableMmapDenseVectorStorage* appendable_dense() const {
    auto* p = std::get_if<2>(&v_);
    return p ? p->get() : nullptr;
  }
  const SimpleSparseVectorStorage* simple_sparse() const { return std::get_if<3>(&v_); }

  // Calls `f` with the concrete storage (a const reference).
  template <typename F>
  decltype(auto) visit(F&& f) const {
    switch (kind()) {
      case Kind::kSimpleDense:
        return f(std::get<0>(v_));
      case Kind::kMemmapDense:
        return f(*std::get<1>(v_));
      case Kind::kAppendableMmapDense:
        return f(*std::get<2>(v_));
      case Kind::kSimpleSparse:
        break;
    }
    return f(std::get<3>(v_));
  }
  template <typename F>
  decltype(auto) visit_mut(F&& f) {
    switch (kind()) {
      case Kind::kSimpleDense:
        return f(std::get<0>(v_));
      case Kind::kMemmapDense:
        return f(*std::get<1>(v_));
      case Kind::kAppendableMmapDense:
        return f(*std::get<2>(v_));
      case Kind::kSimpleSparse:
        break;
    }
    return f(std::get<3>(v_));
  }

 private:
  std::variant<SimpleDenseVectorStorage, std::unique_ptr<MemmapDenseVectorStorage>,
               std::unique_ptr<AppendableMmapDenseVectorStorage>, SimpleSparseVectorStorage>
      v_;
};

using VectorStorageCell = SharedCell<VectorStorageEnum>;

// The open functions of the four kinds, each giving a new shared cell. Throw OperationError.
VectorStorageCell open_simple_vector_storage(DbHandle db, const std::string& column_name,
                                             size_t dim, Distance distance, const StopFlag& stop);
VectorStorageCell open_memmap_vector_storage(const std::filesystem::path& dir, size_t dim,
                                             Distance distance);
VectorStorageCell open_memmap_vector_storage_with_async_io(const std::filesystem::path& dir,
                                                           size_t dim, Distance distance,
                                                           bool async_io);
VectorStorageCell open_appendable_memmap_vector_storage(const std::filesystem::path& dir,
                                                        size_t dim, Distance distance,
                                                        const StopFlag& stop);
VectorStorageCell open_simple_sparse_vector_storage(DbHandle db, const std::string& column_name,
                                                    const StopFlag& stop);

// The process-wide asynchronous-scoring switch; nothing turns it on.
bool async_scorer_enabled();

}  // namespace quorva::segment
