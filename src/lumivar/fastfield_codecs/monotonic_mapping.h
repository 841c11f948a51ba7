#pragma once
// Order-preserving maps from typed values to unsigned integers (a < b implies image(a) <
// image(b)), the strictly monotonic mappings between stored and presented values, and the column
// that presents an inner column through one.
//
// Images: u64 as is; i64 with the sign bit flipped; f64 by its bits with the sign bit flipped
// when it is clear and all bits inverted when it is set (so -0.0 is one below +0.0); bool 0/1;
// dates as the i64 image of their microseconds; u128 as is; IPv6 addresses as their 16 bytes read
// big-endian.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "lumivar/fastfield_codecs/column.h"

namespace quorva::lumivar {

using u128 = unsigned __int128;

inline uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
inline int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
inline uint64_t f64_to_u64(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b >> 63) ? ~b : (b ^ (uint64_t{1} << 63));
}
inline double u64_to_f64(uint64_t v) {
  const uint64_t b = (v >> 63) ? (v ^ (uint64_t{1} << 63)) : ~v;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// The internal (stored) image of a presented type, and back.
template <typename T>
struct ValueImage;
template <>
struct ValueImage<uint64_t> {
  static uint64_t to(uint64_t v) { return v; }
  static uint64_t from(uint64_t v) { return v; }
};
template <>
struct ValueImage<int64_t> {
  static uint64_t to(int64_t v) { return i64_to_u64(v); }
  static int64_t from(uint64_t v) { return u64_to_i64(v); }
};
template <>
struct ValueImage<double> {
  static uint64_t to(double v) { return f64_to_u64(v); }
  static double from(uint64_t v) { return u64_to_f64(v); }
};

// Exact u64 division by a fixed divisor through a multiply-high and shifts (the round-up method
// with an add step: exact for every dividend and every divisor >= 1).
class U64Divider {
 public:
  explicit U64Divider(uint64_t d = 1);
  uint64_t divide(uint64_t n) const {
    const uint64_t t = static_cast<uint64_t>((static_cast<u128>(magic_) * n) >> 64);
    return (t + ((n - t) >> shift1_)) >> shift2_;
  }

 private:
  uint64_t magic_;
  unsigned shift1_;
  unsigned shift2_;
};

// The canonical empty inclusive range.
struct InternalRange {
  uint64_t start;
  uint64_t end;
  bool empty() const { return start > end; }
};
inline constexpr InternalRange kEmptyRange{1, 0};

// Presented value = back(min_value + stored), the read side of a column without a divisor.
template <typename T>
struct BasevalMapping {
  uint64_t min_value;
  T to_external(uint64_t y) const { return ValueImage<T>::from(min_value + y); }
  uint64_t to_internal(T x) const { return ValueImage<T>::to(x) - min_value; }
  InternalRange coerce(T s, T e) const {
    const uint64_t is = ValueImage<T>::to(s), ie = ValueImage<T>::to(e);
    if (ie < min_value) return kEmptyRange;
    return {std::max(is, min_value) - min_value, ie - min_value};
  }
};

// Presented value = back(min_value + stored * gcd), stored = (image - min_value) / gcd.
template <typename T>
struct GcdBasevalMapping {
  GcdBasevalMapping(uint64_t gcd, uint64_t min) : divider(gcd), gcd(gcd), min_value(min) {}
  U64Divider divider;
  uint64_t gcd;
  uint64_t min_value;
  T to_external(uint64_t y) const { return ValueImage<T>::from(min_value + y * gcd); }
  uint64_t to_internal(T x) const { return divider.divide(ValueImage<T>::to(x) - min_value); }
  // Rounds inward: the start up and the end down to stored multiples.
  InternalRange coerce(T s, T e) const {
    const uint64_t is = ValueImage<T>::to(s), ie = ValueImage<T>::to(e);
    if (ie < min_value || ie < is) return kEmptyRange;
    const uint64_t ds = std::max(is, min_value) - min_value;
    uint64_t qs = divider.divide(ds);
    if (qs * gcd != ds) ++qs;
    return {qs, divider.divide(ie - min_value)};
  }
};

// A column of stored (normalised) u64 values presented as T through a mapping.
template <typename T, typename Inner, typename Mapping>
class MonotonicMappingColumn final : public Column<T> {
 public:
  MonotonicMappingColumn(Inner inner, Mapping mapping) : inner_(std::move(inner)), m_(std::move(mapping)) {}

  T get_val(uint32_t idx) const override { return m_.to_external(inner_.get_val(idx)); }
  void get_docids_for_value_range(T lo, T hi, uint32_t pos_start, uint32_t pos_end,
                                  std::vector<uint32_t>& out) const override {
    if (lo > max_value() || hi < min_value()) return;
    const InternalRange r = m_.coerce(lo, hi);
    if (r.empty()) return;
    inner_.get_docids_for_value_range(r.start, r.end, pos_start, pos_end, out);
  }
  T min_value() const override { return m_.to_external(inner_.min_value()); }
  T max_value() const override { return m_.to_external(inner_.max_value()); }
  uint32_t num_vals() const override { return inner_.num_vals(); }

  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
  Mapping m_;
};

}  // namespace quorva::lumivar
