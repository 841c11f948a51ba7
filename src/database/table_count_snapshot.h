#pragma once
// Document counts per tablet as of a transaction's snapshot. `Transaction::count` adds the
// transaction's own net changes on top; an absent count means counts are not available (the
// table summaries are still bootstrapping), which `count` passes on to its caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/persistent/persistent_map.h"
#include "common/runtime/runtime.h"
#include "value/table_name.h"

namespace quorva::database {

namespace table_summary {
class TableSummaries;
}

class TableCountSnapshot {
 public:
  virtual ~TableCountSnapshot() = default;
  // The tablet's document count at the snapshot, or none when counts are unavailable.
  virtual runtime::Future<std::optional<uint64_t>> count(value::TabletId tablet) const = 0;
};

using TableCountMap = persistent::PersistentMap<value::TabletId, uint64_t>;

// Counts held in memory (the snapshot's table counts): none when no counts are held; otherwise
// the tablet's count, 0 for a tablet the counts do not list. Never fails.
class TableCountsSnapshot final : public TableCountSnapshot {
 public:
  explicit TableCountsSnapshot(std::optional<TableCountMap> counts) : counts_(std::move(counts)) {}
  // The counts of a snapshot's table summaries (none: not loaded).
  explicit TableCountsSnapshot(std::shared_ptr<const table_summary::TableSummaries> summaries)
      : summaries_(std::move(summaries)) {}

  std::optional<uint64_t> count_now(const value::TabletId& tablet) const;
  runtime::Future<std::optional<uint64_t>> count(value::TabletId tablet) const override;

 private:
  std::optional<TableCountMap> counts_;
  std::shared_ptr<const table_summary::TableSummaries> summaries_;
};

using TableCountSnapshotPtr = std::shared_ptr<const TableCountSnapshot>;

// `count` moved by a signed delta: "Count underflow" below 0, "Count overflow" beyond 2^64 - 1.
uint64_t add_count_delta(uint64_t count, int64_t delta);

}  // namespace quorva::database
