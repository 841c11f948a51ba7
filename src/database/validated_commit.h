#pragma once
// A commit as the committer hands it to persistence, once its timestamp is fixed and its writes
// are computed: its document writes and index updates in write order, its packed updates for the
// write log, and its place in the pending writes.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/document/resolved_document.h"
#include "common/persistence/rows.h"
#include "database/pending_writes.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::database {

// One document write of a commit.
struct ValidatedDocumentWrite {
  value::ResolvedDocumentId id;
  Timestamp commit_ts;
  // The timestamp of the revision this write replaces; none for an insert.
  std::optional<Timestamp> prev_ts;
  // None for a delete. Its size is `new_document->size()`.
  std::optional<common::document::ResolvedDocument> new_document;
  // How many index rows the write produced.
  uint64_t num_index_rows = 0;
  // The bytes the write adds to vector indexes and to text indexes (0 when in none).
  uint64_t vector_ingress = 0;
  uint64_t text_ingress = 0;
};

struct ValidatedCommit {
  Timestamp commit_ts;
  // In write order.
  std::vector<common::persistence::DatabaseIndexUpdate> index_updates;
  // In write order.
  std::vector<ValidatedDocumentWrite> document_writes;
  // The same writes in packed form, shared with the pending writes and the write log.
  PackedUpdates updates;
  // From `PendingWrites::push_back`; holds the commit timestamp.
  PendingWriteHandle pending_write;
};

}  // namespace quorva::database
