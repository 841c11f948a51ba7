#include "vector_engine/segment/index/query_optimization/condition_checker.h"

#include <absl/container/flat_hash_set.h>

#include "base/error/panic.h"

namespace quorva::segment {

void PointPayloadSource::record(const OperationError& e) const {
  if (!error_->has_value())
    *error_ = OperationError::service_error("Payload storage is corrupted: " + e.description());
}

namespace {

// The clause rules over any condition type and per-condition check.
template <typename C, typename Check>
bool check_clauses(const std::optional<std::vector<C>>& should, const std::vector<C>* min_should,
                   uint64_t min_count, const std::optional<std::vector<C>>& must,
                   const std::optional<std::vector<C>>& must_not, Check&& check) {
  if (should) {
    bool any = false;
    for (const C& c : *should) {
      if (check(c)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (min_should != nullptr && min_count > 0) {
    uint64_t held = 0;
    for (const C& c : *min_should) {
      if (check(c) && ++held >= min_count) break;
    }
    if (held < min_count) return false;
  }
  if (must) {
    for (const C& c : *must) {
      if (!check(c)) return false;
    }
  }
  if (must_not) {
    for (const C& c : *must_not) {
      if (check(c)) return false;
    }
  }
  return true;
}

// One value of a field: a values count tests only the count; otherwise an array passes when
// one of its elements matches (one level opened).
bool check_value(const FieldCondition& condition, const json::Value& v) {
  if (condition.values_count) {
    const uint64_t count = v.is_array() ? v.as_array().size() : v.is_null() ? 0 : 1;
    return condition.values_count->check(count);
  }
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      if (condition.check_match(e)) return true;
    }
    return false;
  }
  return condition.check_match(v);
}

bool check_field_on_payload(const FieldCondition& condition, const Payload& payload,
                            const FieldIndexRefs& indexes) {
  const auto values = condition.key.value_get(payload);
  auto it = indexes.find(condition.key);
  const std::vector<FieldIndex>* key_indexes = it == indexes.end() ? nullptr : it->second;
  for (const json::Value* v : values) {
    if (key_indexes != nullptr) {
      std::optional<bool> answer;
      for (const FieldIndex& index : *key_indexes) {
        answer = index.check_condition(condition, *v);
        if (answer) break;
      }
      if (answer) {
        if (*answer) return true;
        continue;
      }
    }
    if (check_value(condition, *v)) return true;
  }
  return false;
}

bool check_is_empty(const JsonPathV2& key, const Payload& payload) {
  for (const json::Value* v : key.value_get(payload)) {
    if (!(v->is_null() || (v->is_array() && v->as_array().empty()))) return false;
  }
  return true;
}

bool check_is_null(const JsonPathV2& key, const Payload& payload) {
  for (const json::Value* v : key.value_get(payload)) {
    if (v->is_null()) return true;
  }
  return false;
}

// The entries below the array key, re-keyed by their rest.
FieldIndexRefs nested_indexes(const FieldIndexRefs& indexes, const JsonPathV2& array_key) {
  FieldIndexRefs out;
  for (const auto& [path, list] : indexes) {
    if (auto rest = path.strip_prefix(array_key)) out.emplace(std::move(*rest), list);
  }
  return out;
}

bool check_nested(const JsonPathV2& array_key, const Filter& filter, const Payload& payload,
                  PointOffsetType point, const FieldIndexRefs& nested) {
  for (const json::Value* v : array_key.value_get(payload)) {
    if (!v->is_object()) continue;
    const Payload& object = v->as_object();
    if (check_payload([&]() -> const Payload& { return object; }, nullptr, filter, point, nested))
      return true;
  }
  return false;
}

}  // namespace

bool check_filter(const std::function<bool(const Condition&)>& check, const Filter& filter) {
  auto one = [&](const Condition& c) {
    return c.kind == Condition::Kind::kFilter ? check_filter(check, *c.filter) : check(c);
  };
  return check_clauses(filter.should, filter.min_should ? &filter.min_should->conditions : nullptr,
                       filter.min_should ? filter.min_should->min_count : 0, filter.must,
                       filter.must_not, one);
}

bool check_payload(const std::function<const Payload&()>& get_payload, const IdTracker* id_tracker,
                   const Filter& filter, PointOffsetType point, const FieldIndexRefs& indexes) {
  return check_filter(
      [&](const Condition& c) {
        switch (c.kind) {
          case Condition::Kind::kField:
            return check_field_on_payload(c.field, get_payload(), indexes);
          case Condition::Kind::kIsEmpty:
            return check_is_empty(c.key, get_payload());
          case Condition::Kind::kIsNull:
            return check_is_null(c.key, get_payload());
          case Condition::Kind::kHasId: {
            if (id_tracker == nullptr) return false;
            const auto external = id_tracker->external_id(point);
            return external && std::find(c.ids.begin(), c.ids.end(), *external) != c.ids.end();
          }
          case Condition::Kind::kNested: {
            const JsonPathV2 array_key = c.key.array_key();
            return check_nested(array_key, *c.filter, get_payload(), point,
                                nested_indexes(indexes, array_key));
          }
          case Condition::Kind::kFilter:
            break;  // handled by check_filter
        }
        return false;
      },
      filter);
}

namespace {

PointChecker payload_field_checker(const FieldCondition& condition,
                                   const std::shared_ptr<const FieldIndexRefs>& indexes,
                                   const PointPayloadSource& payload) {
  return [condition, indexes, payload](PointOffsetType p) {
    return payload.check(
        p, [&](const Payload& pl) { return check_field_on_payload(condition, pl, *indexes); });
  };
}

std::optional<PointChecker> match_checkers(const std::vector<FieldIndex>& list, const Match& m) {
  if (m.kind == Match::Kind::kExcept) {
    // The first index always answers: with its own values, or "holds any value".
    const FieldIndex& first = list.front();
    if (auto c = first.as_payload_field_index().match_checker(m)) return c;
    return PointChecker([&first](PointOffsetType p) { return first.values_count(p) > 0; });
  }
  for (const FieldIndex& index : list) {
    if (auto c = index.as_payload_field_index().match_checker(m)) return c;
  }
  return std::nullopt;
}

std::optional<PointChecker> range_checkers(const std::vector<FieldIndex>& list,
                                           const RangeCondition& range) {
  if (std::holds_alternative<Range<DateTimeWrapper>>(range)) {
    for (const FieldIndex& index : list) {
      if (index.kind() == FieldIndexKind::kDatetimeNumeric)
        return index.as_payload_field_index().range_checker(range);
    }
    return std::nullopt;
  }
  for (const FieldIndex& index : list) {
    if (auto c = index.as_payload_field_index().range_checker(range)) return c;
  }
  return std::nullopt;
}

template <typename Part, typename Build>
std::optional<PointChecker> first_checker(const std::vector<FieldIndex>& list, const Part& part,
                                          Build&& build) {
  for (const FieldIndex& index : list) {
    if (auto c = build(index.as_payload_field_index(), part)) return c;
  }
  return std::nullopt;
}

std::optional<PointChecker> index_checker(const std::vector<FieldIndex>& list,
                                          const FieldCondition& c) {
  if (c.match) return match_checkers(list, *c.match);
  if (c.range) return range_checkers(list, *c.range);
  if (c.geo_radius) {
    return first_checker(list, *c.geo_radius, [](const PayloadFieldIndex& i, const GeoRadius& g) {
      return i.geo_radius_checker(g);
    });
  }
  if (c.geo_bounding_box) {
    return first_checker(list, *c.geo_bounding_box,
                         [](const PayloadFieldIndex& i, const GeoBoundingBox& g) {
                           return i.geo_bounding_box_checker(g);
                         });
  }
  if (c.geo_polygon) {
    return first_checker(list, *c.geo_polygon, [](const PayloadFieldIndex& i, const GeoPolygon& g) {
      return i.geo_polygon_checker(g);
    });
  }
  return std::nullopt;
}

}  // namespace

PointChecker condition_converter(const Condition& condition,
                                 const std::shared_ptr<const FieldIndexRefs>& indexes,
                                 const PointPayloadSource& payload, const IdTracker& id_tracker) {
  auto key_indexes = [&](const JsonPathV2& key) -> const std::vector<FieldIndex>* {
    auto it = indexes->find(key);
    return it == indexes->end() || it->second->empty() ? nullptr : it->second;
  };
  switch (condition.kind) {
    case Condition::Kind::kField: {
      if (const auto* list = key_indexes(condition.field.key)) {
        if (auto c = index_checker(*list, condition.field)) return std::move(*c);
      }
      return payload_field_checker(condition.field, indexes, payload);
    }
    case Condition::Kind::kIsEmpty: {
      auto from_payload = [key = condition.key, payload](PointOffsetType p) {
        return payload.check(p, [&](const Payload& pl) { return check_is_empty(key, pl); });
      };
      if (const auto* list = key_indexes(condition.key)) {
        const FieldIndex& first = list->front();
        return [&first, from_payload](PointOffsetType p) {
          return first.values_is_empty(p) && from_payload(p);
        };
      }
      return from_payload;
    }
    case Condition::Kind::kIsNull:
      return [key = condition.key, payload](PointOffsetType p) {
        return payload.check(p, [&](const Payload& pl) { return check_is_null(key, pl); });
      };
    case Condition::Kind::kHasId: {
      absl::flat_hash_set<PointOffsetType> offsets;
      for (const auto& id : condition.ids) {
        if (auto o = id_tracker.internal_id(id)) offsets.insert(*o);
      }
      return [offsets = std::move(offsets)](PointOffsetType p) { return offsets.contains(p); };
    }
    case Condition::Kind::kNested: {
      auto array_key = condition.key.array_key();
      auto nested = std::make_shared<const FieldIndexRefs>(nested_indexes(*indexes, array_key));
      return [array_key = std::move(array_key), nested, filter = condition.filter,
              payload](PointOffsetType p) {
        return payload.check(
            p, [&](const Payload& pl) { return check_nested(array_key, *filter, pl, p, *nested); });
      };
    }
    case Condition::Kind::kFilter:
      break;
  }
  QUORVA_PANIC("a sub-filter reaches the condition converter");
}

bool check_optimized_filter(const OptimizedFilter& filter, PointOffsetType point) {
  auto one = [point](const OptimizedCondition& c) {
    return c.filter ? check_optimized_filter(*c.filter, point) : c.checker(point);
  };
  return check_clauses(filter.should, filter.min_should ? &filter.min_should->conditions : nullptr,
                       filter.min_should ? filter.min_should->min_count : 0, filter.must,
                       filter.must_not, one);
}

}  // namespace quorva::segment
