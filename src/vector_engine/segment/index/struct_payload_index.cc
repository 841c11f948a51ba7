#include "vector_engine/segment/index/struct_payload_index.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/log/log.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/common/rocksdb_backup.h"
#include "vector_engine/segment/index/field_index/index_selector.h"
#include "vector_engine/segment/index/query_optimization/optimizer.h"
#include "vector_engine/segment/types/filter.h"
#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {

namespace fs = std::filesystem;
namespace jf = json_fields;

namespace {
constexpr std::string_view kTarget = "segment::index::struct_payload_index";
}  // namespace

std::string PayloadConfig::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("indexed_fields").begin_object();
  for (const auto& [path, schema] : indexed_fields) {
    w.key(path.to_string());
    write_json(w, schema);
  }
  w.end_object().end_object();
  return out;
}

PayloadConfig PayloadConfig::from_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  const json::Value* map = nullptr;
  if (v.is_array()) {
    if (v.as_array().empty())
      json::fail_data(json::invalid_length(0, "struct PayloadConfig with 1 element"));
    if (v.as_array().size() > 1)
      json::fail_data(
          json::invalid_length(v.as_array().size(), "struct PayloadConfig with 1 element"));
    map = &v.as_array()[0];
  } else {
    map = &jf::required(jf::object(v, "struct PayloadConfig"), "indexed_fields");
  }
  PayloadConfig c;
  for (const auto& m : jf::object(*map, "a map")) {
    auto path = JsonPathV2::parse(m.key);
    if (!path) json::fail_data("Invalid json path");
    PayloadFieldSchema schema = read_payload_field_schema(m.value);
    bool replaced = false;
    for (auto& [p, s] : c.indexed_fields) {
      if (p == *path) {
        s = schema;
        replaced = true;
      }
    }
    if (!replaced) c.indexed_fields.emplace_back(std::move(*path), std::move(schema));
  }
  return c;
}

const PayloadFieldSchema* PayloadConfig::find(const JsonPathV2& path) const {
  for (const auto& [p, s] : indexed_fields) {
    if (p == path) return &s;
  }
  return nullptr;
}

namespace {

// Reads the index configuration into `config` when its file exists; whether it did.
bool read_config_if_present(const fs::path& config_path, PayloadConfig& config) {
  std::error_code ec;
  if (!fs::exists(config_path, ec)) return false;
  const std::string text = brenix_common::read_file(config_path);
  try {
    config = PayloadConfig::from_json(text);
  } catch (const errors::Error& e) {
    throw brenix_common::json_error(e);
  }
  return true;
}

}  // namespace

std::unique_ptr<StructPayloadIndex> StructPayloadIndex::open(PayloadStorageCell payload,
                                                             IdTrackerCell id_tracker,
                                                             const fs::path& path,
                                                             bool is_appendable) {
  std::unique_ptr<StructPayloadIndex> index(new StructPayloadIndex());
  index->payload_ = std::move(payload);
  index->id_tracker_ = std::move(id_tracker);
  index->path_ = path;
  index->appendable_ = is_appendable;
  convert_errors([&] {
    fs::create_directories(path);
    const fs::path config_path = path / "config.json";
    const bool exists = read_config_if_present(config_path, index->config_);
    try {
      index->db_ = open_db_with_existing_cf(path);
    } catch (const RocksDbError& e) {
      throw OperationError::service_error("RocksDB open error: " + e.message());
    }
    if (!exists) brenix_common::atomic_save_json(config_path, index->config_.to_json());
  });
  index->load_all_fields();
  return index;
}

std::unique_ptr<StructPayloadIndex> StructPayloadIndex::open_read_only(PayloadStorageCell payload,
                                                                       IdTrackerCell id_tracker,
                                                                       const fs::path& path) {
  std::unique_ptr<StructPayloadIndex> index(new StructPayloadIndex());
  index->payload_ = std::move(payload);
  index->id_tracker_ = std::move(id_tracker);
  index->path_ = path;
  index->read_only_ = true;
  convert_errors([&] {
    fs::create_directories(path);
    read_config_if_present(path / "config.json", index->config_);
    try {
      index->db_ = open_db_read_only_with_existing_cf(path);
    } catch (const RocksDbError& e) {
      throw OperationError::service_error("RocksDB open error: " + e.message());
    }
  });
  index->load_all_fields();
  return index;
}

