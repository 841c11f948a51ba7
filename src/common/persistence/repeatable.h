#pragma once
// Bounded views of a persistence reader, through which the layers above read so that nothing
// past a repeatable timestamp is ever seen:
// - `RepeatablePersistence`: a reader with an upper bound; document-log reads are cut off at the
//   bound and snapshots can be opened at any timestamp up to it.
// - `PersistenceSnapshot`: a reader fixed at one repeatable timestamp for index reads; also an
//   `IndexReader`.
// Both hold only shared handles and a timestamp and never change: any number of tasks may use
// one at the same time.
#include <cstddef>
#include <optional>
#include <set>

#include "common/persistence/index_reader.h"
#include "common/persistence/persistence.h"

namespace quorva::common::persistence {

class PersistenceSnapshot final : public IndexReader {
 public:
  PersistenceSnapshot(PersistenceReaderPtr reader, RepeatableTimestamp at,
                      RetentionValidatorPtr retention_validator)
      : reader_(std::move(reader)), at_(at), retention_validator_(std::move(retention_validator)) {}

  RepeatableTimestamp at() const { return at_; }

  // The reader's `index_scan` at this snapshot's timestamp.
  BoxStream<IndexScanItem> index_scan(types::IndexId index_id, value::TabletId tablet_id,
                                      Interval interval, Order order, size_t size_hint) const;

  // Reads the scan until the page holds `max_size` entries (at least one when the interval holds
  // any key: the size is checked after each entry) and stops there with `After` the last key;
  // a scan that ends first gives `End`. Timed by "index_page_seconds" with source "local".
  Future<IndexPage> index_page(types::IndexId index_id, value::TabletId tablet_id,
                               Interval interval, Order order, size_t max_size) override;
  Timestamp timestamp() const override { return at_; }

 private:
  PersistenceReaderPtr reader_;
  RepeatableTimestamp at_;
  RetentionValidatorPtr retention_validator_;
};

class RepeatablePersistence {
 public:
  RepeatablePersistence(PersistenceReaderPtr reader, RepeatableTimestamp upper_bound,
                        RetentionValidatorPtr retention_validator)
      : reader_(std::move(reader)),
        upper_bound_(upper_bound),
        retention_validator_(std::move(retention_validator)) {}

  RepeatableTimestamp upper_bound() const { return upper_bound_; }

  // A snapshot at `at`. Fails with "Condition failed: `at <= self.upper_bound` (at vs bound)"
  // beyond the bound (the validator is not asked), else with the validator's
  // `optimistic_validate_snapshot` error. No input or output happens.
  PersistenceSnapshot read_snapshot(Timestamp at) const;

  // The reader's document-log reads with the range's end lowered to the upper bound, the page
  // size of DEFAULT_DOCUMENTS_PAGE_SIZE and this view's validator.
  BoxStream<DocumentLogEntry> load_documents(TimestampRange range, Order order) const;
  BoxStream<DocumentLogEntry> load_documents_from_table(value::TabletId tablet_id,
                                                        TimestampRange range, Order order) const;
  BoxStream<RevisionPair> load_revision_pairs(std::optional<value::TabletId> tablet_id,
                                              TimestampRange range, Order order) const;

  // Fails with "Condition failed: `*prev_ts <= self.upper_bound` (prev_ts vs bound)" at the
  // first query (in set order) reaching past the bound, without reading.
  Future<PrevTsRevisionMap> previous_revisions_of_documents(
      std::set<DocumentPrevTsQuery> ids) const;

 private:
  TimestampRange bounded(TimestampRange range) const {
    return range.with_end_at_most(upper_bound_);
  }

  PersistenceReaderPtr reader_;
  RepeatableTimestamp upper_bound_;
  RetentionValidatorPtr retention_validator_;
};

// The upper bound to use when no running database hands one out: the stored
// `max_repeatable_ts`, or 0 when the store never stored one. A stored value that is not a
// timestamp fails with "value is not timestamp".
Future<RepeatableTimestamp> new_static_repeatable_recent(PersistenceReaderPtr reader);

}  // namespace quorva::common::persistence
