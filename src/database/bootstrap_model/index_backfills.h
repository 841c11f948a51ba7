#pragma once
// Progress of index backfills: one `_index_backfills` row per index whose backfill was started,
// with the documents indexed so far, the table's size and (database indexes) the resume point.
//
// Stored row: {"indexId": the index document's public id, "numDocsIndexed": int64,
// "totalDocs": int64 or null, "cursor": null or {"snapshotTs": int64, "cursor": public id or
// null}}. Every key is written (none as null); "totalDocs", "cursor" and the cursor's "cursor"
// may be missing on read. Counts are unsigned 64-bit numbers stored with the same bits. Reading
// checks, in order: the index id, the cursor's timestamp ("out of range integral type conversion
// attempted" when negative), the cursor's id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

struct SerializedBackfillCursor {
  int64_t snapshot_ts = 0;
  std::optional<std::string> cursor;
  static constexpr std::string_view kRecordName = "SerializedBackfillCursor";
  static constexpr auto record_fields() {
    return std::tuple(value::field("snapshotTs", &SerializedBackfillCursor::snapshot_ts),
                      value::field("cursor", &SerializedBackfillCursor::cursor));
  }
};

struct SerializedIndexBackfillMetadata {
  std::string index_id;
  int64_t num_docs_indexed = 0;
  std::optional<int64_t> total_docs;
  std::optional<SerializedBackfillCursor> cursor;
  static constexpr std::string_view kRecordName = "SerializedIndexBackfillMetadata";
  static constexpr auto record_fields() {
    using S = SerializedIndexBackfillMetadata;
    return std::tuple(value::field("indexId", &S::index_id),
                      value::field("numDocsIndexed", &S::num_docs_indexed),
                      value::field("totalDocs", &S::total_docs),
                      value::field("cursor", &S::cursor));
  }
};

struct BackfillCursor {
  sync_types::Timestamp snapshot_ts;
  std::optional<value::DeveloperDocumentId> cursor;
  friend bool operator==(const BackfillCursor&, const BackfillCursor&) = default;
};

struct IndexBackfillMetadata {
  value::DeveloperDocumentId index_id;
  uint64_t num_docs_indexed = 0;
  std::optional<uint64_t> total_docs;
  std::optional<BackfillCursor> cursor;

  using Serialized = SerializedIndexBackfillMetadata;
  static IndexBackfillMetadata from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;
  static IndexBackfillMetadata from_object(value::QuorvaObject object);
  friend bool operator==(const IndexBackfillMetadata&, const IndexBackfillMetadata&) = default;
};

using IndexBackfillRecord = std::shared_ptr<const common::document::ParsedDocument<IndexBackfillMetadata>>;

// The typed model of `_index_backfills` over one transaction (system or admin identity for the
// writes). It never deletes a row.
class IndexBackfillModel {
 public:
  explicit IndexBackfillModel(Transaction& tx) : tx_(tx) {}

  // The row of the index (its `_index` document's public id), or none; two rows fail with
  // "expected at most 1 document from index {}, got {}".
  runtime::Future<std::optional<IndexBackfillRecord>> existing_backfill_metadata(
      value::DeveloperDocumentId index_id);

  // Creates the row, or resets the existing one: 0 documents, the given total, and a cursor at
  // `snapshot_ts` (no document) exactly when a timestamp is given.
  runtime::Future<void> initialize_backfill(common::types::IndexId index_id,
                                            std::optional<uint64_t> total_docs,
                                            std::optional<sync_types::Timestamp> snapshot_ts);
  runtime::Future<void> initialize_search_index_backfill(common::types::IndexId index_id,
                                                         std::optional<uint64_t> total_docs);

  // Adds `num_docs_indexed` to the row and moves an existing cursor to `cursor`. Without a row:
  // "Index backfill not found for index {}". When the row has no total and the table's count is
  // not available yet, writes nothing (the report is skipped).
  runtime::Future<void> update_index_backfill_progress(common::types::IndexId index_id,
                                                       value::TabletId tablet_id,
                                                       uint64_t num_docs_indexed,
                                                       std::optional<value::DeveloperDocumentId> cursor);
  runtime::Future<void> update_search_index_backfill_progress(common::types::IndexId index_id,
                                                              value::TabletId tablet_id,
                                                              uint64_t num_docs_indexed);
  runtime::Future<void> update_database_index_backfill_progress(
      common::types::IndexId index_id, value::TabletId tablet_id, uint64_t num_docs_indexed,
      value::DeveloperDocumentId cursor);

 private:
  value::DeveloperDocumentId public_index_id(const common::types::IndexId& index_id);

  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