void StructPayloadIndex::load_all_fields() {
  convert_errors([&] {
    for (const auto& [field, schema] : config_.indexed_fields) {
      std::vector<FieldIndex> indexes = index_selector(field, schema, db_, appendable_);
      bool all_loaded = true;
      for (FieldIndex& index : indexes) {
        if (!index.load()) all_loaded = false;
      }
      if (!all_loaded) {
        log::debug(kTarget, "Index for `{}` was not loaded. Building...", field.to_string());
        indexes = build_field_indexes(field, schema);
      }
      field_indexes_.insert_or_assign(field, std::move(indexes));
    }
  });
}

void StructPayloadIndex::assign(PointOffsetType point, const Payload& payload,
                                const JsonPathV2* key) {
  {
    auto storage = payload_->borrow_mut();
    if (key != nullptr) {
      storage->assign_by_key(point, payload, *key);
    } else {
      storage->assign(point, payload);
    }
  }
  if (field_indexes_.empty()) return;
  const Payload updated = this->payload(point);
  convert_errors([&] {
    for (auto& [field, indexes] : field_indexes_) {
      if (!field.is_affected_by_value_set(payload, key)) continue;
      const auto values = field.value_get(updated);
      for (FieldIndex& index : indexes) {
        if (values.empty()) {
          index.remove_point(point);
        } else {
          index.add_point(point, values);
        }
      }
    }
  });
}

std::optional<Payload> StructPayloadIndex::drop(PointOffsetType point) {
  convert_errors([&] {
    for (auto& [field, indexes] : field_indexes_) {
      for (FieldIndex& index : indexes) index.remove_point(point);
    }
  });
  return payload_->borrow_mut()->drop(point);
}

Payload StructPayloadIndex::payload(PointOffsetType point) const {
  return payload_->borrow()->payload(point);
}

std::vector<FieldIndex> StructPayloadIndex::build_field_indexes(
    const JsonPathV2& field, const PayloadFieldSchema& schema) const {
  return convert_errors([&] {
    auto storage = payload_->borrow();
    std::vector<FieldIndex> indexes = index_selector(field, schema, db_, true);
    for (const FieldIndex& index : indexes) index.recreate();
    storage->iter([&](PointOffsetType point, const Payload& payload) {
      const auto values = field.value_get(payload);
      for (FieldIndex& index : indexes) index.add_point(point, values);
      return true;
    });
    return indexes;
  });
}

void StructPayloadIndex::set_indexed(const JsonPathV2& field, const PayloadFieldSchema& schema) {
  const PayloadFieldSchema* existing = config_.find(field);
  if (existing != nullptr && *existing == schema) return;
  std::vector<FieldIndex> indexes;
  try {
    indexes = build_field_indexes(field, schema);
  } catch (...) {
    // The build has dropped and partly refilled the column families it shares with the field's
    // earlier indexes: build those again so that what is stored still matches the recorded
    // schema (a failure there leaves the first error to report).
    if (existing != nullptr) {
      try {
        field_indexes_.insert_or_assign(field, build_field_indexes(field, *existing));
      } catch (...) {
      }
    }
    throw;
  }
  field_indexes_.insert_or_assign(field, std::move(indexes));
  bool replaced = false;
  for (auto& [p, s] : config_.indexed_fields) {
    if (p == field) {
      s = schema;
      replaced = true;
    }
  }
  if (!replaced) config_.indexed_fields.emplace_back(field, schema);
  if (!read_only_) {
    convert_errors(
        [&] { brenix_common::atomic_save_json(path_ / "config.json", config_.to_json()); });
  }
}

