#pragma once
// The storage interface that every persistence driver implements.
//
// `Persistence` is the writing side of one open store, `PersistenceReader` its reading side;
// both are shared across the process and called from many tasks at once, so implementations
// must be safe for concurrent use. Every read takes a `RetentionValidator` and fails with its
// error when the read's timestamp has fallen out of retention.
//
// A reader must be owned by a `std::shared_ptr` (`make_shared`): the streams that its default
// operations return keep the reader alive through `shared_from_this`.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/persistence/global_key.h"
#include "common/persistence/persistence_version.h"
#include "common/persistence/retention_validator.h"
#include "common/persistence/rows.h"
#include "common/persistence/stream.h"
#include "common/persistence/timestamp_range.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "common/types/repeatable_timestamp.h"
#include "value/document_id.h"

namespace quorva::common::persistence {

using interval::Interval;
using interval::Order;
using runtime::Future;
using types::RepeatableTimestamp;

// Previous revisions by (document, timestamp).
using PrevRevisionKey = std::pair<value::InternalDocumentId, Timestamp>;
using PrevRevisionMap = std::map<PrevRevisionKey, DocumentLogEntry>;
using PrevTsRevisionMap = std::map<DocumentPrevTsQuery, DocumentLogEntry>;
using IndexScanItem = std::pair<index::IndexKeyBytes, LatestDocument>;

// Every database index: its name over a tablet and its fields, in ascending id order.
using IndexMap = std::map<types::IndexId, std::pair<types::TabletIndexName, types::IndexedFields>>;

// What one index-retention pass did: the cursor to resume from, the expired entries it read and
// the rows it deleted.
struct ReclaimResult {
  RepeatableTimestamp cursor;
  size_t expired = 0;
  size_t deleted = 0;
};

class PersistenceReader : public std::enable_shared_from_this<PersistenceReader> {
 public:
  virtual ~PersistenceReader() = default;

  // Every revision with its ts in `range`, across all tablets, ordered by (ts, tablet id,
  // internal id), ascending for `Asc`, all three descending for `Desc`. `page_size` is the number
  // of rows fetched per request to the store. The read is checked with the validator's
  // `validate_document_snapshot`.
  virtual BoxStream<DocumentLogEntry> load_documents(TimestampRange range, Order order,
                                                     uint32_t page_size,
                                                     RetentionValidatorPtr retention_validator) = 0;
  // The same, restricted to one tablet.
  virtual BoxStream<DocumentLogEntry> load_documents_from_table(
      value::TabletId tablet_id, TimestampRange range, Order order, uint32_t page_size,
      RetentionValidatorPtr retention_validator) = 0;
  // Default: `persistence_reader_stream_revision_pairs` over `load_documents_from_table` (tablet
  // given) or `load_documents` (none), in the same order.
  virtual BoxStream<RevisionPair> load_revision_pairs(std::optional<value::TabletId> tablet_id,
                                                      TimestampRange range, Order order,
                                                      uint32_t page_size,
                                                      RetentionValidatorPtr retention_validator);

  // For each pair, the latest revision of that id with ts strictly before the pair's timestamp;
  // pairs without one are missing from the map. After reading, checks the smallest timestamp
  // among the pairs with `validate_document_snapshot` (an empty set checks nothing).
  Future<PrevRevisionMap> previous_revisions(std::set<PrevRevisionKey> ids,
                                             RetentionValidatorPtr retention_validator);
  // For each query, the revision of `id` at exactly `prev_ts`; queries without one are missing.
  // Then checks the smallest `ts` among the queries (an empty set checks nothing).
  Future<PrevTsRevisionMap> previous_revisions_of_documents(
      std::set<DocumentPrevTsQuery> ids, RetentionValidatorPtr retention_validator);

  // For every key inside `interval`, the index row with the greatest ts at or before `read_ts`;
  // keys whose newest such row is a deletion row are left out; each remaining key with the
  // document revision at that row's ts; in key order, ascending or descending by `order`.
  // `size_hint` is how many results the caller expects to read. Checked with the validator's
  // `validate_snapshot`.
  virtual BoxStream<IndexScanItem> index_scan(types::IndexId index_id, value::TabletId tablet_id,
                                              Timestamp read_ts, Interval interval, Order order,
                                              size_t size_hint,
                                              RetentionValidatorPtr retention_validator) = 0;

