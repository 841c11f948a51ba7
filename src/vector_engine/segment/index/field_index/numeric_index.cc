#include "vector_engine/segment/index/field_index/numeric_index.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/field_index/key_encoding.h"
#include "vector_engine/segment/index/field_index/stat_tools.h"

namespace quorva::segment {

namespace {

constexpr PointOffsetType kMaxOffset = std::numeric_limits<PointOffsetType>::max();
constexpr double kTwo63 = 9223372036854775808.0;

[[noreturn]] void corrupt(const DatabaseColumnWrapper& column, std::string_view what) {
  throw OperationError::service_error(
      fmt::format("Corrupt record in column {}: {}", column.column_name(), what));
}

// Integer bounds keeping exactly the integers that the float bounds keep. A bound past the
// integer range either keeps every integer (dropped) or none (the range is empty).
NumericRange<int64_t> integer_range(const Range<double>& r) {
  NumericRange<int64_t> out;
  auto nan = [](const std::optional<double>& b) { return b && std::isnan(*b); };
  if (nan(r.gt) || nan(r.gte) || nan(r.lt) || nan(r.lte)) {
    out.empty = true;
    return out;
  }
  // Lower bounds: v > b is v > floor(b); v >= b is v >= ceil(b).
  if (r.gt) {
    const double f = std::floor(*r.gt);
    if (f >= kTwo63 - 1) {
      out.empty = true;  // nothing above the largest integer
    } else if (f >= -kTwo63) {
      out.range.gt = static_cast<int64_t>(f);
    }
  }
  if (r.gte) {
    const double c = std::ceil(*r.gte);
    if (c >= kTwo63) {
      out.empty = true;
    } else if (c > -kTwo63) {
      out.range.gte = static_cast<int64_t>(c);
    }
  }
  // Upper bounds: v < b is v < ceil(b); v <= b is v <= floor(b).
  if (r.lt) {
    const double c = std::ceil(*r.lt);
    if (c <= -kTwo63) {
      out.empty = true;
    } else if (c < kTwo63) {
      out.range.lt = static_cast<int64_t>(c);
    }
  }
  if (r.lte) {
    const double f = std::floor(*r.lte);
    if (f < -kTwo63) {
      out.empty = true;
    } else if (f < kTwo63) {
      out.range.lte = static_cast<int64_t>(f);
    }
  }
  return out;
}

NumericRange<double> float_range(const Range<double>& r) {
  NumericRange<double> out{r, false};
  for (const auto& b : {r.gt, r.gte, r.lt, r.lte}) {
    if (b && std::isnan(*b)) out.empty = true;
  }
  return out;
}

template <typename T>
using Key = std::pair<T, PointOffsetType>;

template <typename T>
bool key_less(const Key<T>& a, const Key<T>& b) {
  if (numeric_less(a.first, b.first)) return true;
  if (numeric_less(b.first, a.first)) return false;
  return a.second < b.second;
}

template <typename T>
bool key_less(const NumericIndexKey<T>& a, const Key<T>& b) {
  return key_less<T>(Key<T>{a.value, a.idx}, b);
}

// The key bounds of `filter`: a strict bound wins over the inclusive one. None for an empty range.
template <typename T>
std::optional<std::pair<Bound<Key<T>>, Bound<Key<T>>>> filter_bounds(const NumericRange<T>& r) {
  using B = Bound<Key<T>>;
  if (r.empty) return std::nullopt;
  B start, end;
  if (r.range.gt) {
    start = B{B::Kind::kExcluded, {*r.range.gt, kMaxOffset}};
  } else if (r.range.gte) {
    start = B{B::Kind::kIncluded, {*r.range.gte, 0}};
  } else if constexpr (std::is_floating_point_v<T>) {
    // NaN values sort below every number but fail every bound: start past them.
    start = B{B::Kind::kIncluded, {-std::numeric_limits<double>::infinity(), 0}};
  }
  if (r.range.lt) {
    end = B{B::Kind::kExcluded, {*r.range.lt, 0}};
  } else if (r.range.lte) {
    end = B{B::Kind::kIncluded, {*r.range.lte, kMaxOffset}};
  }
  if (start.kind != B::Kind::kUnbounded && end.kind != B::Kind::kUnbounded) {
    if (key_less<T>(end.value, start.value)) return std::nullopt;
    if (start.kind == B::Kind::kExcluded && end.kind == B::Kind::kExcluded &&
        !key_less<T>(start.value, end.value))
      return std::nullopt;
  }
  return std::pair{start, end};
}

// The histogram's value bounds: an inclusive bound wins over the strict one.
template <typename T>
std::pair<Bound<T>, Bound<T>> estimate_bounds(const Range<T>& r) {
  using B = Bound<T>;
  B lower, upper;
  if (r.gte) {
    lower = B{B::Kind::kIncluded, *r.gte};
  } else if (r.gt) {
    lower = B{B::Kind::kExcluded, *r.gt};
  }
  if (r.lte) {
    upper = B{B::Kind::kIncluded, *r.lte};
  } else if (r.lt) {
    upper = B{B::Kind::kExcluded, *r.lt};
  }
  return {lower, upper};
}

// At most one bound per side: the tighter one where both a strict and an inclusive bound are
// given, so that filters and estimates see the range the payload rule applies.
template <typename T>
NumericRange<T> tightened(NumericRange<T> r) {
  auto& x = r.range;
  if (x.gt && x.gte) {
    if (numeric_less(*x.gt, *x.gte)) {
      x.gt.reset();
    } else {
      x.gte.reset();
    }
  }
  if (x.lt && x.lte) {
    if (numeric_less(*x.lte, *x.lt)) {
      x.lt.reset();
    } else {
      x.lte.reset();
    }
  }
  return r;
}

}  // namespace

template <>
NumericRange<double> numeric_range<double>(const RangeCondition& condition) {
  if (const auto* f = std::get_if<Range<double>>(&condition)) return tightened(float_range(*f));
  return tightened(float_range(map_to_micros_f64(std::get<Range<DateTimeWrapper>>(condition))));
}

template <>
NumericRange<int64_t> numeric_range<int64_t>(const RangeCondition& condition) {
  if (const auto* f = std::get_if<Range<double>>(&condition)) return tightened(integer_range(*f));
  return tightened(
      NumericRange<int64_t>{map_to_micros(std::get<Range<DateTimeWrapper>>(condition)), false});
}

// ---- MutableNumericIndex.

template <typename T>
bool MutableNumericIndex<T>::load() {
  if (!column_.has_column_family()) return false;
  MutableNumericIndex<T> loaded(column_);
  constexpr size_t key_len =
      std::is_floating_point_v<T> ? key_encoding::kF64KeyLen : key_encoding::kI64KeyLen;
  DatabaseColumnIterator it(column_.database(), column_.column_name());
  while (auto record = it.next()) {
    const auto& [key, value] = *record;
    if (value.size() != 4) corrupt(column_, "the point offset is not 4 bytes");
    if (key.size() != key_len) corrupt(column_, "a key of the wrong length");
    if (std::string_view(key).substr(key_len - 4) != value)
      throw OperationError::service_error("incorrect key value");
    const auto decoded = key_encoding::decode_key<T>(key);
    if (!decoded) corrupt(column_, "a key that does not decode");
    const auto [v, p] = *decoded;
    if (loaded.point_to_values_.size() <= p) loaded.point_to_values_.resize(size_t{p} + 1);
    loaded.point_to_values_[p].push_back(v);
    if (loaded.key_map_.emplace(key, p).second) {
      loaded.histogram_.insert(
          HistogramPoint<T>{v, p}, [&](const auto& q) { return loaded.left_neighbor(q); },
          [&](const auto& q) { return loaded.right_neighbor(q); });
    }
  }
  for (const auto& values : loaded.point_to_values_) {
    if (!values.empty()) loaded.points_count_ += 1;
    loaded.max_values_per_point_ = std::max(loaded.max_values_per_point_, values.size());
  }
  *this = std::move(loaded);
  return true;
}

template <typename T>
void MutableNumericIndex<T>::add_many_to_list(PointOffsetType p, std::vector<T> values) {
  if (point_to_values_.size() <= p) point_to_values_.resize(size_t{p} + 1);
  const std::string offset = key_encoding::be32(p);
  for (const T& v : values) {
    std::string key = key_encoding::encode_key<T>(v, p);
    column_.put(key, offset);
    if (key_map_.emplace(std::move(key), p).second) {
      histogram_.insert(
          HistogramPoint<T>{v, p}, [this](const auto& q) { return left_neighbor(q); },
          [this](const auto& q) { return right_neighbor(q); });
    }
  }
  if (!values.empty()) {
    points_count_ += 1;
    max_values_per_point_ = std::max(max_values_per_point_, values.size());
  }
  point_to_values_[p] = std::move(values);
}

template <typename T>
void MutableNumericIndex<T>::remove_point(PointOffsetType p) {
  if (p >= point_to_values_.size()) return;
  std::vector<T> values = std::exchange(point_to_values_[p], {});
  for (const T& v : values) {
    const std::string key = key_encoding::encode_key<T>(v, p);
    column_.remove(key);
    if (key_map_.erase(key) > 0) {
      histogram_.remove(
          HistogramPoint<T>{v, p}, [this](const auto& q) { return left_neighbor(q); },
          [this](const auto& q) { return right_neighbor(q); });
    }
  }
  if (!values.empty()) points_count_ -= 1;
}

template <typename T>
std::optional<HistogramPoint<T>> MutableNumericIndex<T>::left_neighbor(
    const HistogramPoint<T>& p) const {
  const std::string key = key_encoding::encode_key<T>(p.val, static_cast<PointOffsetType>(p.idx));
  auto it = key_map_.lower_bound(key);
  if (it == key_map_.begin()) return std::nullopt;
  --it;
  const auto d = *key_encoding::decode_key<T>(it->first);
  return HistogramPoint<T>{d.first, d.second};
}

template <typename T>
std::optional<HistogramPoint<T>> MutableNumericIndex<T>::right_neighbor(
    const HistogramPoint<T>& p) const {
  const std::string key = key_encoding::encode_key<T>(p.val, static_cast<PointOffsetType>(p.idx));
  auto it = key_map_.upper_bound(key);
  if (it == key_map_.end()) return std::nullopt;
  const auto d = *key_encoding::decode_key<T>(it->first);
  return HistogramPoint<T>{d.first, d.second};
}

// ---- ImmutableNumericIndex.

template <typename T>
bool ImmutableNumericIndex<T>::load() {
  MutableNumericIndex<T> m(column_);
  const bool loaded = m.load();
  std::vector<NumericIndexKey<T>> keys;
  keys.reserve(m.key_map().size());
  for (const auto& [key, p] : m.key_map()) {
    keys.push_back({key_encoding::decode_key<T>(key)->first, p, false});
  }
  keys_ = std::move(keys);
  deleted_count_ = 0;
  histogram_ = m.histogram();
  points_count_ = m.points_count();
  max_values_per_point_ = loaded ? m.max_values_per_point() : 1;
  point_to_values_ = ImmutablePointToValues<T>(std::move(m.point_to_values()));
  return loaded;
}

template <typename T>
size_t ImmutableNumericIndex<T>::find_start_index(const KeyBound& bound) const {
  using K = typename KeyBound::Kind;
  if (bound.kind == K::kUnbounded) return 0;
  auto it = std::lower_bound(
      keys_.begin(), keys_.end(), bound.value,
      [](const NumericIndexKey<T>& a, const Key<T>& b) { return key_less<T>(a, b); });
  const bool found = it != keys_.end() && !key_less<T>(bound.value, Key<T>{it->value, it->idx});
  const auto pos = static_cast<size_t>(it - keys_.begin());
  return found && bound.kind == K::kExcluded ? pos + 1 : pos;
}

template <typename T>
size_t ImmutableNumericIndex<T>::find_end_index(const KeyBound& bound) const {
  using K = typename KeyBound::Kind;
  if (keys_.empty()) return 0;
  if (bound.kind == K::kUnbounded) return keys_.size();
  auto it = std::lower_bound(
      keys_.begin(), keys_.end(), bound.value,
      [](const NumericIndexKey<T>& a, const Key<T>& b) { return key_less<T>(a, b); });
  const bool found = it != keys_.end() && !key_less<T>(bound.value, Key<T>{it->value, it->idx});
  const auto pos = static_cast<size_t>(it - keys_.begin());
  return found && bound.kind == K::kIncluded ? pos + 1 : pos;
}

template <typename T>
std::optional<HistogramPoint<T>> ImmutableNumericIndex<T>::left_neighbor(
    const HistogramPoint<T>& p) const {
  size_t i = find_end_index(
      KeyBound{KeyBound::Kind::kExcluded, {p.val, static_cast<PointOffsetType>(p.idx)}});
  while (i > 0) {
    --i;
    if (!keys_[i].deleted) return HistogramPoint<T>{keys_[i].value, keys_[i].idx};
  }
  return std::nullopt;
}

template <typename T>
std::optional<HistogramPoint<T>> ImmutableNumericIndex<T>::right_neighbor(
    const HistogramPoint<T>& p) const {
  for (size_t i = find_start_index(
           KeyBound{KeyBound::Kind::kExcluded, {p.val, static_cast<PointOffsetType>(p.idx)}});
       i < keys_.size(); ++i) {
    if (!keys_[i].deleted) return HistogramPoint<T>{keys_[i].value, keys_[i].idx};
  }
  return std::nullopt;
}

template <typename T>
void ImmutableNumericIndex<T>::remove_point(PointOffsetType p) {
  if (point_to_values_.get_values_count(p) == 0) return;
  const std::vector<T> values = point_to_values_.remove_point(p);
  points_count_ -= 1;
  for (const T& v : values) {
    const Key<T> k{v, p};
    auto it = std::lower_bound(
        keys_.begin(), keys_.end(), k,
        [](const NumericIndexKey<T>& a, const Key<T>& b) { return key_less<T>(a, b); });
    if (it != keys_.end() && !key_less<T>(k, Key<T>{it->value, it->idx}) && !it->deleted) {
      it->deleted = true;
      deleted_count_ += 1;
      histogram_.remove(
          HistogramPoint<T>{v, p}, [this](const auto& q) { return left_neighbor(q); },
          [this](const auto& q) { return right_neighbor(q); });
    }
    column_.remove(key_encoding::encode_key<T>(v, p));
  }
}

// ---- NumericIndex.

template <typename T>
NumericIndex<T>::NumericIndex(DbHandle db, const std::string& field_name, bool appendable,
                              NumericKind kind)
    : kind_(kind),
      v_(appendable ? decltype(v_)(std::in_place_index<0>, std::move(db), field_name)
                    : decltype(v_)(std::in_place_index<1>, std::move(db), field_name)) {}

template <typename T>
std::optional<T> NumericIndex<T>::get_value(const json::Value& v) const {
  if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::nullopt;
    return v.as_number().as_double();
  } else {
    if (kind_ == NumericKind::kDatetime) {
      if (!v.is_string()) return std::nullopt;
      const auto dt = DateTimeWrapper::from_str(v.as_string());
      if (!dt) return std::nullopt;
      return dt->timestamp_micros();
    }
    return integer_value(v);
  }
}

