#pragma once
// The tables a data sync exports, resolved against one database snapshot: each selected tablet
// with the id of its `by_id` index, in ascending tablet-id order. Built afresh on every page, so
// a changed selection, or a table created, replaced or deleted, takes effect on the next page.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/types/index_name.h"
#include "database/snapshot.h"
#include "database/streaming_export.h"
#include "streaming_export/sync_cursor.h"

namespace quorva::streaming_export {

struct NamedTable {
  value::TabletId tablet_id;
  ComponentPath component;
  value::TableName table;
};

class ResolvedStreamingExportFilter {
 public:
  // Walks the snapshot's tablets in ascending order and keeps those `filter` selects
  // (`database::streaming_export_table_filter`: an orphaned table is left out with a warning);
  // "by_id index for {} missing" for a kept tablet without one.
  static ResolvedStreamingExportFilter resolve(const database::Snapshot& snapshot,
                                               const database::StreamingExportFilter& filter);

  const std::map<value::TabletId, common::types::IndexId>& tables() const { return tables_; }

  // Every tablet of the filter with its component path and name at `snapshot` (`resolve_name`);
  // the first that cannot be named fails the listing.
  std::vector<NamedTable> named(const database::Snapshot& snapshot) const;

 private:
  std::map<value::TabletId, common::types::IndexId> tables_;
};

// The component path and name of each of `names` whose tablet is not in `except`, in ascending
// tablet-id order (the truncates of a page: tables the received cursor did not hold).
std::vector<std::pair<ComponentPath, value::TableName>> names_not_in(
    const std::map<value::TabletId, std::pair<ComponentPath, value::TableName>>& names,
    const std::set<value::TabletId>& except);

// Every component of the snapshot by id (the root maps to the empty path).
std::map<ComponentId, ComponentPath> component_paths(const database::Snapshot& snapshot);

}  // namespace quorva::streaming_export
