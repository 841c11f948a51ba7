#pragma once
// `Column<T>`: a read-only column of values of one ordered type; position i holds the value of
// document i (or the i-th value of a flattened multi-valued list). Immutable, shared between
// threads through `std::shared_ptr<const Column<T>>`.
//
// Columns used only while writing (views over a writer's buffers or over other segments) offer
// `min_value`, `max_value`, `num_vals` and `iter`; their `get_val` ends the process. The write
// path reads columns only through those four.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error/panic.h"

namespace quorva::lumivar {

// An owned iterator over a column's values in position order.
template <typename T>
class ColumnIter {
 public:
  virtual ~ColumnIter() = default;
  virtual bool next(T& out) = 0;
};

template <typename T = uint64_t>
class Column {
 public:
  virtual ~Column() = default;

  // The value at `idx` < num_vals.
  virtual T get_val(uint32_t idx) const = 0;
  // Slot k of `out` receives the value at `start` + k.
  virtual void get_range(uint64_t start, std::span<T> out) const {
    for (size_t k = 0; k < out.size(); ++k) out[k] = get_val(static_cast<uint32_t>(start + k));
  }
  // Appends, in increasing order, every position of [pos_start, pos_end) (clipped to num_vals)
  // whose value lies in lo ..= hi. The list is never cleared.
  virtual void get_docids_for_value_range(T lo, T hi, uint32_t pos_start, uint32_t pos_end,
                                          std::vector<uint32_t>& out) const {
    const uint32_t end = std::min(pos_end, num_vals());
    for (uint32_t i = pos_start; i < end; ++i) {
      const T v = get_val(i);
      if (lo <= v && v <= hi) out.push_back(i);
    }
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;
  virtual std::unique_ptr<ColumnIter<T>> iter() const;
};

template <typename T>
class GetValIter final : public ColumnIter<T> {
 public:
  explicit GetValIter(const Column<T>& c) : c_(c), n_(c.num_vals()) {}
  bool next(T& out) override {
    if (i_ >= n_) return false;
    out = c_.get_val(i_++);
    return true;
  }

 private:
  const Column<T>& c_;
  uint32_t n_;
  uint32_t i_ = 0;
};

template <typename T>
std::unique_ptr<ColumnIter<T>> Column<T>::iter() const {
  return std::make_unique<GetValIter<T>>(*this);
}

template <typename T>
class SpanIter final : public ColumnIter<T> {
 public:
  explicit SpanIter(std::span<const T> s) : s_(s) {}
  bool next(T& out) override {
    if (i_ >= s_.size()) return false;
    out = s_[i_++];
    return true;
  }

 private:
  std::span<const T> s_;
  size_t i_ = 0;
};

// The write side's in-memory column over a borrowed slice; the creator supplies min and max.
template <typename T = uint64_t>
class VecColumn final : public Column<T> {
 public:
  VecColumn(std::span<const T> values, T min_value, T max_value)
      : values_(values), min_(min_value), max_(max_value) {}
  // Min and max computed from the values (0 and 0 when empty).
  static VecColumn from_values(std::span<const T> values) {
    if (values.empty()) return VecColumn(values, T{}, T{});
    auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    return VecColumn(values, *mn, *mx);
  }

  T get_val(uint32_t idx) const override { return values_[idx]; }
  void get_range(uint64_t start, std::span<T> out) const override {
    std::copy_n(values_.begin() + static_cast<ptrdiff_t>(start), out.size(), out.begin());
  }
  T min_value() const override { return min_; }
  T max_value() const override { return max_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }
  std::unique_ptr<ColumnIter<T>> iter() const override { return std::make_unique<SpanIter<T>>(values_); }

 private:
  std::span<const T> values_;
  T min_;
  T max_;
};

// Base of the write-only views: random access is not supported.
template <typename T = uint64_t>
class IterOnlyColumn : public Column<T> {
 public:
  T get_val(uint32_t) const override { QUORVA_PANIC("get_val is not supported on this column"); }
};

}  // namespace quorva::lumivar