template <typename T>
void NumericIndex<T>::add_many(PointOffsetType id, std::vector<T> values) {
  auto* m = std::get_if<MutableNumericIndex<T>>(&v_);
  if (m == nullptr)
    throw OperationError::service_error("Can't add values to immutable numeric index");
  m->add_many_to_list(id, std::move(values));
}

template <typename T>
void NumericIndex<T>::add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
  remove_point(id);
  add_many(id, collect_values<T>(payload, [this](const json::Value& v) { return get_value(v); }));
}

template <typename T>
void NumericIndex<T>::remove_point(PointOffsetType id) {
  std::visit([&](auto& i) { i.remove_point(id); }, v_);
}

template <typename T>
size_t NumericIndex<T>::values_count(PointOffsetType id) const {
  if (const auto* m = std::get_if<MutableNumericIndex<T>>(&v_)) {
    return id < m->point_to_values().size() ? m->point_to_values()[id].size() : 0;
  }
  return std::get<ImmutableNumericIndex<T>>(v_).point_to_values().get_values_count(id);
}

template <typename T>
template <typename F>
bool NumericIndex<T>::any_value(PointOffsetType id, F&& f) const {
  if (const auto* m = std::get_if<MutableNumericIndex<T>>(&v_)) {
    if (id >= m->point_to_values().size()) return false;
    for (const T& v : m->point_to_values()[id]) {
      if (f(v)) return true;
    }
    return false;
  }
  const auto values = std::get<ImmutableNumericIndex<T>>(v_).point_to_values().get_values(id);
  if (!values) return false;
  for (const T& v : *values) {
    if (f(v)) return true;
  }
  return false;
}

