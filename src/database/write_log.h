#pragma once
// The write log: the index-level effects of every commit published in a recent window of
// timestamps, per index. It answers, without touching persistence:
//   - did anything committed in (reads_ts, ts] overlap a read set (`is_stale`, the committer's
//     OCC check);
//   - can a read set valid at one timestamp be carried to a newer one (`refresh_token`);
//   - what changed in one index since a timestamp (`iter_writes_after`, index caches).
// A question about a timestamp older than the retained window is out of retention.
//
// One log is created per database load; three handles share it: `LogOwner` (retention, driven by
// the subscription workers), `LogReader` (all readers) and `LogWriter` (the committer). One mutex
// guards it; readers copy the structurally shared `WriteLog` under it (a few reference counts)
// and work on the copy.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/persistent/persistent_map.h"
#include "common/document/packed_document.h"
#include "common/document_index_keys/document_index_keys.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/types/index_name.h"
#include "database/reads.h"
#include "database/token.h"
#include "database/write_source.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::database {

using common::document_index_keys::DatabaseIndexWrite;
using common::document_index_keys::TextIndexWrite;
using sync_types::Timestamp;

// One document change of a commit in packed form: no old document for an insert, no new one for
// a delete.
struct PackedDocumentUpdate {
  value::ResolvedDocumentId id;
  std::optional<common::document::PackedDocument> old_document;
  std::optional<common::document::PackedDocument> new_document;
};

// One commit's records in one index, in the order of the commit's document updates. Immutable
// once built; shared by the log, the committer and index caches.
template <typename W>
struct WriteInIndex {
  Timestamp ts;
  std::vector<W> writes;
  WriteSource source;

  // The estimated memory this entry holds.
  uint64_t size() const {
    uint64_t total = sizeof(WriteInIndex) + writes.capacity() * sizeof(W) + source.heap_size();
    for (const W& w : writes) total += w.heap_size();
    return total;
  }
};

template <typename W>
using WriteInIndexPtr = std::shared_ptr<const WriteInIndex<W>>;

// Everything one commit does to indexes, each list sorted by index name.
struct IndexKeyWrites {
  std::vector<std::pair<TabletIndexName, WriteInIndexPtr<DatabaseIndexWrite>>> database;
  std::vector<std::pair<TabletIndexName, WriteInIndexPtr<TextIndexWrite>>> text;
};

// Which index updates a document write makes: the enabled indexes of the document's table, by
// name (database and text indexes; vector indexes never appear). The index registry answers this.
class DocumentIndexKeysSource {
 public:
  virtual ~DocumentIndexKeysSource() = default;
  virtual std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId& id,
      const std::optional<common::document::PackedDocument>& old_document,
      const std::optional<common::document::PackedDocument>& new_document) const = 0;
};

// Turns a commit's document updates into its index writes (timed into
// database_pending_writes_to_write_log_seconds).
IndexKeyWrites index_keys_from_full_documents(Timestamp ts,
                                              const std::vector<PackedDocumentUpdate>& updates,
                                              const WriteSource& write_source,
                                              const DocumentIndexKeysSource& index_registry);

// The log's refusal to answer for a timestamp older than what it keeps.
struct OutOfRetentionError {
  Timestamp read_ts;
  Timestamp min_ts;
  // "Timestamp {} is outside of write log retention window (minimum timestamp {})" with
  // OutOfRetention metadata.
  errors::Error to_error() const;
};

// A read that a committed (or pending) write overlaps, with that write's timestamp and source.
struct ConflictingReadWithWriteSource {
  ConflictingRead read;
  Timestamp write_ts;
  WriteSource source;
};

enum class IndexKind { Database = 0, Text = 1 };

template <typename W>
using IndexWrites = persistent::PersistentMap<Timestamp, WriteInIndexPtr<W>>;
using DatabaseWrites = persistent::PersistentMap<TabletIndexName, IndexWrites<DatabaseIndexWrite>>;
using TextWrites = persistent::PersistentMap<TabletIndexName, IndexWrites<TextIndexWrite>>;