std::optional<PayloadSchemaType> StructPayloadIndex::infer_payload_type(
    const JsonPathV2& field) const {
  std::optional<PayloadSchemaType> result;
  payload_->borrow()->iter([&](PointOffsetType, const Payload& payload) {
    const auto values = field.value_get(payload);
    if (values.size() == 1) {
      result = infer_value_type(*values[0]);
    } else if (values.size() > 1) {
      result = infer_collection_value_type(values);
    }
    return false;  // only the first point is looked at
  });
  return result;
}

const std::vector<FieldIndex>* StructPayloadIndex::field_indexes(const JsonPathV2& field) const {
  auto it = field_indexes_.find(field);
  return it == field_indexes_.end() ? nullptr : &it->second;
}

size_t StructPayloadIndex::indexed_points(const JsonPathV2& field) const {
  const auto* indexes = field_indexes(field);
  if (indexes == nullptr || indexes->empty()) return 0;
  size_t n = std::numeric_limits<size_t>::max();
  for (const FieldIndex& index : *indexes)
    n = std::min(n, index.as_payload_field_index().count_indexed_points());
  return n;
}

std::vector<PayloadBlockCondition> StructPayloadIndex::payload_blocks(const JsonPathV2& field,
                                                                      size_t threshold) const {
  std::vector<PayloadBlockCondition> out;
  if (const auto* indexes = field_indexes(field)) {
    for (const FieldIndex& index : *indexes) {
      auto blocks = index.as_payload_field_index().payload_blocks(threshold, field);
      std::move(blocks.begin(), blocks.end(), std::back_inserter(out));
    }
  }
  return out;
}

CardinalityEstimation StructPayloadIndex::estimate_cardinality(const Filter& filter) const {
  const uint64_t available = (*id_tracker_->borrow())->available_point_count();
  return estimate_filter([&](const Condition& c) { return condition_cardinality(c, nullptr); },
                         filter, available);
}

CardinalityEstimation StructPayloadIndex::estimate_nested_cardinality(
    const Filter& filter, const JsonPathV2& nested_path) const {
  const uint64_t available = (*id_tracker_->borrow())->available_point_count();
  return estimate_filter([&](const Condition& c) { return condition_cardinality(c, &nested_path); },
                         filter, available);
}

CardinalityEstimation StructPayloadIndex::condition_cardinality(
    const Condition& condition, const JsonPathV2* nested_path) const {
  const uint64_t available = (*id_tracker_->borrow())->available_point_count();
  auto full_path = [&](const JsonPathV2& key) {
    return nested_path != nullptr ? nested_path->extend(key) : key;
  };
  switch (condition.kind) {
    case Condition::Kind::kField:
      if (auto e = estimate_field_condition(condition.field, nested_path)) return std::move(*e);
      return CardinalityEstimation::unknown(available);
    case Condition::Kind::kIsEmpty:
    case Condition::Kind::kIsNull: {
      PrimaryCondition primary;
      primary.kind = condition.kind == Condition::Kind::kIsEmpty ? PrimaryCondition::Kind::kIsEmpty
                                                                 : PrimaryCondition::Kind::kIsNull;
      primary.key = full_path(condition.key);
      CardinalityEstimation e = CardinalityEstimation::unknown(available);
      if (const auto* indexes = field_indexes(primary.key); indexes && !indexes->empty()) {
        size_t indexed = 0;
        for (const FieldIndex& index : *indexes)
          indexed = std::max(indexed, index.as_payload_field_index().count_indexed_points());
        const uint64_t rest = available > indexed ? available - indexed : 0;
        e = {{}, 0, rest, rest};
      }
      e.primary_conditions.push_back(std::move(primary));
      return e;
    }
    case Condition::Kind::kHasId: {
      std::vector<PointOffsetType> offsets;
      {
        auto tracker = id_tracker_->borrow();
        for (const auto& id : condition.ids) {
          if (auto o = (*tracker)->internal_id(id)) offsets.push_back(*o);
        }
      }
      std::sort(offsets.begin(), offsets.end());
      offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
      PrimaryCondition primary;
      primary.kind = PrimaryCondition::Kind::kIds;
      const uint64_t n = offsets.size();
      primary.ids = std::make_shared<const std::vector<PointOffsetType>>(std::move(offsets));
      return CardinalityEstimation::exact(n).with_primary_clause(std::move(primary));
    }
    case Condition::Kind::kNested:
      return estimate_nested_cardinality(*condition.filter, full_path(condition.key.array_key()));
    case Condition::Kind::kFilter:
      break;
  }
  QUORVA_PANIC("Unexpected branching");
}