template <typename T>
const Histogram<T>& NumericIndex<T>::histogram() const {
  return std::visit([](const auto& i) -> const Histogram<T>& { return i.histogram(); }, v_);
}

template <typename T>
size_t NumericIndex<T>::max_values_per_point() const {
  return std::visit([](const auto& i) { return i.max_values_per_point(); }, v_);
}

template <typename T>
size_t NumericIndex<T>::total_values() const {
  return std::visit([](const auto& i) { return i.total_values(); }, v_);
}

template <typename T>
size_t NumericIndex<T>::count_indexed_points() const {
  return std::visit([](const auto& i) { return i.points_count(); }, v_);
}

template <typename T>
bool NumericIndex<T>::load() {
  return std::visit([](auto& i) { return i.load(); }, v_);
}

template <typename T>
void NumericIndex<T>::clear() {
  column().remove_column_family();
  column().create_column_family_if_not_exists();
}

template <typename T>
const DatabaseColumnWrapper& NumericIndex<T>::column() const {
  return std::visit([](const auto& i) -> const DatabaseColumnWrapper& { return i.column(); }, v_);
}

template <typename T>
CardinalityEstimation NumericIndex<T>::range_cardinality(const NumericRange<T>& r) const {
  const size_t m = max_values_per_point();
  if (m == 0 || r.empty) return CardinalityEstimation::exact(0);
  const auto [lower, upper] = estimate_bounds(r.range);
  const auto [hmin, hexp, hmax] = histogram().estimate(lower, upper);
  const uint64_t points = count_indexed_points();
  const uint64_t values = total_values();
  const uint64_t extra = values > points ? values - points : 0;
  const uint64_t min = std::max<uint64_t>(
      hmin / m, std::max<uint64_t>(std::min<uint64_t>(1, hmin), hmin > extra ? hmin - extra : 0));
  const uint64_t max = std::min<uint64_t>(points, hmax);
  const double e = estimate_multi_value_selection_cardinality(points, values, hexp);
  const auto rounded = static_cast<uint64_t>(std::max(0.0, std::round(e)));
  return {{}, min, std::min(max, std::max(rounded, min)), max};
}

