#pragma once
// The value histogram of a numeric index: an ordered set of border pairs (value, point offset),
// each with the number of indexed pairs strictly between it and its neighbouring borders. Buckets
// hold about `precision` of all values (at least 10, at most `max_bucket_size`); inserts and
// removals adjust at most the two borders around the pair and their outer neighbours, so
// estimates cost the borders in the range, not the values.
//
// Callers keep this order: a pair is in their index before `insert` is called for it (so a
// neighbour lookup may return it) and out of it before `remove` (so no lookup returns it);
// `insert` only for a new pair, `remove` only for a stored one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>

#include "vector_engine/segment/types/filter.h"

namespace quorva::segment {

// NaN below every number and equal to NaN; otherwise numeric order.
template <typename T>
bool numeric_less(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
  }
  return a < b;
}
template <typename T>
bool numeric_equal(T a, T b) {
  return !numeric_less(a, b) && !numeric_less(b, a);
}

template <typename T>
struct HistogramPoint {
  T val;
  uint64_t idx;
  friend bool operator==(const HistogramPoint& a, const HistogramPoint& b) {
    return numeric_equal(a.val, b.val) && a.idx == b.idx;
  }
};

template <typename T>
struct HistogramPointLess {
  bool operator()(const HistogramPoint<T>& a, const HistogramPoint<T>& b) const {
    if (numeric_less(a.val, b.val)) return true;
    if (numeric_less(b.val, a.val)) return false;
    return a.idx < b.idx;
  }
};

struct HistogramCounts {
  size_t left = 0;
  size_t right = 0;
};

template <typename T>
class Histogram {
 public:
  using Point = HistogramPoint<T>;
  using Borders = std::map<Point, HistogramCounts, HistogramPointLess<T>>;

  Histogram(size_t max_bucket_size, double precision)
      : max_bucket_size_(max_bucket_size), precision_(precision) {}

  size_t total_count() const { return total_count_; }
  const Borders& borders() const { return borders_; }
  // total x precision truncated, clamped to [10, max_bucket_size].
  size_t current_bucket_size() const {
    const auto s = static_cast<size_t>(static_cast<double>(total_count_) * precision_);
    return std::clamp<size_t>(s, 10, max_bucket_size_);
  }

  template <typename Left, typename Right>
  void insert(const Point& p, Left&& left_neighbor, Right&& right_neighbor) {
    total_count_ += 1;
    const size_t b = current_bucket_size();
    if (borders_.size() < 2) {
      borders_[p] = {0, 0};
      return;
    }
    auto r_it = borders_.upper_bound(p);
    const bool has_r = r_it != borders_.end();
    const bool has_l = r_it != borders_.begin();
    if (!has_l) {
      // Below the first border.
      const size_t n = r_it->second.right + 1;
      if (n <= b) {
        auto rr = std::next(r_it);
        if (rr != borders_.end()) rr->second.left = n;
        borders_.erase(r_it);
        borders_[p] = {0, n};
      } else {
        borders_[p] = {0, 0};
      }
      return;
    }
    auto l_it = std::prev(r_it);
    if (!has_r) {
      // Above the last border.
      const size_t n = l_it->second.left + 1;
      if (n <= b) {
        if (l_it != borders_.begin()) std::prev(l_it)->second.right = n;
        borders_.erase(l_it);
        borders_[p] = {n, 0};
      } else {
        borders_[p] = {0, 0};
      }
      return;
    }
    if (l_it->second.right != r_it->second.left) fault();
    const size_t old_l_right = l_it->second.right;
    const size_t n = old_l_right + 1;
    if (n <= b) {
      l_it->second.right = n;
      r_it->second.left = n;
      return;
    }
    if (distance(p.val, l_it->first.val) < distance(p.val, r_it->first.val)) {
      const std::optional<Point> moved = left_neighbor_guard(right_neighbor(l_it->first));
      const bool has_ll = l_it != borders_.begin();
      if (has_ll && l_it->second.left < b) {
        const size_t merged = l_it->second.left + 1;
        std::prev(l_it)->second.right = merged;
        borders_.erase(l_it);
        borders_[*moved] = {merged, old_l_right};
      } else {
        l_it->second.right = 0;
        borders_[*moved] = {0, old_l_right};
      }
    } else {
      const std::optional<Point> moved = left_neighbor_guard(left_neighbor(r_it->first));
      auto rr = std::next(r_it);
      if (rr != borders_.end() && r_it->second.right < b) {
        const size_t merged = r_it->second.right + 1;
        rr->second.left = merged;
        borders_.erase(r_it);
        borders_[*moved] = {old_l_right, merged};
      } else {
        r_it->second.left = 0;
        borders_[*moved] = {old_l_right, 0};
      }
    }
  }