  // The stored value, none if never written. Stored text that is not JSON fails with "Invalid
  // JSON at persistence key {}" (`invalid_global_json`).
  virtual Future<std::optional<json::Value>> get_persistence_global(PersistenceGlobalKey key) = 0;

  // Default: the one live row of the key at `read_ts` (a prefix scan of its bytes, size hint 2);
  // a second row fails with "Got multiple values for key {}".
  virtual Future<std::optional<LatestDocument>> index_get(
      types::IndexId index_id, value::TabletId tablet_id, Timestamp read_ts, index::IndexKey key,
      RetentionValidatorPtr retention_validator);

  // Default: the larger of the newest document-log entry's ts and the stored
  // `max_repeatable_ts`; none when neither exists.
  virtual Future<std::optional<Timestamp>> max_ts();

  virtual PersistenceVersion version() = 0;

  // Default: an empty list.
  virtual Future<std::vector<PersistenceTableSize>> table_size_stats();

 protected:
  // The raw reads behind `previous_revisions` and `previous_revisions_of_documents`; the
  // retention check is done by the caller above.
  virtual Future<PrevRevisionMap> read_previous_revisions(const std::set<PrevRevisionKey>& ids) = 0;
  virtual Future<PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<DocumentPrevTsQuery>& ids) = 0;
};

using PersistenceReaderPtr = std::shared_ptr<PersistenceReader>;

class Persistence {
 public:
  virtual ~Persistence() = default;

  // Whether the store did not exist before this handle opened it.
  virtual bool is_fresh() = 0;
  // A reader over the same store, usable independently of the writer.
  virtual PersistenceReaderPtr reader() = 0;
  // Stores all rows of both lists atomically: after a failure none of them is stored. Either list
  // may be empty. The lists must stay alive until the returned future has completed.
  virtual Future<void> write(std::span<const DocumentLogEntry> documents,
                             std::span<const PersistenceIndexEntry> indexes,
                             ConflictStrategy conflict_strategy) = 0;
  // Stores the value under the key's text, replacing any earlier value.
  virtual Future<void> write_persistence_global(PersistenceGlobalKey key, json::Value value) = 0;
  // Whether the store holds at least one index row.
  virtual Future<bool> has_index_entries() = 0;
  // Deletes expired index rows in [cursor, min_snapshot_ts): every driver runs the pass of
  // row_index_retention.h (`delete_expired_entries`) over its own store.
  virtual Future<ReclaimResult> reclaim_index_history(IndexMap all_indexes,
                                                      RetentionValidatorPtr retention_validator,
                                                      RepeatableTimestamp min_snapshot_ts,
                                                      Timestamp cursor) = 0;
  // For each pair removes the revisions of that id with ts at or before the timestamp; the number
  // of rows deleted. (`delete` itself is a reserved word.)
  virtual Future<size_t> delete_(
      std::vector<std::pair<Timestamp, value::InternalDocumentId>> documents) = 0;
  // Removes at most `limit` document rows of the tablet (any of them).
  virtual Future<size_t> delete_tablet_documents(value::TabletId tablet_id, size_t limit) = 0;
  // Releases the store. Default: succeeds at once.
  virtual Future<void> shutdown();
  // Bulk loads. Default: each list, in stream order, through `write` with `Error`; stops at the
  // first failure.
  virtual Future<void> import_documents_batch(BoxStream<std::vector<DocumentLogEntry>> documents);
  virtual Future<void> import_indexes_batch(BoxStream<std::vector<PersistenceIndexEntry>> indexes);
  // Called after a bulk load. Default: succeeds at once.
  virtual Future<void> finish_loading();
};

using PersistencePtr = std::shared_ptr<Persistence>;

// The error of a stored global value that is not JSON: "Invalid JSON at persistence key {}" with
// the key's stored text in double quotes.
errors::Error invalid_global_json(PersistenceGlobalKey key);

// Revision pairs from a document stream (the default `load_revision_pairs`): the stream is read
// in chunks of DOCUMENTS_IN_MEMORY entries; the previous revisions of each chunk are fetched with
// one `previous_revisions_of_documents` call; one pair per entry, in the stream's order.
BoxStream<RevisionPair> persistence_reader_stream_revision_pairs(
    BoxStream<DocumentLogEntry> documents, PersistenceReaderPtr reader,
    RetentionValidatorPtr retention_validator);

}  // namespace quorva::common::persistence
