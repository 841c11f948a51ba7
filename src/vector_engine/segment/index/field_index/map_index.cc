#include "vector_engine/segment/index/field_index/map_index.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text/utf8.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/query_optimization/estimator.h"

namespace quorva::segment {

namespace {

// Digits with an optional leading sign, the whole text, no overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!negative) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }
  // Negative: parse with the sign so that the minimum value fits.
  std::string with_sign = "-" + std::string(s);
  T v{};
  auto [p, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
  if (ec != std::errc() || p != with_sign.data() + with_sign.size()) return std::nullopt;
  return v;
}

template <typename N>
struct MapTraits;

template <>
struct MapTraits<std::string> {
  static constexpr bool kKeywords = true;
  static std::optional<std::string> parse(std::string_view s) { return std::string(s); }
  static std::string text(const std::string& v) { return v; }
  static std::optional<std::string> get_value(const json::Value& v) { return keyword_value(v); }
  static const std::string* match_value(const Match& m) {
    return std::get_if<std::string>(&m.value);
  }
  static const std::vector<std::string>* own_set(const ValueSet& s) {
    return s.is_keywords() ? &s.keyword_values() : nullptr;
  }
  static Match value_match(const std::string& v) { return Match::keyword(v); }
  static bool in_set(const ValueSet& s, const std::string& v) {
    return s.contains(std::string_view(v));
  }
};

template <>
struct MapTraits<int64_t> {
  static constexpr bool kKeywords = false;
  static std::optional<int64_t> parse(std::string_view s) {
    return parse_decimal<int64_t>(s, true);
  }
  static std::string text(int64_t v) { return fmt::format("{}", v); }
  static std::optional<int64_t> get_value(const json::Value& v) { return integer_value(v); }
  static const int64_t* match_value(const Match& m) { return std::get_if<int64_t>(&m.value); }
  static const std::vector<int64_t>* own_set(const ValueSet& s) {
    return s.is_keywords() ? nullptr : &s.integer_values();
  }
  static Match value_match(int64_t v) { return Match::integer(v); }
  static bool in_set(const ValueSet& s, int64_t v) { return s.contains(v); }
};

template <typename N>
std::string record_key(const N& value, PointOffsetType point) {
  return fmt::format("{}/{}", MapTraits<N>::text(value), point);
}

[[noreturn]] void failed_to_filter() { throw OperationError::service_error("failed to filter"); }
[[noreturn]] void failed_to_estimate() {
  throw OperationError::service_error("failed to estimate cardinality");
}

}  // namespace

// ---- MutableMapIndex.

template <typename N>
bool MutableMapIndex<N>::load_from_db() {
  if (!column_.has_column_family()) return false;
  indexed_points_ = 0;
  DatabaseColumnIterator it(column_.database(), column_.column_name());
  while (auto record = it.next()) {
    const std::string& key = record->first;
    if (!text::is_valid_utf8(key))
      throw OperationError::service_error("Index load error: UTF8 error while DB parsing");
    const size_t slash = key.rfind('/');
    std::optional<N> value;
    std::optional<PointOffsetType> point;
    if (slash != std::string::npos && slash + 1 < key.size()) {
      value = MapTraits<N>::parse(std::string_view(key).substr(0, slash));
      point = parse_decimal<PointOffsetType>(std::string_view(key).substr(slash + 1), false);
    }
    if (!value || !point)
      throw OperationError::service_error("Index db parsing error: wrong data format");
    if (point_to_values_.size() <= *point) point_to_values_.resize(size_t{*point} + 1);
    if (point_to_values_[*point].empty()) ++indexed_points_;
    ++total_values_;
    value_to_points_[*value].insert(*point);
    point_to_values_[*point].push_back(std::move(*value));
  }
  return true;
}

template <typename N>
void MutableMapIndex<N>::add_many(PointOffsetType id, std::vector<N> values) {
  if (values.empty()) return;
  total_values_ += values.size();
  if (point_to_values_.size() <= id) point_to_values_.resize(size_t{id} + 1);
  point_to_values_[id] = {};
  for (N& v : values) {
    value_to_points_[v].insert(id);
    point_to_values_[id].push_back(v);
    column_.put(record_key(v, id), "");
  }
  ++indexed_points_;
}

template <typename N>
void MutableMapIndex<N>::remove_point(PointOffsetType id) {
  if (id >= point_to_values_.size()) return;
  std::vector<N> removed = std::exchange(point_to_values_[id], {});
  if (removed.empty()) return;
  --indexed_points_;
  total_values_ -= removed.size();
  for (const N& v : removed) {
    if (auto it = value_to_points_.find(v); it != value_to_points_.end()) it->second.erase(id);
    column_.remove(record_key(v, id));
  }
}

// ---- ImmutableMapIndex.

template <typename N>
ImmutableMapIndex<N>::ImmutableMapIndex(DbHandle db, const std::string& field_name)
    : column_(std::move(db), field_name + "_map") {}

template <typename N>
bool ImmutableMapIndex<N>::load_from_db() {
  MutableMapIndex<N> mutable_index(column_);
  const bool loaded = mutable_index.load_from_db();
  value_to_points_.clear();
  point_container_.clear();
  for (const auto& [value, points] : mutable_index.value_to_points()) {
    const auto start = static_cast<uint32_t>(point_container_.size());
    point_container_.insert(point_container_.end(), points.begin(), points.end());
    value_to_points_.emplace(value,
                             std::pair(start, static_cast<uint32_t>(point_container_.size())));
  }
  // A value whose points were all removed has no run.
  for (auto it = value_to_points_.begin(); it != value_to_points_.end();) {
    if (it->second.first == it->second.second) {
      value_to_points_.erase(it++);
    } else {
      ++it;
    }
  }
  point_to_values_ = ImmutablePointToValues<N>(std::move(mutable_index.point_to_values()));
  indexed_points_ = mutable_index.indexed_points();
  values_count_ = mutable_index.total_values();
  return loaded;
}

template <typename N>
void ImmutableMapIndex<N>::remove_point(PointOffsetType id) {
  const auto values = point_to_values_.get_values(id);
  if (values && !values->empty()) {
    --indexed_points_;
    values_count_ -= values->size();
    for (const N& v : *values) {
      if (auto it = value_to_points_.find(v); it != value_to_points_.end()) {
        auto& [s, e] = it->second;
        for (uint32_t i = s; i < e; ++i) {
          if (point_container_[i] == id) {
            std::swap(point_container_[i], point_container_[e - 1]);
            --e;
            break;
          }
        }
        if (s == e) value_to_points_.erase(it);
      }
      column_.remove(record_key(v, id));
    }
  }
  point_to_values_.remove_point(id);
}

// ---- MapIndex.

template <typename N>
MapIndex<N>::MapIndex(DbHandle db, const std::string& field_name, bool appendable)
    : v_(appendable ? decltype(v_)(MutableMapIndex<N>(db, field_name))
                    : decltype(v_)(ImmutableMapIndex<N>(db, field_name))) {}

template <typename N>
std::vector<PointOffsetType> MapIndex<N>::get_iterator(const N& value) const {
  if (const auto* m = std::get_if<MutableMapIndex<N>>(&v_)) {
    const auto* points = m->points_of(value);
    if (points == nullptr) return {};
    return {points->begin(), points->end()};
  }
  const auto run = std::get<ImmutableMapIndex<N>>(v_).get_iterator(value);
  return {run.begin(), run.end()};
}

template <typename N>
std::optional<size_t> MapIndex<N>::get_points_with_value_count(const N& value) const {
  if (const auto* m = std::get_if<MutableMapIndex<N>>(&v_)) {
    const auto* points = m->points_of(value);
    if (points == nullptr) return std::nullopt;
    return points->size();
  }
  return std::get<ImmutableMapIndex<N>>(v_).get_points_with_value_count(value);
}

template <typename N>
size_t MapIndex<N>::total_values() const {
  return std::visit([](const auto& i) { return i.total_values(); }, v_);
}

template <typename N>
size_t MapIndex<N>::distinct_values() const {
  return std::visit([](const auto& i) { return i.value_to_points().size(); }, v_);
}

template <typename N>
size_t MapIndex<N>::count_indexed_points() const {
  return std::visit([](const auto& i) { return i.indexed_points(); }, v_);
}

template <typename N>
bool MapIndex<N>::load() {
  return std::visit([](auto& i) { return i.load_from_db(); }, v_);
}

template <typename N>
void MapIndex<N>::clear() {
  column().remove_column_family();
  column().create_column_family_if_not_exists();
}

template <typename N>
const DatabaseColumnWrapper& MapIndex<N>::column() const {
  return std::visit([](const auto& i) -> const DatabaseColumnWrapper& { return i.column(); }, v_);
}

template <typename N>
PointIter MapIndex<N>::filter(const FieldCondition& condition) const {
  using T = MapTraits<N>;
  if (!condition.match) failed_to_filter();
  const Match& m = *condition.match;
  switch (m.kind) {
    case Match::Kind::kValue: {
      const N* v = T::match_value(m);
      if (v == nullptr) failed_to_filter();
      if (const auto* mi = std::get_if<MutableMapIndex<N>>(&v_)) {
        const auto* points = mi->points_of(*v);
        if (points == nullptr) return PointIter();
        return PointIter::of_fn([it = points->begin(),
                                 end = points->end()]() mutable -> std::optional<PointOffsetType> {
          if (it == end) return std::nullopt;
          return *it++;
        });
      }
      return PointIter::of_span(std::get<ImmutableMapIndex<N>>(v_).get_iterator(*v));
    }
    case Match::Kind::kAny: {
      const auto* listed = T::own_set(m.set);
      if (listed == nullptr) {
        if (m.set.empty()) return PointIter();
        failed_to_estimate();
      }
      std::vector<PointOffsetType> out;
      absl::flat_hash_set<PointOffsetType> seen;
      for (const N& v : *listed) {
        for (PointOffsetType p : get_iterator(v)) {
          if (seen.insert(p).second) out.push_back(p);
        }
      }
      return PointIter::of_vector(std::move(out));
    }
    case Match::Kind::kExcept: {
      if (T::own_set(m.set) == nullptr) failed_to_filter();
      std::vector<PointOffsetType> out;
      absl::flat_hash_set<PointOffsetType> seen;
      std::visit(
          [&](const auto& i) {
            for (const auto& [value, _] : i.value_to_points()) {
              if (T::in_set(m.set, value)) continue;
              for (PointOffsetType p : get_iterator(value)) {
                if (seen.insert(p).second) out.push_back(p);
              }
            }
          },
          v_);
      return PointIter::of_vector(std::move(out));
    }
    case Match::Kind::kText:
      break;
  }
  failed_to_filter();
}

template <typename N>
CardinalityEstimation MapIndex<N>::estimate_cardinality(const FieldCondition& condition) const {
  using T = MapTraits<N>;
  if (!condition.match) failed_to_estimate();
  const Match& m = *condition.match;
  switch (m.kind) {
    case Match::Kind::kValue: {
      const N* v = T::match_value(m);
      if (v == nullptr) failed_to_estimate();
      const uint64_t n = get_points_with_value_count(*v).value_or(0);
      return CardinalityEstimation::exact(n).with_primary_clause(PrimaryCondition::of(condition));
    }
    case Match::Kind::kAny: {
      const auto* listed = T::own_set(m.set);
      if (listed == nullptr && !m.set.empty()) failed_to_estimate();
      if (listed == nullptr || listed->empty())
        return CardinalityEstimation::exact(0).with_primary_clause(PrimaryCondition::of(condition));
      std::vector<CardinalityEstimation> each;
      each.reserve(listed->size());
      for (const N& v : *listed)
        each.push_back(CardinalityEstimation::exact(get_points_with_value_count(v).value_or(0)));
      return combine_should_estimations(each, count_indexed_points())
          .with_primary_clause(PrimaryCondition::of(condition));
    }
    case Match::Kind::kExcept:
      if (T::own_set(m.set) == nullptr) failed_to_estimate();
      return except_cardinality(m.set);
    case Match::Kind::kText:
      break;
  }
  failed_to_estimate();
}

template <typename N>
CardinalityEstimation MapIndex<N>::except_cardinality(const ValueSet& excluded) const {
  const auto* listed = MapTraits<N>::own_set(excluded);
  uint64_t sum = 0, largest = 0;
  const uint64_t d = listed != nullptr ? listed->size() : 0;
  if (listed != nullptr) {
    for (const N& v : *listed) {
      const uint64_t c = get_points_with_value_count(v).value_or(0);
      sum += c;
      largest = std::max(largest, c);
    }
  }
  const uint64_t f = distinct_values();
  const uint64_t values = total_values();
  const uint64_t points = count_indexed_points();
  if (d >= f) return CardinalityEstimation::exact(0);
  auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  const uint64_t r = sub(values, sum);
  const uint64_t min = std::max((r + (f - d) - 1) / (f - d), sub(points, sum));
  const uint64_t max = std::min(r, sub(points, largest));
  const double x =
      points == 0 ? 0.0
                  : static_cast<double>(points) *
                        (1.0 - std::exp(-static_cast<double>(r) / static_cast<double>(points)));
  const auto rounded = static_cast<uint64_t>(std::llround(x));
  return {{}, min, std::min(max, std::max(min, rounded)), max};
}

template <typename N>
std::vector<PayloadBlockCondition> MapIndex<N>::payload_blocks(size_t threshold,
                                                               const JsonPathV2& key) const {
  std::vector<PayloadBlockCondition> out;
  std::visit(
      [&](const auto& i) {
        for (const auto& [value, _] : i.value_to_points()) {
          const auto n = get_points_with_value_count(value);
          const bool passes =
              MapTraits<N>::kKeywords ? (n && *n > threshold) : n.value_or(0) >= threshold;
          if (!passes) continue;
          FieldCondition c;
          c.key = key;
          c.match = MapTraits<N>::value_match(value);
          out.push_back({std::move(c), n.value_or(0)});
        }
      },
      v_);
  return out;
}

template <typename N>
void MapIndex<N>::add_many(PointOffsetType id, std::vector<N> values) {
  auto* m = std::get_if<MutableMapIndex<N>>(&v_);
  if (m == nullptr) throw OperationError::service_error("Can't add values to immutable map index");
  m->add_many(id, std::move(values));
}

template <typename N>
void MapIndex<N>::add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
  remove_point(id);
  add_many(id, collect_values<N>(payload, MapTraits<N>::get_value));
}

