#include "vector_engine/segment/vector_storage/simple_sparse_vector_storage.h"

#include <cstring>

#include "vector_engine/common/bincode.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

namespace {

std::string key_of(PointOffsetType key) {
  std::string k(4, '\0');
  std::memcpy(k.data(), &key, 4);
  return k;
}

struct SparseRecord {
  bool deleted;
  SparseVector vector;
};

std::optional<SparseRecord> decode(const std::string& value) {
  try {
    brenix_common::BinReader r(
        std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    SparseRecord rec;
    rec.deleted = r.boolean();
    const size_t n = r.len(4);
    rec.vector.indices.resize(n);
    for (size_t i = 0; i < n; ++i) rec.vector.indices[i] = r.u32();
    const size_t m = r.len(4);
    rec.vector.values.resize(m);
    for (size_t i = 0; i < m; ++i) rec.vector.values[i] = r.f32();
    return rec;
  } catch (const brenix_common::BinaryError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string SimpleSparseVectorStorage::encode_record(bool deleted, const SparseVector& v) {
  std::vector<uint8_t> out;
  brenix_common::BinWriter w(out);
  w.boolean(deleted);
  w.len(v.indices.size());
  for (auto i : v.indices) w.u32(i);
  w.len(v.values.size());
  for (auto f : v.values) w.f32(f);
  return std::string(out.begin(), out.end());
}

SimpleSparseVectorStorage SimpleSparseVectorStorage::open(DbHandle db,
                                                          const std::string& column_name,
                                                          const StopFlag& stop) {
  SimpleSparseVectorStorage s(DatabaseColumnWrapper(db, column_name));
  DatabaseColumnIterator it(db, column_name);
  while (auto kv = it.next()) {
    if (kv->first.size() < 4)
      throw OperationError::service_error("cannot deserialize point id from db");
    PointOffsetType key;
    std::memcpy(&key, kv->first.data(), 4);
    auto rec = decode(kv->second);
    if (!rec) throw OperationError::service_error("cannot deserialize record from db");
    if (rec->deleted) {
      if (s.deleted_.size() <= key) s.deleted_.resize(size_t{key} + 1, false);
      if (!s.deleted_.replace(key, true)) s.deleted_count_ += 1;
    }
    s.total_sparse_size_ += rec->vector.values.size();
    if (s.total_vector_count_ < size_t{key} + 1) s.total_vector_count_ = size_t{key} + 1;
    check_process_stopped(stop);
  }
  return s;
}

size_t SimpleSparseVectorStorage::vector_dim() const {
  if (total_vector_count_ == 0) return 1;
  return total_sparse_size_ / total_vector_count_ * 2;
}

std::optional<SparseVector> SimpleSparseVectorStorage::get_sparse_opt(PointOffsetType key) const {
  auto value = column_.get_opt(key_of(key));
  if (!value) return std::nullopt;
  auto rec = decode(*value);
  if (!rec) return std::nullopt;
  return std::move(rec->vector);
}

SparseVector SimpleSparseVectorStorage::get_sparse(PointOffsetType key) const {
  const std::string value = column_.get(key_of(key));
  auto rec = decode(value);
  if (!rec) throw OperationError::service_error("Cannot deserialize sparse vector from db");
  return std::move(rec->vector);
}

void SimpleSparseVectorStorage::update_stored(PointOffsetType key, bool deleted,
                                              const SparseVector* vector) {
  if (vector != nullptr) {
    buffer_ = *vector;
    const size_t size = vector->values.size();
    if (deleted) {
      total_sparse_size_ = total_sparse_size_ > size ? total_sparse_size_ - size : 0;
    } else {
      total_sparse_size_ += size;
    }
  }
  column_.put(key_of(key), encode_record(deleted, buffer_));
}

void SimpleSparseVectorStorage::set_deleted(PointOffsetType key, bool deleted) {
  if (!deleted && key >= deleted_.size()) return;
  if (key >= deleted_.size()) deleted_.resize(size_t{key} + 1, false);
  const bool was = deleted_.replace(key, deleted);
  if (was && !deleted && deleted_count_ > 0) deleted_count_ -= 1;
  if (!was && deleted) deleted_count_ += 1;
}

void SimpleSparseVectorStorage::insert_vector(PointOffsetType key, const VectorRef& vector) {
  if (vector.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
  if (vector.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
  if (total_vector_count_ < size_t{key} + 1) total_vector_count_ = size_t{key} + 1;
  set_deleted(key, false);
  update_stored(key, false, &vector.sparse());
}

OffsetRange SimpleSparseVectorStorage::update_from(const VectorStorageEnum& other,
                                                   std::span<const PointOffsetType> ids,
                                                   const StopFlag& stop) {
  const auto start = static_cast<PointOffsetType>(total_vector_count_);
  for (PointOffsetType id : ids) {
    check_process_stopped(stop);
    const Vector v = other.get_vector(id).to_owned();
    if (v.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
    if (v.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
    const bool deleted = other.is_deleted_vector(id);
    const auto key = static_cast<PointOffsetType>(total_vector_count_);
    total_vector_count_ += 1;
    set_deleted(key, deleted);
    update_stored(key, deleted, &v.sparse());
  }
  return OffsetRange{start, static_cast<PointOffsetType>(total_vector_count_)};
}

bool SimpleSparseVectorStorage::delete_vector(PointOffsetType key) {
  if (key < total_vector_count_) {
    if (key >= deleted_.size()) deleted_.resize(size_t{key} + 1, false);
    if (deleted_.replace(key, true)) return false;
    deleted_count_ += 1;
  }
  update_stored(key, true, nullptr);
  return true;
}

}  // namespace quorva::segment
