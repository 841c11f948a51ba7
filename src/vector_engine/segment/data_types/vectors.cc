#include "vector_engine/segment/data_types/vectors.h"

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

Vector Vector::from_ref(const VectorRef& r) {
  switch (r.kind()) {
    case VectorKind::kDense:
      return Vector(DenseVector(r.dense().begin(), r.dense().end()));
    case VectorKind::kSparse:
      return Vector(r.sparse());
    case VectorKind::kMultiDense:
      return Vector(r.multi());
  }
  return Vector();
}

VectorRef Vector::as_ref() const {
  switch (kind()) {
    case VectorKind::kDense:
      return VectorRef(std::span<const float>(dense()));
    case VectorKind::kSparse:
      return VectorRef(sparse());
    case VectorKind::kMultiDense:
      break;
  }
  return VectorRef(multi());
}

DenseVector into_dense(Vector v) {
  switch (v.kind()) {
    case VectorKind::kDense:
      return std::move(v.dense());
    case VectorKind::kSparse:
      throw OperationError::wrong_sparse();
    case VectorKind::kMultiDense:
      break;
  }
  throw OperationError::wrong_multi();
}

SparseVector into_sparse(Vector v) {
  switch (v.kind()) {
    case VectorKind::kSparse:
      return std::move(v.sparse());
    case VectorKind::kDense:
      throw OperationError::wrong_sparse();
    case VectorKind::kMultiDense:
      break;
  }
  throw OperationError::wrong_multi();
}

NamedVectors NamedVectors::from_ref(std::string_view name, VectorRef vector) {
  NamedVectors n;
  n.insert(std::string(name), CowVector(vector));
  return n;
}

std::unordered_map<std::string, Vector> NamedVectors::into_owned_map() && {
  std::unordered_map<std::string, Vector> out;
  for (auto& [name, v] : map_) out.insert_or_assign(name, std::move(v).to_owned());
  return out;
}

VectorStruct VectorStruct::from(NamedVectors&& named) {
  if (named.size() == 1) {
    auto& [name, v] = *named.begin();
    if (name.empty() && v.kind() == VectorKind::kDense) {
      return VectorStruct{into_dense(std::move(v).to_owned())};
    }
  }
  std::map<std::string, Vector> multi;
  for (auto& [name, v] : named) multi.insert_or_assign(name, std::move(v).to_owned());
  return VectorStruct{std::move(multi)};
}

}  // namespace quorva::segment
