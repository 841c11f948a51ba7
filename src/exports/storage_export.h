#pragma once
// Stored files in a snapshot archive. `write_storage_table` writes one component's
// `_storage/documents.jsonl` (one `FileStorageZipMetadata` line per file, in by-id order) and then
// each file's bytes as the entry `{prefix}_storage/{id}{extension}`. Files are fetched ahead, at
// most `EXPORT_STORAGE_GET_CONCURRENCY` at once and `EXPORT_MAX_INFLIGHT_PREFETCH_BYTES` between
// them, and written in the order their fetches finish; a file larger than that budget is never
// held whole: once nothing else is in flight it is streamed from file storage into its entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/usage_stats.h"
#include "exports/export_provider.h"
#include "exports/zip_upload.h"
#include "model/exports/types.h"
#include "table_iteration/table_iterator.h"

namespace quorva::exports {

// One `_storage` line: "_id", "_creationTime", "sha256", "size", "contentType", "internalId",
// written in this order with null for an absent value.
struct FileStorageZipMetadata {
  std::string id;
  std::optional<double> creation_time;
  std::optional<std::string> sha256;
  std::optional<int64_t> size;
  std::optional<std::string> content_type;
  std::optional<std::string> internal_id;

  json::Value to_json() const;
  // Keys in any order, unknown keys ignored, null reads as absent; "missing field `_id`",
  // "duplicate field `{}`"; also from an array of the six values in order (too short: "invalid
  // length {}, expected struct FileStorageZipMetadata with 6 elements"); any other type: "invalid
  // type: {}, expected struct FileStorageZipMetadata". A value of the wrong type fails naming it.
  static FileStorageZipMetadata from_json(const json::Value& v);

  friend bool operator==(const FileStorageZipMetadata&, const FileStorageZipMetadata&) = default;
};

// "." + the usual extension of the media type (parameters ignored), or "" when it has none in
// our table.
std::string extension_for_content_type(std::string_view content_type);

// "snapshot_export" or "cloud_backup".
std::string_view storage_usage_tag(model::exports::ExportRequestor requestor);

runtime::Future<void> write_storage_table(
    ZipSnapshotUpload& zip, runtime::Runtime& rt, const std::string& prefix,
    const common::components::ComponentPath& component_path, const std::string& suffix,
    uint64_t file_count, value::TabletId tablet_id, common::types::IndexId by_id,
    table_iteration::MultiTableIterator& iterator, const ExportComponents& components,
    database::UsageStatsTracker& usage, model::exports::ExportRequestor requestor,
    const ProgressCallback& progress);

}  // namespace quorva::exports
