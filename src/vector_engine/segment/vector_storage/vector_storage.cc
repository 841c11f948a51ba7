#include "vector_engine/segment/vector_storage/vector_storage.h"

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

size_t VectorStorageEnum::vector_dim() const {
  return visit([](const auto& s) { return s.vector_dim(); });
}

std::optional<Distance> VectorStorageEnum::distance() const {
  return visit([](const auto& s) -> std::optional<Distance> {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, SimpleSparseVectorStorage>) {
      return std::nullopt;
    } else {
      return s.distance();
    }
  });
}

size_t VectorStorageEnum::total_vector_count() const {
  return visit([](const auto& s) { return s.total_vector_count(); });
}

size_t VectorStorageEnum::deleted_vector_count() const {
  return visit([](const auto& s) { return s.deleted_vector_count(); });
}

bool VectorStorageEnum::is_deleted_vector(PointOffsetType key) const {
  return visit([&](const auto& s) { return s.is_deleted_vector(key); });
}

BitSlice VectorStorageEnum::deleted_vector_bitslice() const {
  return visit([](const auto& s) { return s.deleted_vector_bitslice(); });
}

std::span<const float> VectorStorageEnum::get_dense(PointOffsetType key) const {
  return visit([&](const auto& s) -> std::span<const float> {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, SimpleSparseVectorStorage>) {
      throw OperationError::wrong_sparse();
    } else {
      return std::span<const float>(s.get_dense(key), s.vector_dim());
    }
  });
}

CowVector VectorStorageEnum::get_vector(PointOffsetType key) const {
  if (const auto* sparse = simple_sparse()) {
    try {
      return CowVector(Vector(sparse->get_sparse(key)));
    } catch (const OperationError& e) {
      throw OperationError::service_error("Vector must exist: " + e.display());
    }
  }
  return CowVector(VectorRef(get_dense(key)));
}

std::optional<CowVector> VectorStorageEnum::get_vector_opt(PointOffsetType key) const {
  if (const auto* sparse = simple_sparse()) {
    auto v = sparse->get_sparse_opt(key);
    if (!v) return std::nullopt;
    return CowVector(Vector(std::move(*v)));
  }
  return CowVector(VectorRef(get_dense(key)));
}

void VectorStorageEnum::insert_vector(PointOffsetType key, const VectorRef& vector) {
  visit_mut([&](auto& s) { s.insert_vector(key, vector); });
}

OffsetRange VectorStorageEnum::update_from(const VectorStorageEnum& other,
                                           std::span<const PointOffsetType> ids,
                                           const StopFlag& stop) {
  return visit_mut([&](auto& s) { return s.update_from(other, ids, stop); });
}

bool VectorStorageEnum::delete_vector(PointOffsetType key) {
  return visit_mut([&](auto& s) { return s.delete_vector(key); });
}

Flusher VectorStorageEnum::flusher() const {
  return visit([](const auto& s) { return s.flusher(); });
}

std::vector<std::filesystem::path> VectorStorageEnum::files() const {
  return visit([](const auto& s) -> std::vector<std::filesystem::path> {
    using T = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<T, MemmapDenseVectorStorage> ||
                  std::is_same_v<T, AppendableMmapDenseVectorStorage>) {
      return s.files();
    } else {
      return {};
    }
  });
}

VectorStorageCell open_simple_vector_storage(DbHandle db, const std::string& column_name,
                                             size_t dim, Distance distance, const StopFlag& stop) {
  return make_shared_cell<VectorStorageEnum>(
      SimpleDenseVectorStorage::open(std::move(db), column_name, dim, distance, stop));
}

VectorStorageCell open_memmap_vector_storage(const std::filesystem::path& dir, size_t dim,
                                             Distance distance) {
  return open_memmap_vector_storage_with_async_io(dir, dim, distance, async_scorer_enabled());
}

VectorStorageCell open_memmap_vector_storage_with_async_io(const std::filesystem::path& dir,
                                                           size_t dim, Distance distance,
                                                           bool async_io) {
  return make_shared_cell<VectorStorageEnum>(
      MemmapDenseVectorStorage::open(dir, dim, distance, async_io));
}

VectorStorageCell open_appendable_memmap_vector_storage(const std::filesystem::path& dir,
                                                        size_t dim, Distance distance,
                                                        const StopFlag& stop) {
  return make_shared_cell<VectorStorageEnum>(
      AppendableMmapDenseVectorStorage::open(dir, dim, distance, stop));
}

VectorStorageCell open_simple_sparse_vector_storage(DbHandle db, const std::string& column_name,
                                                    const StopFlag& stop) {
  return make_shared_cell<VectorStorageEnum>(
      SimpleSparseVectorStorage::open(std::move(db), column_name, stop));
}

bool async_scorer_enabled() { return false; }

}  // namespace quorva::segment
