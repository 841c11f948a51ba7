#pragma once
// The write set of a transaction: one coalesced update per document it changed (the document as
// it was before the transaction, and as the transaction leaves it), the write counters held to the
// write limits, and the `_index` documents this transaction created.
//
// Every write also records, in the read set, the reads that make it conflict with concurrent
// changes of the same id, of the table's existence and of the table's indexes.
//
// The sets are persistent, so copying the write set for a sub-transaction costs O(1); updates
// are shared pointers, never changed once stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/types/repeatable_timestamp.h"
#include "database/bootstrap_table_ids.h"
#include "database/limits.h"
#include "database/reads.h"
#include "value/document_id.h"

namespace quorva::database {

using Update = std::shared_ptr<common::document::PendingDocumentUpdate>;

// Writes to one kind of table.
struct WriteSize {
  uint64_t documents = 0;
  uint64_t bytes = 0;
  friend bool operator==(const WriteSize&, const WriteSize&) = default;
};

// A document version as a write found it: the document and when it was written.
using OldDocument = std::pair<common::document::ResolvedDocument, common::types::WriteTimestamp>;

class Writes {
 public:
  using UpdateMap = persistent::PersistentMap<value::ResolvedDocumentId, Update>;
  using IdSet = persistent::PersistentMap<value::ResolvedDocumentId, bool>;

  Writes() = default;

  // Stages one write of document `id`: `old` is the version the write replaces (none for an
  // insert), `new_document` the version it leaves (none for a delete). In order:
  //   1. an insert of an id already written fails with "Duplicate insert"; otherwise it records
  //      a read of the id's own by_id key;
  //   2. records the dependency reads of the table's record and of its index records (of both
  //      bootstrap tables for a write to `_tables` or `_index`), never counted as intervals;
  //   3. counts the write; user tables are held to `documentsWritten` ("TooManyWrites") and
  //      `bytesWritten` ("TooManyBytesWritten"), system tables to the TRANSACTION_MAX_SYSTEM_*
  //      knobs (plain errors);
  //   4. coalesces with the update already held for `id` ("Inconsistent update: ..." when `old`
  //      is not that update's new version read back).
  // Reads and counters of a failed call stay; the sets change only when the call succeeds.
  void update(const BootstrapTableIds& bootstrap, bool is_system, TransactionReadSet& reads,
              const value::ResolvedDocumentId& id, std::optional<OldDocument> old,
              std::optional<common::document::PendingDocument> new_document,
              const TransactionLimits& limits);

  // The update held for `id`, if any.
  const common::document::PendingDocumentUpdate* get(const value::ResolvedDocumentId& id) const;

  const UpdateMap& updates() const noexcept { return updates_; }
  // The updates in document-id order, still held here.
  std::vector<Update> coalesced_writes() const;
  // The updates in document-id order; each is moved out when nothing else shares it, copied
  // otherwise.
  std::vector<common::document::PendingDocumentUpdate> into_coalesced_writes() &&;
  UpdateMap into_updates() && { return std::move(updates_); }

  // Ids of the documents this transaction created (updates without an old version), in order.
  std::vector<value::ResolvedDocumentId> generated_ids() const;
  // Ids of the `_index` documents this transaction created and that still exist, in order.
  std::vector<value::ResolvedDocumentId> new_index_document_ids() const;

  const WriteSize& user_size() const noexcept { return user_size_; }
  const WriteSize& system_size() const noexcept { return system_size_; }
  bool is_empty() const noexcept { return updates_.empty(); }

 private:
  UpdateMap updates_;
  IdSet new_index_document_ids_;
  WriteSize user_size_;
  WriteSize system_size_;
};

}  // namespace quorva::database
