#pragma once
// What one transaction read: key intervals per database index and text queries per text index,
// plus the documents and bytes the function read. The reads decide whether a later write would
// have changed what the transaction saw (OCC at commit, subscriptions); the counters hold the
// function to its read limits.
//
// - `ReadSet`: the reads alone; the part a `Token` shares (read-only once shared).
// - `TransactionReadSet`: a `ReadSet` with the counters, owned by its transaction.
//
// Recording an interval merges it into the index's interval set, so paging through one range
// keeps the count low. Reads the system adds for its own bookkeeping (`record_indexed_derived`)
// never count toward the interval limit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/components/component_path.h"
#include "common/document/packed_document.h"
#include "common/interval/interval.h"
#include "common/interval/interval_set.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/limits.h"
#include "database/query_reads.h"
#include "base/stack_trace/stack_trace.h"
#include "database/usage.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::database {

using common::types::TabletIndexName;

// Whether new read-set entries capture a stack trace per recorded interval
// (READ_SET_CAPTURE_BACKTRACES, default false, read once).
bool read_set_capture_backtraces();

// The reads of one database index.
struct IndexReads {
  common::types::IndexedFields fields;
  common::interval::IntervalSet intervals;
  // Present only when traces were being captured when the entry was made.
  std::optional<std::vector<std::pair<common::interval::Interval, stack_trace::StackTracePtr>>> stack_traces;

  // Fields plus interval set; traces are not counted.
  uint64_t heap_size() const { return fields.heap_size() + intervals.heap_size(); }
  // 1 when the set covers every key, else its number of disjoint intervals.
  uint64_t interval_count() const { return intervals.interval_count(); }
};

// A read that a write overlaps: the index read, the written document, and the traces of the
// recorded intervals that contain the document's key (none for text reads or without traces).
struct ConflictingRead {
  TabletIndexName index;
  value::ResolvedDocumentId id;
  std::vector<stack_trace::StackTracePtr> stack_traces;
};

class ReadSet {
 public:
  using IndexedMap = std::map<TabletIndexName, IndexReads>;
  using SearchMap = std::map<TabletIndexName, QueryReadsPtr>;

  ReadSet() = default;

  const IndexedMap& indexed() const noexcept { return indexed_; }
  const SearchMap& search() const noexcept { return search_; }
  // Keys plus values of both maps, kept up to date on every change.
  uint64_t heap_size() const noexcept { return indexed_heap_ + search_heap_; }

  // The first index read (in name order) of the document's tablet whose intervals contain the
  // document's key, then the first text read that matches it; none otherwise. A tablet this set
  // never read costs no key computation.
  std::optional<ConflictingRead> overlaps_document(
      const common::document::PackedDocument& document) const;

 private:
  friend class TransactionReadSet;
  // Records `interval` under `name`; returns the entry's interval counts (before, after).
  std::pair<uint64_t, uint64_t> record_indexed(const TabletIndexName& name,
                                               const common::types::IndexedFields& fields,
                                               common::interval::Interval interval);
  // Finds or makes the entry (checking its fields) and takes its size out of the total; the
  // caller changes it and calls `index_entry_done`.
  IndexReads& index_entry_begin(const TabletIndexName& name,
                                const common::types::IndexedFields& fields);
  void index_entry_done(const IndexReads& entry) { indexed_heap_ += entry.heap_size(); }
  void record_search(const TabletIndexName& name, const QueryReadsPtr& reads);

  IndexedMap indexed_;
  SearchMap search_;
  uint64_t indexed_heap_ = 0;
  uint64_t search_heap_ = 0;
};

// Documents and bytes read from one kind of table.
struct ReadSize {
  uint64_t documents = 0;
  uint64_t bytes = 0;
  friend bool operator==(const ReadSize&, const ReadSize&) = default;
};

class TransactionReadSet {
 public:
  TransactionReadSet() = default;

  const ReadSet& read_set() const noexcept { return read_set_; }
  ReadSet into_read_set() && { return std::move(read_set_); }
  const ReadSize& user_size() const noexcept { return user_size_; }
  const ReadSize& system_size() const noexcept { return system_size_; }
  uint64_t num_intervals() const noexcept { return num_intervals_; }

  // A read a function made (index ranges, by-id reads, counts). Past `databaseQueries` it throws
  // PaginationLimit "TooManyReads" (cause "top three: {}"); the interval stays recorded.
  void record_indexed_directly(const TabletIndexName& name,
                               const common::types::IndexedFields& fields,
                               common::interval::Interval interval,
                               const TransactionLimits& limits);
  // A read the system adds for its own bookkeeping: never counted, never limited.
  void record_indexed_derived(const TabletIndexName& name,
                              const common::types::IndexedFields& fields,
                              common::interval::Interval interval);
  // Merges a text query's reads into the index's entry; counts nothing.
  void record_search(const TabletIndexName& name, QueryReadsPtr reads);

  // One document a function read: reports egress to `usage` (when given) and counts it; user
  // tables are held to `documentsRead` ("TooManyDocumentsRead") and `bytesRead`
  // ("TooManyBytesRead"). The counters keep the addition when it throws.
  void record_read_document(const common::components::ComponentPath& component,
                            const value::TableName& table, uint64_t size,
                            FunctionUsageTracker* usage,
                            const common::virtual_system_mapping::VirtualSystemMapping* mapping,
                            const TransactionLimits& limits);

  // Adds another transaction's reads and counters (plain sums; no limit is checked). Stack
  // traces of this set's entries are captured anew; `other`'s are dropped.
  void merge(TransactionReadSet other);

  // "<index>: <count>" for the up to three indexes with the most intervals, largest first (ties:
  // the later name first), joined by ",".
  std::string top_three_intervals() const;

 private:
  ReadSet read_set_;
  ReadSize user_size_;
  ReadSize system_size_;
  uint64_t num_intervals_ = 0;
};

}  // namespace quorva::database