// The outcome of a refresh: a token at the newer timestamp, or a refusal with the timestamp of the
// first conflicting write (none when the log no longer covers the token).
struct RefreshRefused {
  std::optional<Timestamp> invalid_ts;
};
using RefreshOutcome = std::variant<Token, RefreshRefused>;

// The copyable, structurally shared part of the log: a consistent snapshot.
class WriteLog {
 public:
  explicit WriteLog(Timestamp ts) : max_ts_(ts), purged_ts_(ts) {}

  Timestamp max_ts() const noexcept { return max_ts_; }
  // The log answers for any read timestamp at or after this one.
  Timestamp purged_ts() const noexcept { return purged_ts_; }
  const DatabaseWrites& database_writes() const noexcept { return database_writes_; }
  const TextWrites& text_writes() const noexcept { return text_writes_; }

  // The first write in (reads_ts, ts] that overlaps the reads, searching database reads before
  // text reads, index name before timestamp, records in order, a removed key before an added
  // key. `OutOfRetentionError` when reads_ts < purged_ts.
  std::variant<std::optional<ConflictingReadWithWriteSource>, OutOfRetentionError> is_stale(
      const ReadSet& reads, Timestamp reads_ts, Timestamp ts) const;

  // The token for the same reads at max(ts, target_ts), or a refusal.
  RefreshOutcome refresh_token(std::shared_ptr<const ReadSet> reads, Timestamp ts,
                               Timestamp target_ts) const;

 private:
  friend class WriteLogManager;
  DatabaseWrites database_writes_;
  TextWrites text_writes_;
  Timestamp max_ts_;
  Timestamp purged_ts_;
};

using WriteLogSnapshot = WriteLog;

// The log with the bookkeeping only the lock holder touches.
class WriteLogManager {
 public:
  explicit WriteLogManager(Timestamp ts) : log_(ts) {}

  const WriteLog& log() const noexcept { return log_; }
  uint64_t log_size_bytes() const noexcept { return log_size_bytes_; }

  // Appends one commit at `ts` > max_ts (a broken order stops the process: "{} >= {}"), and
  // wakes the waiters it satisfies unless `wake` is false (`wake_waiters` does it later).
  void append(Timestamp ts, IndexKeyWrites writes, bool wake = true);
  void wake_waiters() { notify_waiters(); }
  // Drops entries older than the retention target for `current_ts`.
  void enforce_retention_policy(Timestamp current_ts);
  // None when max_ts > target already; else an event set once max_ts passes target.
  std::shared_ptr<runtime::AsyncEvent> wait_for_higher_ts(Timestamp target);

 private:
  using HeapEntry = std::tuple<Timestamp, TabletIndexName, IndexKind>;
  void notify_waiters();
  template <typename W>
  void append_entries(persistent::PersistentMap<TabletIndexName, IndexWrites<W>>& map,
                      std::vector<std::pair<TabletIndexName, WriteInIndexPtr<W>>>& entries,
                      Timestamp ts, IndexKind kind);
  template <typename W>
  void drop_oldest(persistent::PersistentMap<TabletIndexName, IndexWrites<W>>& map,
                   const TabletIndexName& name, Timestamp ts, IndexKind kind);

  WriteLog log_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> retention_heap_;
  std::deque<std::pair<Timestamp, std::shared_ptr<runtime::AsyncEvent>>> waiters_;
  uint64_t log_size_bytes_ = 0;
};

// Where the index registry says an index's id is, for fast-forwarding an index cache.
class EnabledIndexLookup {
 public:
  virtual ~EnabledIndexLookup() = default;
  // The id of the enabled index of that name; none when missing or not enabled.
  virtual std::optional<common::types::IndexId> enabled_index_id(
      const TabletIndexName& name) const = 0;
};

// An index cache that a write log can bring forward.
class IndexCache {
 public:
  virtual ~IndexCache() = default;
  virtual bool is_index_tracked(const common::types::IndexId& id) const = 0;
  // Applies one write; false when the cache gave up and cleared itself.
  virtual bool apply_write(Timestamp ts, const common::types::IndexId& id, bool is_by_id,
                           const DatabaseIndexWrite& write) = 0;
};

