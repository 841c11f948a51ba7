#pragma once
// The source step of every query over a database index: yields the documents whose index keys
// lie in one interval, one per `next`, in the index's order.
//
// It never reads storage itself: with nothing buffered it answers `NeedsFetch`, and the batch
// runner hands the page back through `feed`. On its way it records in the read set exactly the
// part of the interval it has passed (rows fetched but never returned are not recorded), counts
// egress, enforces the explicit row and byte limits of a paginated query (only without an end
// cursor: re-reading a known page is never cut short), keeps the positions a page can be split
// at, and converts the documents of virtual tables.
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <vector>

#include "common/document/packed_document.h"
#include "common/index/index_key.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "database/query/stream.h"
#include "database/transaction_index.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::query::index_range {

// Where a stream resumes (`curr_exclusive`: after this position; none: from the start) and the
// last position it may return (`end_inclusive`; none: no bound).
struct CursorInterval {
  std::optional<CursorPosition> curr_exclusive;
  std::optional<CursorPosition> end_inclusive;
};

class IndexRange {
 public:
  IndexRange(value::TableNamespace ns, StableIndexName stable_index_name,
             common::types::IndexName printable_index_name, Interval interval, Order order,
             common::types::IndexedFields indexed_fields, CursorInterval cursor_interval,
             std::optional<uint64_t> maximum_rows_read, std::optional<uint64_t> maximum_bytes_read,
             bool want_split_cursor, ClientVersionOpt version);
  IndexRange(IndexRange&& other) noexcept;
  IndexRange& operator=(IndexRange&& other) noexcept;
  IndexRange(const IndexRange&) = delete;
  IndexRange& operator=(const IndexRange&) = delete;
  // Reports the results used, the results fetched but never returned and the pages fed.
  ~IndexRange();

  runtime::Future<StreamStep> next(Transaction& tx, std::optional<uint64_t> prefetch_hint);
  // The page asked for by the last `NeedsFetch`. A page that does not move the unfetched part
  // forward is refused ("Condition failed: `self.unfetched_interval != new_unfetched_interval`")
  // and the stream is unchanged.
  void feed(IndexRangeResponse response);

  const std::optional<CursorPosition>& cursor_position() const noexcept {
    return cursor_interval_.curr_exclusive;
  }
  // With split tracking, once at least 3 documents were returned: the position after the
  // document at index n/2 (0-based).
  std::optional<CursorPosition> split_cursor_position() const;
  bool is_approaching_data_limit() const noexcept;
  std::optional<common::types::TabletIndexName> tablet_index_name() const;

  // For tests and diagnostics.
  const Interval& interval() const noexcept { return interval_; }
  const Interval& unfetched_interval() const noexcept { return unfetched_interval_; }
  uint64_t rows_read() const noexcept { return rows_read_; }
  uint64_t bytes_read() const noexcept { return bytes_read_; }
  uint64_t returned_results() const noexcept { return returned_results_; }
  uint64_t pages_fetched() const noexcept { return pages_fetched_; }
  size_t buffered_rows() const noexcept { return page_.size(); }

 private:
  using Row =
      std::tuple<common::index::IndexKeyBytes, common::document::PackedDocument, WriteTimestamp>;

  // Moves `curr_exclusive` to `end_inclusive` when that is an `After` position, else to `End`.
  void move_to_end();
  void record_range(Transaction& tx, Interval interval) const;

  value::TableNamespace namespace_;
  StableIndexName stable_index_name_;
  common::types::IndexName printable_index_name_;
  common::types::IndexedFields indexed_fields_;
  Interval interval_;
  Interval unfetched_interval_;
  Order order_;
  CursorInterval cursor_interval_;
  std::deque<Row> page_;
  std::optional<std::vector<CursorPosition>> intermediate_cursors_;
  std::optional<uint64_t> maximum_rows_read_;
  std::optional<uint64_t> maximum_bytes_read_;
  uint64_t soft_maximum_rows_read_ = 0;
  uint64_t soft_maximum_bytes_read_ = 0;
  uint64_t rows_read_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t returned_results_ = 0;
  uint64_t pages_fetched_ = 0;
  ClientVersionOpt version_;
  bool moved_from_ = false;
};

// Reported by every dropped stream (also exposed for tests).
struct IndexRangeMetricsTotals {
  uint64_t results_used = 0;
  uint64_t results_unused = 0;
  uint64_t pages_fetched = 0;
};
IndexRangeMetricsTotals index_range_metrics_totals();

}  // namespace quorva::database::query::index_range