template <typename T>
PointIter NumericIndex<T>::filter(const FieldCondition& condition) const {
  if (!condition.range) throw OperationError::service_error("failed to get range condition");
  const auto bounds = filter_bounds(numeric_range<T>(*condition.range));
  if (!bounds) return PointIter::of_vector({});
  const auto& [start, end] = *bounds;
  using BK = typename Bound<Key<T>>::Kind;
  if (const auto* m = std::get_if<MutableNumericIndex<T>>(&v_)) {
    const auto& map = m->key_map();
    auto first =
        start.kind == BK::kUnbounded ? map.begin()
        : start.kind == BK::kIncluded
            ? map.lower_bound(key_encoding::encode_key<T>(start.value.first, start.value.second))
            : map.upper_bound(key_encoding::encode_key<T>(start.value.first, start.value.second));
    auto last =
        end.kind == BK::kUnbounded ? map.end()
        : end.kind == BK::kIncluded
            ? map.upper_bound(key_encoding::encode_key<T>(end.value.first, end.value.second))
            : map.lower_bound(key_encoding::encode_key<T>(end.value.first, end.value.second));
    return PointIter::of_fn([it = first, last]() mutable -> std::optional<PointOffsetType> {
      if (it == last) return std::nullopt;
      return (it++)->second;
    });
  }
  const auto& im = std::get<ImmutableNumericIndex<T>>(v_);
  const size_t from = im.find_start_index(start);
  const size_t to = im.find_end_index(end);
  const auto* keys = &im.keys();
  return PointIter::of_fn([keys, i = from, to]() mutable -> std::optional<PointOffsetType> {
    while (i < to) {
      const auto& k = (*keys)[i++];
      if (!k.deleted) return k.idx;
    }
    return std::nullopt;
  });
}

