#pragma once
// The payload index of a segment: its entry point for payloads. It routes payload reads and
// writes through the payload storage, and records the indexed payload fields with their schemas in
// "config.json" of its directory, beside a key-value database that the field indexes use.
//
// Field indexes themselves and filtering are not built yet: a field made indexed is recorded in
// "config.json" and counts no indexed points.
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "lib/segment/common/flusher.h"
#include "lib/segment/common/rocksdb_wrapper.h"
#include "lib/segment/id_tracker/id_tracker.h"
#include "lib/segment/payload_storage/payload_storage.h"
#include "lib/segment/types/config.h"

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

struct PayloadIndexTelemetry {
  std::optional<std::string> field_name;
  size_t points_values_count = 0;
  size_t points_count = 0;
  std::optional<size_t> histogram_bucket_size;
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

  void assign(PointOffsetType point, const Payload& payload, const JsonPathV2* key);
  std::optional<Payload> drop(PointOffsetType point);
  Payload payload(PointOffsetType point) const;
  // Records the field and saves "config.json" (nothing when the schema is already recorded).
  void set_indexed(const JsonPathV2& field, const PayloadFieldSchema& schema);
  // The type suggested by the first stored payload, or none.
  std::optional<PayloadSchemaType> infer_payload_type(const JsonPathV2& field) const;
  // Points covered by the field's indexes (0 without field indexes).
  size_t indexed_points(const JsonPathV2& field) const;
  const PayloadConfig& config() const { return config_; }
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const { return {path_ / "config.json"}; }
  void take_database_snapshot(const std::filesystem::path& path) const;
  static void restore_database_snapshot(const std::filesystem::path& snapshot_path,
                                        const std::filesystem::path& segment_path);
  std::vector<PayloadIndexTelemetry> get_telemetry_data() const { return {}; }
  bool is_appendable() const { return appendable_; }

 private:
  StructPayloadIndex() = default;
  PayloadStorageCell payload_;
  IdTrackerCell id_tracker_;
  PayloadConfig config_;
  std::filesystem::path path_;
  DbHandle db_;
  bool appendable_ = false;
  bool read_only_ = false;
};

using PayloadIndexCell = SharedCell<std::unique_ptr<StructPayloadIndex>>;

}  // namespace quorva::segment
