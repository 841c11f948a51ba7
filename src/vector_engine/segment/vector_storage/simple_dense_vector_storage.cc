#include "vector_engine/segment/vector_storage/simple_dense_vector_storage.h"

#include <cstring>

#include "base/log/log.h"
#include "vector_engine/common/bincode.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

namespace {

constexpr std::string_view kTarget = "segment::vector_storage::simple_dense_vector_storage";

std::string key_of(PointOffsetType key) {
  std::string k(4, '\0');
  std::memcpy(k.data(), &key, 4);
  return k;
}

struct DenseRecord {
  bool deleted;
  std::vector<float> vector;
};

std::optional<DenseRecord> decode(const std::string& value, size_t dim) {
  try {
    brenix_common::BinReader r(
        std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    DenseRecord rec;
    rec.deleted = r.boolean();
    const size_t n = r.len(4);
    if (n != dim) return std::nullopt;
    rec.vector.resize(n);
    for (size_t i = 0; i < n; ++i) rec.vector[i] = r.f32();
    return rec;
  } catch (const brenix_common::BinaryError&) {
    return std::nullopt;
  }
}

}  // namespace

void check_process_stopped(const StopFlag& stop) {
  if (is_stopped(stop)) throw OperationError::cancelled("process cancelled by service");
}

std::string SimpleDenseVectorStorage::encode_record(bool deleted, std::span<const float> vector) {
  std::vector<uint8_t> out;
  out.reserve(9 + 4 * vector.size());
  brenix_common::BinWriter w(out);
  w.boolean(deleted);
  w.len(vector.size());
  for (float f : vector) w.f32(f);
  return std::string(out.begin(), out.end());
}

SimpleDenseVectorStorage SimpleDenseVectorStorage::open(DbHandle db, const std::string& column_name,
                                                        size_t dim, Distance distance,
                                                        const StopFlag& stop) {
  if (dim == 0) throw OperationError::service_error("The vector's dimension cannot be 0");
  SimpleDenseVectorStorage s(DatabaseColumnWrapper(db, column_name), dim, distance);
  convert_errors([&] {
    DatabaseColumnIterator it(db, column_name);
    while (auto kv = it.next()) {
      if (kv->first.size() < 4) {
        throw OperationError::service_error("cannot deserialize point id from db");
      }
      PointOffsetType key;
      std::memcpy(&key, kv->first.data(), 4);
      auto rec = decode(kv->second, dim);
      if (!rec) throw OperationError::service_error("cannot deserialize record from db");
      if (rec->deleted) {
        if (s.deleted_.size() <= key) s.deleted_.resize(size_t{key} + 1, false);
        if (!s.deleted_.replace(key, true)) s.deleted_count_ += 1;
      }
      s.vectors_.insert(key, rec->vector);
      check_process_stopped(stop);
    }
  });
  log::debug(kTarget, "Segment vectors: {}", s.vectors_.len());
  log::debug(kTarget, "Estimated segment size {} MB", dim * s.vectors_.len() * 4 / 1048576);
  return s;
}

void SimpleDenseVectorStorage::update_stored(PointOffsetType key, bool deleted,
                                             const std::span<const float>* vector) {
  if (vector != nullptr) std::copy(vector->begin(), vector->end(), buffer_.begin());
  column_.put(key_of(key), encode_record(deleted, buffer_));
}

void SimpleDenseVectorStorage::set_deleted(PointOffsetType key, bool deleted) {
  if (!deleted && key >= deleted_.size()) return;
  if (key >= deleted_.size()) deleted_.resize(size_t{key} + 1, false);
  const bool was = deleted_.replace(key, deleted);
  if (was && !deleted) deleted_count_ -= 1;
  if (!was && deleted) deleted_count_ += 1;
}

void SimpleDenseVectorStorage::insert_vector(PointOffsetType key, const VectorRef& vector) {
  if (vector.kind() == VectorKind::kSparse) throw OperationError::wrong_sparse();
  if (vector.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
  auto dense = vector.dense();
  if (dense.size() != vector_dim()) throw OperationError::wrong_vector(vector_dim(), dense.size());
  convert_errors([&] { vectors_.insert(key, dense); });
  set_deleted(key, false);
  update_stored(key, false, &dense);
}

OffsetRange SimpleDenseVectorStorage::update_from(const VectorStorageEnum& other,
                                                  std::span<const PointOffsetType> ids,
                                                  const StopFlag& stop) {
  const auto start = static_cast<PointOffsetType>(vectors_.len());
  for (PointOffsetType id : ids) {
    check_process_stopped(stop);
    const CowVector v = other.get_vector(id);
    const VectorRef ref = v.as_ref();
    if (ref.kind() == VectorKind::kSparse) throw OperationError::wrong_sparse();
    if (ref.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
    auto dense = ref.dense();
    if (dense.size() != vector_dim())
      throw OperationError::wrong_vector(vector_dim(), dense.size());
    const bool deleted = other.is_deleted_vector(id);
    const auto key = static_cast<PointOffsetType>(vectors_.len());
    convert_errors([&] { vectors_.insert(key, dense); });
    set_deleted(key, deleted);
    update_stored(key, deleted, &dense);
  }
  return OffsetRange{start, static_cast<PointOffsetType>(vectors_.len())};
}

bool SimpleDenseVectorStorage::delete_vector(PointOffsetType key) {
  if (key < vectors_.len()) {
    if (key >= deleted_.size()) deleted_.resize(size_t{key} + 1, false);
    if (deleted_.replace(key, true)) return false;
    deleted_count_ += 1;
  }
  update_stored(key, true, nullptr);
  return true;
}

}  // namespace quorva::segment
