#pragma once
// Deleted-table document deletion ("retention_tablet_deletion"): removes every stored document
// of the tables that were in the `Deleting` state when the database loaded, once the document
// bound has passed the moment each entered that state (no permitted snapshot can still read the
// table). Each finished table is reported on the deleted-tablet channel, whose receiver removes
// the table's `_tables` row. Tables deleted while the process runs wait for the next start.
//
// A closed channel (its receiver was dropped, as when the system-table cleanup is switched off)
// is logged once and otherwise ignored: the documents of every later table are still deleted.
#include <map>

#include "database/retention/retention.h"

namespace quorva::database::retention {

// The tables in `Deleting` of the snapshot's in-memory `_tables.by_id` index, each with the
// timestamp of its row. "Expected to find `_tables.by_id` in in-memory index" when that index is
// not held; a row that does not parse fails.
std::map<value::TabletId, Timestamp> tablets_to_delete(const Snapshot& snapshot,
                                                       const IndexId& tables_by_id);

struct TabletDeletionWorker {
  runtime::RuntimePtr runtime;
  cp::PersistencePtr persistence;
  BoundsReader bounds;
  runtime::WatchReceiver<RepeatableTimestamp> bound_receiver;
  runtime::RateLimiterPtr rate_limiter;
  DeletedTabletSender sender;
  std::map<value::TabletId, Timestamp> pending;
  // Set once a send found the channel closed.
  bool channel_closed_logged = false;
};

// One pass over the pending tables: the ones still pending (their row at or above `bound`).
runtime::Future<std::map<value::TabletId, Timestamp>> delete_documents_in_tablets(
    TabletDeletionWorker& worker, RepeatableTimestamp bound);

runtime::Future<void> go_delete_table_documents(TabletDeletionWorker worker);

}  // namespace quorva::database::retention