template <typename T>
CardinalityEstimation NumericIndex<T>::estimate_cardinality(const FieldCondition& condition) const {
  if (!condition.range) throw OperationError::service_error("failed to estimate cardinality");
  return range_cardinality(numeric_range<T>(*condition.range))
      .with_primary_clause(PrimaryCondition::of(condition));
}

template <typename T>
std::vector<PayloadBlockCondition> NumericIndex<T>::payload_blocks(size_t threshold,
                                                                   const JsonPathV2& key) const {
  std::vector<PayloadBlockCondition> out;
  const size_t points = count_indexed_points();
  const double per_point =
      points == 0 ? 0.0 : static_cast<double>(total_values()) / static_cast<double>(points);
  const auto effective = static_cast<size_t>(per_point * static_cast<double>(threshold));
  const size_t size = effective / 2;
  using B = Bound<T>;
  B lower;
  std::optional<B> previous;
  for (;;) {
    const B upper = histogram().get_range_by_size(lower, size);
    if (previous) {
      Range<double> r;
      if (previous->kind != B::Kind::kUnbounded) r.gt = static_cast<double>(previous->value);
      if (upper.kind != B::Kind::kUnbounded) r.lte = static_cast<double>(upper.value);
      FieldCondition c;
      c.key = key;
      c.range = r;
      const uint64_t count = range_cardinality(numeric_range<T>(*c.range)).expected;
      out.push_back({std::move(c), count});
    } else if (upper.kind == B::Kind::kUnbounded) {
      FieldCondition c;
      c.key = key;
      c.range = Range<double>{};
      out.push_back({std::move(c), points});
    }
    if (upper.kind == B::Kind::kUnbounded) break;
    previous = lower;
    lower = B{B::Kind::kExcluded, upper.value};
  }
  return out;
}

template <typename T>
PayloadIndexTelemetry NumericIndex<T>::get_telemetry_data() const {
  PayloadIndexTelemetry t;
  t.points_values_count = histogram().total_count();
  t.points_count = count_indexed_points();
  t.histogram_bucket_size = histogram().current_bucket_size();
  return t;
}

template <typename T>
std::optional<PointChecker> NumericIndex<T>::range_checker(const RangeCondition& range) const {
  const bool is_datetime_range = std::holds_alternative<Range<DateTimeWrapper>>(range);
  if (is_datetime_range != (kind_ == NumericKind::kDatetime)) return std::nullopt;
  const NumericRange<T> r = numeric_range<T>(range);
  if (r.empty) return PointChecker([](PointOffsetType) { return false; });
  return PointChecker([this, r = r.range](PointOffsetType p) {
    return any_value(p, [&](const T& v) { return r.check(v); });
  });
}

template class MutableNumericIndex<double>;
template class MutableNumericIndex<int64_t>;
template class ImmutableNumericIndex<double>;
template class ImmutableNumericIndex<int64_t>;
template class NumericIndex<double>;
template class NumericIndex<int64_t>;

}  // namespace quorva::segment