std::optional<CardinalityEstimation> StructPayloadIndex::estimate_field_condition(
    const FieldCondition& condition, const JsonPathV2* nested_path) const {
  const JsonPathV2 key =
      nested_path != nullptr ? nested_path->extend(condition.key) : condition.key;
  const auto* indexes = field_indexes(key);
  if (indexes == nullptr || indexes->empty()) return std::nullopt;
  FieldCondition rekeyed = condition;
  rekeyed.key = key;
  for (const FieldIndex& index : *indexes) {
    try {
      return index.as_payload_field_index().estimate_cardinality(rekeyed);
    } catch (const OperationError&) {
      // This index cannot estimate the condition: ask the next one.
    }
  }
  return std::nullopt;
}

std::optional<PointIter> StructPayloadIndex::query_field(const PrimaryCondition& condition) const {
  return query_field(condition, nullptr);
}

std::optional<PointIter> StructPayloadIndex::query_field(const PrimaryCondition& condition,
                                                         FieldIndexKind* answered_by) const {
  if (condition.kind != PrimaryCondition::Kind::kCondition) return std::nullopt;
  const auto* indexes = field_indexes(condition.condition->key);
  if (indexes == nullptr) return std::nullopt;
  for (const FieldIndex& index : *indexes) {
    try {
      auto points = index.as_payload_field_index().filter(*condition.condition);
      if (answered_by != nullptr) *answered_by = index.kind();
      return points;
    } catch (const OperationError&) {
      // This index cannot filter the condition: ask the next one.
    }
  }
  return std::nullopt;
}

std::shared_ptr<const FieldIndexRefs> StructPayloadIndex::index_refs() const {
  auto refs = std::make_shared<FieldIndexRefs>();
  for (const auto& [field, indexes] : field_indexes_) refs->emplace(field, &indexes);
  return refs;
}

std::unique_ptr<StructFilterContext> StructPayloadIndex::struct_filtered_context(
    const Filter& filter) const {
  auto tracker = id_tracker_->borrow();
  auto refs = index_refs();
  PointPayloadSource source(payload_);
  auto [optimized, estimate] = optimize_filter(
      filter, refs, source, **tracker,
      [&](const Condition& c) { return condition_cardinality(c, nullptr); },
      (*tracker)->available_point_count());
  return std::make_unique<StructFilterContext>(std::move(optimized), std::move(source),
                                               std::move(refs));
}

namespace {

// Whether the filter is only a should of value and any matches (or a must of one).
bool only_matches(const Filter& filter) {
  if (filter.min_should || filter.must_not || filter.must.has_value() == filter.should.has_value())
    return false;
  const auto& list = filter.must ? *filter.must : *filter.should;
  if (list.empty() || (filter.must && list.size() != 1)) return false;
  return std::all_of(list.begin(), list.end(), [](const Condition& c) {
    return c.kind == Condition::Kind::kField && c.field.match &&
           (c.field.match->kind == Match::Kind::kValue || c.field.match->kind == Match::Kind::kAny);
  });
}

}  // namespace

