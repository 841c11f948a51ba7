#pragma once
// The vectors of one point: owned (`Vector`), borrowed (`VectorRef`) or either (`CowVector`), in
// three shapes, in this order: dense (32-bit floats), sparse, and multi-dense (several dense
// vectors of one point). `NamedVectors` holds a point's vectors by name (the default vector has
// the empty name) in insertion order, up to three without a heap allocation for the list.
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vector_engine/sparse/sparse_vector.h"

namespace quorva::segment {

using sparse::SparseVector;
using DenseVector = std::vector<float>;
using MultiDenseVector = std::vector<DenseVector>;

enum class VectorKind : uint8_t { kDense = 0, kSparse = 1, kMultiDense = 2 };

class VectorRef {
 public:
  VectorRef(std::span<const float> dense) : v_(dense) {}    // NOLINT
  VectorRef(const SparseVector& sparse) : v_(&sparse) {}    // NOLINT
  VectorRef(const MultiDenseVector& multi) : v_(&multi) {}  // NOLINT
  VectorKind kind() const { return static_cast<VectorKind>(v_.index()); }
  std::span<const float> dense() const { return std::get<0>(v_); }
  const SparseVector& sparse() const { return *std::get<1>(v_); }
  const MultiDenseVector& multi() const { return *std::get<2>(v_); }

 private:
  std::variant<std::span<const float>, const SparseVector*, const MultiDenseVector*> v_;
};

class Vector {
 public:
  Vector() : v_(DenseVector{}) {}
  Vector(DenseVector dense) : v_(std::move(dense)) {}       // NOLINT
  Vector(SparseVector sparse) : v_(std::move(sparse)) {}    // NOLINT
  Vector(MultiDenseVector multi) : v_(std::move(multi)) {}  // NOLINT
  static Vector from_ref(const VectorRef& r);

  VectorKind kind() const { return static_cast<VectorKind>(v_.index()); }
  const DenseVector& dense() const { return std::get<0>(v_); }
  DenseVector& dense() { return std::get<0>(v_); }
  const SparseVector& sparse() const { return std::get<1>(v_); }
  SparseVector& sparse() { return std::get<1>(v_); }
  const MultiDenseVector& multi() const { return std::get<2>(v_); }
  MultiDenseVector& multi() { return std::get<2>(v_); }
  VectorRef as_ref() const;

  friend bool operator==(const Vector&, const Vector&) = default;

 private:
  std::variant<DenseVector, SparseVector, MultiDenseVector> v_;
};

// Conversions of an engine vector (consumed): a dense list fails with WrongSparse for a sparse
// vector and WrongMulti for a multi-dense one; a sparse vector fails with WrongSparse for a dense
// vector and WrongMulti for a multi-dense one. Throw OperationError.
DenseVector into_dense(Vector v);
SparseVector into_sparse(Vector v);

// Borrowed or owned.
class CowVector {
 public:
  CowVector(VectorRef borrowed) : v_(borrowed) {}    // NOLINT
  CowVector(Vector owned) : v_(std::move(owned)) {}  // NOLINT
  bool is_owned() const { return v_.index() == 1; }
  VectorRef as_ref() const { return is_owned() ? std::get<1>(v_).as_ref() : std::get<0>(v_); }
  VectorKind kind() const { return as_ref().kind(); }
  Vector to_owned() const& {
    return is_owned() ? std::get<1>(v_) : Vector::from_ref(std::get<0>(v_));
  }
  Vector to_owned() && {
    return is_owned() ? std::move(std::get<1>(v_)) : Vector::from_ref(std::get<0>(v_));
  }

 private:
  std::variant<VectorRef, Vector> v_;
};

// Pairs in first-insertion order; three kept inline. `insert` replaces the value of an equal key
// (returning the old value) or appends.
template <typename K, typename V>
class TinyMap {
 public:
  using value_type = std::pair<K, V>;
  std::optional<V> insert(K key, V value) {
    for (auto& p : items_) {
      if (p.first == key) {
        V old = std::move(p.second);
        p.second = std::move(value);
        return old;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
    return std::nullopt;
  }
  template <typename Q>
  const V* get(const Q& key) const {
    for (const auto& p : items_) {
      if (p.first == key) return &p.second;
    }
    return nullptr;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  absl::InlinedVector<value_type, 3> items_;
};

class NamedVectors {
 public:
  NamedVectors() = default;
  // One entry that borrows the vector.
  static NamedVectors from_ref(std::string_view name, VectorRef vector);
  void insert(std::string name, CowVector vector) {
    map_.insert(std::move(name), std::move(vector));
  }
  const CowVector* get(std::string_view name) const { return map_.get(name); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  auto begin() { return map_.begin(); }
  auto end() { return map_.end(); }
  // Every entry owned; a later equal name replaces an earlier one.
  std::unordered_map<std::string, Vector> into_owned_map() &&;

 private:
  TinyMap<std::string, CowVector> map_;
};

// The vectors of a returned point: one dense list, or a map from name to vector.
struct VectorStruct {
  std::variant<DenseVector, std::map<std::string, Vector>> value;
  bool is_single() const { return value.index() == 0; }
  // Single for exactly one entry whose name is empty and whose vector is dense; otherwise Multi.
  static VectorStruct from(NamedVectors&& named);
};

}  // namespace quorva::segment
