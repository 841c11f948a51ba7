#pragma once
// The rows that persistence reads and writes: document-log entries, the revision an index row
// points to, index rows, previous-revision queries, and the per-table size estimates.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "common/persistence_helpers/revision_pair.h"
#include "common/types/index_name.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::common::persistence {

using persistence_helpers::DocRevision;
using persistence_helpers::RevisionPair;
using sync_types::Timestamp;

// One row of the document log: one revision of one document.
struct DocumentLogEntry {
  Timestamp ts = Timestamp::min();
  value::InternalDocumentId id;
  // Absent: the document was deleted at `ts` (a tombstone). Present: its id equals `id`.
  std::optional<document::ResolvedDocument> value;
  // The document's previous revision; absent for its first.
  std::optional<Timestamp> prev_ts;

  // The bytes a write of this row is counted as when batches are cut by size: 45 for a
  // tombstone, else the document's size plus 41; plus 8 with a previous timestamp, else 4.
  uint64_t approx_size() const;
};

// The revision an index row points to.
struct LatestDocument {
  Timestamp ts = Timestamp::min();
  document::ResolvedDocument value;
  std::optional<Timestamp> prev_ts;
};

// The change one write makes to one database index: the index, the document's key in it, and
// whether the key now points at the document or left the index. The index registry makes these;
// the committer turns them into index rows.
struct DatabaseIndexUpdate {
  types::IndexId index_id;
  index::IndexKey key;
  types::DatabaseIndexValue value;
  // Whether the index's descriptor is reserved (a system index: `by_id`, `by_creation_time`, or
  // one starting with "_").
  bool is_system_index = false;
};

// One row written to an index. Absent `value`: the key left the index at `ts` (a deletion row).
struct PersistenceIndexEntry {
  Timestamp ts = Timestamp::min();
  types::IndexId index_id;
  index::IndexKeyBytes key;
  std::optional<value::InternalDocumentId> value;

  // The row of one index change committed at `ts`.
  static PersistenceIndexEntry from_index_update(Timestamp ts, const DatabaseIndexUpdate& update);

  friend bool operator==(const PersistenceIndexEntry&, const PersistenceIndexEntry&) = default;
};

// Asks for the revision of `id` at exactly `prev_ts`, on behalf of its revision at `ts`. Ordered
// field by field: it keys sets and maps.
struct DocumentPrevTsQuery {
  value::InternalDocumentId id;
  Timestamp ts;
  Timestamp prev_ts;

  friend auto operator<=>(const DocumentPrevTsQuery&, const DocumentPrevTsQuery&) = default;
  friend bool operator==(const DocumentPrevTsQuery&, const DocumentPrevTsQuery&) = default;
};

// What a write does with a row whose primary key already exists: fail the whole write, or
// replace the stored row.
enum class ConflictStrategy { Error, Overwrite };

// The size estimate of one storage table, as the database engine reports it. No row count when
// the engine has none (a table it never analysed).
struct PersistenceTableSize {
  std::string table_name;
  uint64_t data_bytes = 0;
  uint64_t index_bytes = 0;
  std::optional<uint64_t> row_count;

  friend bool operator==(const PersistenceTableSize&, const PersistenceTableSize&) = default;
};

// The log entry of a revision pair: its revision, with the previous revision's timestamp (the
// previous document is dropped).
DocumentLogEntry into_log_entry(RevisionPair pair);

}  // namespace quorva::common::persistence