std::optional<std::vector<PointOffsetType>> StructPayloadIndex::query_map_matches(
    const Filter& filter, const CardinalityEstimation& estimate, size_t total_points) const {
  if (!only_matches(filter)) return std::nullopt;
  const size_t conditions = filter.must ? filter.must->size() : filter.should->size();
  if (estimate.primary_conditions.size() != conditions) return std::nullopt;
  std::vector<PointIter> candidates;
  for (const PrimaryCondition& primary : estimate.primary_conditions) {
    FieldIndexKind kind{};
    auto points = query_field(primary, &kind);
    if (!points || (kind != FieldIndexKind::kKeywordMap && kind != FieldIndexKind::kIntegerMap))
      return std::nullopt;
    candidates.push_back(std::move(*points));
  }
  if (candidates.size() == 1) return candidates[0].collect();
  std::vector<PointOffsetType> out;
  VisitedListHandle visited = visited_pool_.get(total_points);
  for (PointIter& points : candidates) {
    points.for_each([&](PointOffsetType p) {
      if (!visited.check_and_mark(p)) out.push_back(p);
    });
  }
  return out;
}

std::vector<PointOffsetType> StructPayloadIndex::query_points(const Filter& filter) const {
  auto tracker = id_tracker_->borrow();
  const CardinalityEstimation estimate = estimate_cardinality(filter);
  // Value and any matches that map indexes answer: the indexes list exactly the points that hold
  // the values, each once per condition, so checking them again would only repeat their answers.
  if (auto points = query_map_matches(filter, estimate, (*tracker)->total_point_count()))
    return std::move(*points);
  const auto context = struct_filtered_context(filter);
  std::vector<PointOffsetType> out;
  if (estimate.primary_conditions.empty()) {
    for (PointOffsetType p : (*tracker)->iter_ids()) {
      if (context->check(p)) out.push_back(p);
    }
  } else {
    VisitedListHandle visited = visited_pool_.get((*tracker)->total_point_count());
    auto offer = [&](PointOffsetType p) {
      if (!visited.check_and_mark(p) && context->check(p)) out.push_back(p);
    };
    std::optional<std::vector<PointOffsetType>> live;
    auto all_live = [&]() -> const std::vector<PointOffsetType>& {
      if (!live) live = (*tracker)->iter_ids();
      return *live;
    };
    for (const PrimaryCondition& primary : estimate.primary_conditions) {
      switch (primary.kind) {
        case PrimaryCondition::Kind::kCondition:
          if (auto points = query_field(primary)) {
            points->for_each(offer);
          } else {
            for (PointOffsetType p : all_live()) offer(p);
          }
          break;
        case PrimaryCondition::Kind::kIsEmpty:
        case PrimaryCondition::Kind::kIsNull:
          for (PointOffsetType p : all_live()) offer(p);
          break;
        case PrimaryCondition::Kind::kIds:
          for (PointOffsetType p : *primary.ids) offer(p);
          break;
      }
    }
  }
  if (const auto& error = context->error()) throw *error;
  return out;
}

Flusher StructPayloadIndex::flusher() const {
  std::vector<Flusher> flushers;
  for (const auto& [field, indexes] : field_indexes_) {
    for (const FieldIndex& index : indexes)
      flushers.push_back(index.as_payload_field_index().flusher());
  }
  flushers.push_back(payload_->borrow()->flusher());
  return [flushers = std::move(flushers)] {
    for (const Flusher& f : flushers) f();
  };
}

std::vector<PayloadIndexTelemetry> StructPayloadIndex::get_telemetry_data() const {
  std::vector<PayloadIndexTelemetry> out;
  for (const auto& [field, indexes] : field_indexes_) {
    for (const FieldIndex& index : indexes) {
      PayloadIndexTelemetry t = index.get_telemetry_data();
      t.field_name = field.to_string();
      out.push_back(std::move(t));
    }
  }
  return out;
}

void StructPayloadIndex::take_database_snapshot(const fs::path& path) const {
  rocksdb_backup::create(db_, path);
}

void StructPayloadIndex::restore_database_snapshot(const fs::path& snapshot_path,
                                                   const fs::path& segment_path) {
  rocksdb_backup::restore(snapshot_path, segment_path / "payload_index");
}

}  // namespace quorva::segment