  template <typename Left, typename Right>
  void remove(const Point& p, Left&& left_neighbor, Right&& right_neighbor) {
    const size_t b = current_bucket_size();
    auto r_it = borders_.upper_bound(p);
    if (r_it == borders_.begin()) return;  // no border at or below p
    auto l_it = std::prev(r_it);
    const bool has_r = r_it != borders_.end();
    const bool l_is_p = l_it->first == p;
    if (l_is_p && has_r) {
      const HistogramCounts lc = l_it->second;
      const bool has_ll = l_it != borders_.begin();
      if (lc.right == 0) {
        r_it->second.left = lc.left;
        borders_.erase(l_it);
      } else if (has_ll && lc.left + r_it->second.left <= b) {
        auto ll = std::prev(l_it);
        const size_t merged = ll->second.right + r_it->second.left;
        ll->second.right = merged;
        r_it->second.left = merged;
        borders_.erase(l_it);
      } else {
        const std::optional<Point> moved = left_neighbor_guard(right_neighbor(p));
        r_it->second.left -= 1;
        borders_.erase(l_it);
        borders_[*moved] = {lc.left, lc.right - 1};
      }
      total_count_ -= 1;
    } else if (l_is_p) {
      const HistogramCounts lc = l_it->second;
      if (lc.left == 0) {
        borders_.erase(l_it);
      } else {
        const std::optional<Point> moved = left_neighbor_guard(left_neighbor(p));
        if (l_it != borders_.begin()) std::prev(l_it)->second.right -= 1;
        borders_.erase(l_it);
        borders_[*moved] = {lc.left - 1, 0};
      }
      total_count_ -= 1;
    } else if (has_r) {
      if (r_it->second.left == 0) return;
      l_it->second.right -= 1;
      r_it->second.left -= 1;
      total_count_ -= 1;
    }
  }

  // (min, expected, max) number of values in the range.
  std::tuple<size_t, size_t, size_t> estimate(const Bound<T>& from, const Bound<T>& to) const {
    using K = typename Bound<T>::Kind;
    const auto from_p = point_bound(from, true);
    const auto to_p = point_bound(to, false);
    if (from.kind != K::kUnbounded && to.kind != K::kUnbounded) {
      // Over the partial order of values: a NaN bound leaves the range valid.
      const bool above = from_p.value.val > to_p.value.val ||
                         (from_p.value.val == to_p.value.val && from_p.value.idx > to_p.value.idx);
      const bool not_below =
          from_p.value.val > to_p.value.val ||
          (from_p.value.val == to_p.value.val && from_p.value.idx >= to_p.value.idx);
      if (above || (from.kind == K::kExcluded && to.kind == K::kExcluded && not_below))
        return {0, 0, 0};
    }
    const T from_val = from.kind == K::kUnbounded ? lowest() : from.value;
    const T to_val = to.kind == K::kUnbounded ? highest() : to.value;

    std::vector<typename Borders::const_iterator> seq;
    auto begin = lower(from_p);
    if (from.kind != K::kUnbounded) {
      // The last border at or below the from point; a border exactly at it is also the first
      // border of the range and is taken once.
      auto at_or_below = borders_.upper_bound(from_p.value);
      if (at_or_below != borders_.begin()) {
        seq.push_back(std::prev(at_or_below));
      }
    }
    auto end = upper(to_p);
    if (!seq.empty() && begin == seq.back() && begin != end) ++begin;
    // A NaN bound orders below every number here while the check above let it pass: walk only
    // when the range's start does not lie past its end.
    const bool walk = begin != borders_.end() &&
                      (end == borders_.end() || !HistogramPointLess<T>()(end->first, begin->first));
    for (auto it = begin; walk && it != end; ++it) seq.push_back(it);
    if (to.kind != K::kUnbounded && end != borders_.end()) seq.push_back(end);
    if (seq.size() < 2) return {0, 0, 0};

    size_t mn = 0, ex = 0, mx = 0;
    for (size_t i = 0; i + 1 < seq.size(); ++i) {
      const Point& a = seq[i]->first;
      const Point& bp = seq[i + 1]->first;
      const size_t r = seq[i]->second.right;
      const double span = diff(bp.val, a.val);
      if (span == 0) {
        mn += r + 1;
        ex += r + 1;
        mx += r + 1;
      } else if (r == 0) {
        mn += 1;
        ex += 1;
        mx += 1;
      } else {
        const T hi = numeric_less(to_val, bp.val) ? to_val : bp.val;
        const T lo = numeric_less(a.val, from_val) ? from_val : a.val;
        const double cover = diff(hi, lo);
        double e = std::round(cover / span * static_cast<double>(r));
        if (!(e > 0)) e = 0;
        ex += static_cast<size_t>(e) + 1;
        mn += cover == span ? r + 1 : 0;
        mx += r + 1;
      }
    }
    return {mn, ex, mx};
  }