// The records of one index after a timestamp, ascending by timestamp, then in record order. It
// shares the entries it walks, so it stays valid whatever happens to the log.
class IndexWritesIter {
 public:
  // The next record; null at the end.
  const DatabaseIndexWrite* next();

 private:
  friend class LogReader;
  std::vector<WriteInIndexPtr<DatabaseIndexWrite>> entries_;
  size_t entry_ = 0;
  size_t record_ = 0;
};

struct WriteLogHandles;
WriteLogHandles new_write_log(Timestamp ts);

namespace detail {
struct SharedLog {
  std::mutex mu;
  WriteLogManager manager;
  explicit SharedLog(Timestamp ts) : manager(ts) {}
  WriteLog snapshot() {
    std::lock_guard lock(mu);
    return manager.log();
  }
};
}  // namespace detail

class LogOwner {
 public:
  void enforce_retention_policy(Timestamp current_ts);
  // The log's current bounds (for the retention coordinator and tests).
  WriteLog snapshot() const { return shared_->snapshot(); }
  uint64_t log_size_bytes() const;

 private:
  friend WriteLogHandles new_write_log(Timestamp ts);
  explicit LogOwner(std::shared_ptr<detail::SharedLog> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SharedLog> shared_;
};

class LogReader {
 public:
  Timestamp max_ts() const { return shared_->snapshot().max_ts(); }

  // ts == target_ts: the token at ts at once. A target beyond max_ts fails with "Can't refresh
  // token to newer timestamp {} than max ts {}".
  RefreshOutcome refresh_token(std::shared_ptr<const ReadSet> reads, Timestamp ts,
                               Timestamp target_ts) const;
  RefreshOutcome refresh_reads_until_max_ts(std::shared_ptr<const ReadSet> reads,
                                            Timestamp ts) const;

  // Completes once max_ts > target and returns that max_ts.
  runtime::Future<Timestamp> wait_for_higher_ts(Timestamp target) const;
  // The event set once max_ts > target, for a wait on several sources; none when it already is.
  std::shared_ptr<runtime::AsyncEvent> higher_ts_event(Timestamp target) const;

  // The records of `index` after `ts`; fails with "Timestamp is out of retention window" when
  // ts < purged_ts. `holder` receives the snapshot's database map.
  IndexWritesIter iter_writes_after(const TabletIndexName& index, Timestamp ts,
                                    std::optional<DatabaseWrites>& holder) const;

  // Applies every record in [from_ts, to_ts] of the indexes the registry has enabled and the
  // cache tracks; false (cache untouched) when from_ts <= purged_ts.
  bool fast_forward_index_cache(const EnabledIndexLookup& registry, IndexCache& cache,
                                Timestamp from_ts, Timestamp to_ts) const;

  WriteLog snapshot() const { return shared_->snapshot(); }

 private:
  friend WriteLogHandles new_write_log(Timestamp ts);
  explicit LogReader(std::shared_ptr<detail::SharedLog> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SharedLog> shared_;
};

class LogWriter {
 public:
  void append(Timestamp ts, IndexKeyWrites writes);
  // `append` that leaves the waiters asleep until `wake_waiters`: a caller appending several
  // commits in a row wakes each waiter once, not once per commit.
  void append_without_waking(Timestamp ts, IndexKeyWrites writes);
  void wake_waiters();
  // `WriteLog::is_stale` on a snapshot; out of retention becomes its error.
  std::optional<ConflictingReadWithWriteSource> is_stale(const ReadSet& reads, Timestamp reads_ts,
                                                         Timestamp ts) const;
  WriteLogSnapshot snapshot() const { return shared_->snapshot(); }

 private:
  friend WriteLogHandles new_write_log(Timestamp ts);
  explicit LogWriter(std::shared_ptr<detail::SharedLog> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SharedLog> shared_;
};

struct WriteLogHandles {
  LogOwner owner;
  LogReader reader;
  LogWriter writer;
};

// An empty log at `ts` (max_ts = purged_ts = ts).
WriteLogHandles new_write_log(Timestamp ts);

}  // namespace quorva::database
