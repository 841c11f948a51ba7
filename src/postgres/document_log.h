#pragma once
// Reading the document log: one `documents` row decoded into a log entry, and the paged read of
// the log in either order, whole or for one table, optionally with each revision's previous
// document.
#include <optional>

#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "common/persistence/timestamp_range.h"
#include "postgres/index_scan.h"

namespace quorva::postgres {

// Columns 0-5 (id, ts, table_id, json_value, deleted, prev_ts) of a `documents` row.
common::persistence::DocumentLogEntry row_to_document(const Row& row);

struct LoadDocumentsArgs {
  common::persistence::TimestampRange range = common::persistence::TimestampRange::all();
  common::interval::Order order = common::interval::Order::Asc;
  uint32_t page_size = 1;
  std::optional<value::TabletId> tablet;
  bool with_prev_values = false;
  common::persistence::RetentionValidatorPtr retention_validator;
};

// The revisions with ts in the range, ordered by (ts, table id, id) in the read's order, read a
// page at a time with keyset pagination; each page on a connection of its own, given back (and
// checked against retention) before any of its rows is handed out.
common::persistence::BoxStream<common::persistence::RevisionPair> load_revision_pairs(
    IndexScanTarget target, LoadDocumentsArgs args);
common::persistence::BoxStream<common::persistence::DocumentLogEntry> load_documents(
    IndexScanTarget target, LoadDocumentsArgs args);

// The statement text of one combination (exposed for tests).
std::string load_documents_statement(common::interval::Order order, bool tablet_filter,
                                     bool with_prev_values, bool multitenant);

}  // namespace quorva::postgres