template <typename N>
void MapIndex<N>::remove_point(PointOffsetType id) {
  std::visit([&](auto& i) { i.remove_point(id); }, v_);
}

template <typename N>
size_t MapIndex<N>::values_count(PointOffsetType id) const {
  if (const auto* m = std::get_if<MutableMapIndex<N>>(&v_)) {
    const auto* values = m->values_of(id);
    return values == nullptr ? 0 : values->size();
  }
  const auto values = std::get<ImmutableMapIndex<N>>(v_).values_of(id);
  return values ? values->size() : 0;
}

template <typename N>
PayloadIndexTelemetry MapIndex<N>::get_telemetry_data() const {
  PayloadIndexTelemetry t;
  t.points_values_count = total_values();
  t.points_count = count_indexed_points();
  return t;
}

template <typename N>
std::optional<PointChecker> MapIndex<N>::match_checker(const Match& m) const {
  using T = MapTraits<N>;
  switch (m.kind) {
    case Match::Kind::kValue: {
      const N* v = T::match_value(m);
      if (v == nullptr) return std::nullopt;
      return PointChecker([this, value = *v](PointOffsetType p) {
        return any_value(p, [&](const N& x) { return x == value; });
      });
    }
    case Match::Kind::kAny:
      if (T::own_set(m.set) == nullptr) return std::nullopt;
      return PointChecker([this, set = m.set](PointOffsetType p) {
        return any_value(p, [&](const N& x) { return T::in_set(set, x); });
      });
    case Match::Kind::kExcept:
      if (T::own_set(m.set) == nullptr) return std::nullopt;
      return PointChecker([this, set = m.set](PointOffsetType p) {
        return any_value(p, [&](const N& x) { return !T::in_set(set, x); });
      });
    case Match::Kind::kText:
      break;
  }
  return std::nullopt;
}

template class MutableMapIndex<std::string>;
template class MutableMapIndex<int64_t>;
template class ImmutableMapIndex<std::string>;
template class ImmutableMapIndex<int64_t>;
template class MapIndex<std::string>;
template class MapIndex<int64_t>;

}  // namespace quorva::segment
