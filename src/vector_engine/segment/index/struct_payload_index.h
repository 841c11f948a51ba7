#pragma once
// The payload index of a segment: its entry point for payloads and filtering. It routes payload
// reads and writes through the payload storage and keeps every indexed field's field indexes up
// to date; it estimates how many points a filter keeps, lists them, and builds the per-point
// filter context of graph and plain search.
//
// The indexed fields and their schemas are recorded in "config.json" of its directory; the field
// indexes keep their records in the key-value database of the same directory.
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/filter_context.h"
#include "vector_engine/segment/index/query_optimization/condition_checker.h"
#include "vector_engine/segment/index/visited_pool.h"
#include "vector_engine/segment/payload_storage/payload_storage.h"
#include "vector_engine/segment/types/config.h"

namespace quorva::segment {

// "config.json": {"indexed_fields": {path text: schema}}.
struct PayloadConfig {
  std::vector<std::pair<JsonPathV2, PayloadFieldSchema>> indexed_fields;
  std::string to_json() const;
  // An object with "indexed_fields" (other members ignored), or an array whose first element is
  // the map; a member name that is not a path fails with "Invalid json path".
  static PayloadConfig from_json(std::string_view text);
  const PayloadFieldSchema* find(const JsonPathV2& path) const;
};

// The filter context of one search: the optimized filter over the payload index's field indexes
// and payload storage, which outlive it.
class StructFilterContext final : public FilterContext {
 public:
  StructFilterContext(OptimizedFilter filter, PointPayloadSource payload,
                      std::shared_ptr<const FieldIndexRefs> indexes)
      : filter_(std::move(filter)), payload_(std::move(payload)), indexes_(std::move(indexes)) {}
  bool check(PointOffsetType point) const override {
    return check_optimized_filter(filter_, point);
  }
  // The first failed payload read of the checks so far ("Payload storage is corrupted: {}").
  const std::optional<OperationError>& error() const { return payload_.error(); }

 private:
  OptimizedFilter filter_;
  PointPayloadSource payload_;
  std::shared_ptr<const FieldIndexRefs> indexes_;
};

class StructPayloadIndex {
 public:
  // Opens or creates the index in `path`: reads "config.json" or writes an empty one, and opens
  // the directory's database with its existing column families.
  static std::unique_ptr<StructPayloadIndex> open(PayloadStorageCell payload,
                                                  IdTrackerCell id_tracker,
                                                  const std::filesystem::path& path,
                                                  bool is_appendable);
  // The same without writing anything; the database is opened read-only.
  static std::unique_ptr<StructPayloadIndex> open_read_only(PayloadStorageCell payload,
                                                            IdTrackerCell id_tracker,
                                                            const std::filesystem::path& path);

  // Merges the payload into the point's (at `key` when given), then brings the field indexes that
  // the change can affect up to date. Stops at the first error; what was applied stays.
  void assign(PointOffsetType point, const Payload& payload, const JsonPathV2* key);
  // Removes the point from every field index, then from the storage.
  std::optional<Payload> drop(PointOffsetType point);
  Payload payload(PointOffsetType point) const;
  // Builds the field's indexes from the stored payloads, then records the field and saves
  // "config.json"; nothing when the schema is already recorded. A failed build records nothing
  // and keeps the field's earlier indexes.
  void set_indexed(const JsonPathV2& field, const PayloadFieldSchema& schema);
  // New mutable indexes of the field, their column families made again and filled from every
  // stored payload.
  std::vector<FieldIndex> build_field_indexes(const JsonPathV2& field,
                                              const PayloadFieldSchema& schema) const;
  // The type suggested by the first stored payload, or none.
  std::optional<PayloadSchemaType> infer_payload_type(const JsonPathV2& field) const;
  // The smallest indexed-point count among the field's indexes (0 without indexes).
  size_t indexed_points(const JsonPathV2& field) const;
  // The blocks of the field's indexes, index by index.
  std::vector<PayloadBlockCondition> payload_blocks(const JsonPathV2& field,
                                                    size_t threshold) const;
  const PayloadConfig& config() const { return config_; }
  // The field indexes of a path, or null.
  const std::vector<FieldIndex>* field_indexes(const JsonPathV2& field) const;

  // Estimates over the id tracker's available points; never fail (an index that cannot answer
  // is skipped).
  CardinalityEstimation estimate_cardinality(const Filter& filter) const;
  CardinalityEstimation estimate_nested_cardinality(const Filter& filter,
                                                    const JsonPathV2& nested_path) const;
  CardinalityEstimation condition_cardinality(const Condition& condition,
                                              const JsonPathV2* nested_path) const;
  std::optional<CardinalityEstimation> estimate_field_condition(
      const FieldCondition& condition, const JsonPathV2* nested_path) const;
  // The points of the first index of the condition's key that can filter it.
  std::optional<PointIter> query_field(const PrimaryCondition& condition) const;
  // Every point the filter keeps, once each, in candidate order. A payload that cannot be read
  // fails it ("Payload storage is corrupted: {}").
  std::vector<PointOffsetType> query_points(const Filter& filter) const;
  std::unique_ptr<StructFilterContext> struct_filtered_context(const Filter& filter) const;

  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const { return {path_ / "config.json"}; }
  void take_database_snapshot(const std::filesystem::path& path) const;
  static void restore_database_snapshot(const std::filesystem::path& snapshot_path,
                                        const std::filesystem::path& segment_path);
  std::vector<PayloadIndexTelemetry> get_telemetry_data() const;
  bool is_appendable() const { return appendable_; }

 private:
  StructPayloadIndex() = default;
  void load_all_fields();
  // The points of a filter that is only value and any matches (one must, or a should) whose
  // primary conditions map indexes answer; none for any other filter.
  std::optional<std::vector<PointOffsetType>> query_map_matches(
      const Filter& filter, const CardinalityEstimation& estimate, size_t total_points) const;
  // Also names the kind of the index that answered.
  std::optional<PointIter> query_field(const PrimaryCondition& condition,
                                       FieldIndexKind* answered_by) const;
  std::shared_ptr<const FieldIndexRefs> index_refs() const;

  PayloadStorageCell payload_;
  IdTrackerCell id_tracker_;
  PayloadConfig config_;
  std::unordered_map<JsonPathV2, std::vector<FieldIndex>, JsonPathV2Hash> field_indexes_;
  std::filesystem::path path_;
  mutable VisitedPool visited_pool_;
  DbHandle db_;
  bool appendable_ = false;
  bool read_only_ = false;
};

using PayloadIndexCell = SharedCell<std::unique_ptr<StructPayloadIndex>>;

}  // namespace quorva::segment