  // The value at which the values counted from `from` first exceed `size`; unbounded when they
  // never do.
  Bound<T> get_range_by_size(const Bound<T>& from, size_t size) const {
    using K = typename Bound<T>::Kind;
    auto it = from.kind == K::kUnbounded ? borders_.begin() : lower(point_bound(from, true));
    size_t sum = 0;
    for (; it != borders_.end(); ++it) {
      sum += it->second.left;
      if (sum > size) return Bound<T>{K::kIncluded, it->first.val};
    }
    return Bound<T>{};
  }

 private:
  static T lowest() { return std::numeric_limits<T>::lowest(); }
  static T highest() { return std::numeric_limits<T>::max(); }

  // Signed difference a - b: for integers wrapping in 64 bits, then as a double.
  static double diff(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      return a - b;
    } else {
      return static_cast<double>(
          static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
    }
  }
  // |a - b|, compared as the value type (integers: wrapping, signed).
  static T distance(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      return std::abs(a - b);
    } else {
      const auto d = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
      return d < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(d)) : d;
    }
  }

  // A value bound as a bound over points: from included v is (v, 0), from excluded v is
  // (v, max); to included v is (v, max), to excluded v is (v, 0).
  static Bound<Point> point_bound(const Bound<T>& b, bool is_from) {
    using K = typename Bound<T>::Kind;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    Bound<Point> out;
    out.kind = static_cast<typename Bound<Point>::Kind>(b.kind);
    if (b.kind == K::kUnbounded) return out;
    const bool low = (b.kind == K::kIncluded) == is_from;
    out.value = Point{b.value, low ? 0 : kMax};
    return out;
  }
  // The first border inside the range starting at `from`.
  typename Borders::const_iterator lower(const Bound<Point>& from) const {
    using K = typename Bound<Point>::Kind;
    if (from.kind == K::kUnbounded) return borders_.begin();
    return from.kind == K::kIncluded ? borders_.lower_bound(from.value)
                                     : borders_.upper_bound(from.value);
  }
  // The first border past the range ending at `to`.
  typename Borders::const_iterator upper(const Bound<Point>& to) const {
    using K = typename Bound<Point>::Kind;
    if (to.kind == K::kUnbounded) return borders_.end();
    return to.kind == K::kIncluded ? borders_.upper_bound(to.value)
                                   : borders_.lower_bound(to.value);
  }
  // A neighbour that a border move needs is always there; its absence is an internal fault.
  static std::optional<Point> left_neighbor_guard(std::optional<Point> p) {
    if (!p) fault();
    return p;
  }
  [[noreturn]] static void fault() {
    std::fputs("error: numeric histogram borders are inconsistent\n", stderr);
    std::abort();
  }

  size_t max_bucket_size_;
  double precision_;
  size_t total_count_ = 0;
  Borders borders_;
};

}  // namespace quorva::segment
