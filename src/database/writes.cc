#include "database/writes.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/fmt/format.h"
#include "common/index/index_key.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "value/sorting.h"

namespace quorva::database {

namespace {

using common::document::PendingDocumentUpdate;
using common::interval::BinaryKey;
using common::interval::Interval;
using common::types::IndexDescriptor;
using common::types::IndexedFields;

BinaryKey by_id_key(const value::DeveloperDocumentId& id) {
  return BinaryKey(common::index::IndexKey({}, id).to_bytes().bytes());
}

const IndexedFields& table_id_fields() {
  static const IndexedFields fields({common::bootstrap_model::TABLE_ID_FIELD_PATH()});
  return fields;
}

void record_dependency_reads(const BootstrapTableIds& bootstrap, TransactionReadSet& reads,
                             const value::ResolvedDocumentId& id) {
  const value::TabletId& tablet = id.tablet_id;
  const auto tables_by_id = TabletIndexName::by_id(bootstrap.tables_id.tablet_id);
  if (bootstrap.is_tables_table(tablet) || bootstrap.is_index_table(tablet)) {
    reads.record_indexed_derived(tables_by_id, IndexedFields::by_id(), Interval::all());
    reads.record_indexed_derived(TabletIndexName::by_id(bootstrap.index_id), IndexedFields::by_id(),
                                 Interval::all());
    return;
  }
  // The `_tables` record of the written table: its id is the tablet id.
  value::DeveloperDocumentId table_record(bootstrap.tables_id.table_number,
                                          value::InternalId(tablet.bytes));
  reads.record_indexed_derived(tables_by_id, IndexedFields::by_id(),
                               Interval::singleton(by_id_key(table_record)));
  // The table's index records.
  std::vector<std::optional<value::QuorvaValue>> values;
  values.emplace_back(common::bootstrap_model::index_metadata_serialize_tablet_id(tablet));
  value::SortKeyBuffer prefix = value::values_to_bytes(values);
  reads.record_indexed_derived(TabletIndexName::create(bootstrap.index_id, "by_table_id"),
                               table_id_fields(), Interval::prefix(BinaryKey(std::move(prefix))));
}

}  // namespace

void Writes::update(const BootstrapTableIds& bootstrap, bool is_system, TransactionReadSet& reads,
                    const value::ResolvedDocumentId& id, std::optional<OldDocument> old,
                    std::optional<common::document::PendingDocument> new_document,
                    const TransactionLimits& limits) {
  const Update* existing = updates_.find(id);

  // 1. Insert check.
  if (!old) {
    if (existing != nullptr) throw errors::Error("Duplicate insert");
    reads.record_indexed_derived(TabletIndexName::by_id(id.tablet_id), IndexedFields::by_id(),
                                 Interval::prefix(by_id_key(id.developer_id)));
  }
  // 2. Dependency reads.
  record_dependency_reads(bootstrap, reads, id);

  // 3, 4. Size, counters and limits.
  const uint64_t size = new_document ? new_document->size_and_nesting().first : 0;
  if (is_system) {
    const uint64_t before = system_size_.documents;
    system_size_.documents += 1;
    system_size_.bytes += size;
    if (before >= common::knobs::TRANSACTION_MAX_SYSTEM_NUM_WRITES.get()) {
      throw errors::Error(fmt::format("Too many system document writes in a single transaction: {}",
                                      system_size_.documents));
    }
    if (system_size_.bytes > common::knobs::TRANSACTION_MAX_SYSTEM_WRITE_SIZE_BYTES.get()) {
      throw errors::Error(
          fmt::format("Too many bytes written in system tables in a single transaction: {}",
                      system_size_.bytes));
    }
  } else {
    const uint64_t before = user_size_.documents;
    user_size_.documents += 1;
    user_size_.bytes += size;
    if (before >= limits.documentsWritten) {
      throw errors::Error(errors::ErrorMetadata::pagination_limit(
          "TooManyWrites", fmt::format("Too many writes in a single function execution (limit: {})",
                                       limits.documentsWritten)));
    }
    if (user_size_.bytes > limits.bytesWritten) {
      throw errors::Error(errors::ErrorMetadata::pagination_limit(
          "TooManyBytesWritten",
          fmt::format("Too many bytes written in a single function execution (limit: {})",
                      common::format::format_bytes(limits.bytesWritten))));
    }
  }

  // 5. Coalescing.
  std::optional<std::pair<common::document::ResolvedDocument, sync_types::Timestamp>> old_version;
  if (existing != nullptr) {
    const PendingDocumentUpdate& e = **existing;
    auto e_new = e.new_document_with_max_commit_ts();
    const bool consistent = e_new ? (old && old->first == **e_new) : !old;
    if (!consistent) {
      throw errors::Error(
          "Inconsistent update: The old update's new document does not match the new "
          "document's old update");
    }
    if (old && !old->second.is_pending()) {
      throw errors::Error(fmt::format(
          "Inconsistent update: The new document's old update timestamp should be Pending but "
          "is {}",
          old->second.debug_string()));
    }
    old_version = e.old_document;
  } else if (old) {
    if (old->second.is_pending()) {
      throw errors::Error("Old document timestamp is Pending, but there is no pending write");
    }
    old_version.emplace(std::move(old->first), *old->second.committed_ts());
  }

  // 6. `_index` documents created by this transaction.
  if (bootstrap.is_index_table(id.tablet_id)) {
    if (old_version || !new_document) {
      new_index_document_ids_.erase(id);
    } else {
      new_index_document_ids_.insert_or_assign(id, true);
    }
  }

  // 7. Store.
  updates_.insert_or_assign(id, std::make_shared<PendingDocumentUpdate>(PendingDocumentUpdate{
                                    id, std::move(old_version), std::move(new_document)}));
}

const common::document::PendingDocumentUpdate* Writes::get(
    const value::ResolvedDocumentId& id) const {
  const Update* u = updates_.find(id);
  return u != nullptr ? u->get() : nullptr;
}

std::vector<Update> Writes::coalesced_writes() const {
  std::vector<Update> out;
  out.reserve(updates_.size());
  for (const auto& [id, update] : updates_) out.push_back(update);
  return out;
}

std::vector<common::document::PendingDocumentUpdate> Writes::into_coalesced_writes() && {
  std::vector<Update> shared = coalesced_writes();
  updates_.clear();
  std::vector<PendingDocumentUpdate> out;
  out.reserve(shared.size());
  for (Update& u : shared) {
    if (u.use_count() == 1) {
      out.push_back(std::move(*u));
    } else {
      out.push_back(*u);
    }
  }
  return out;
}

std::vector<value::ResolvedDocumentId> Writes::generated_ids() const {
  std::vector<value::ResolvedDocumentId> out;
  for (const auto& [id, update] : updates_) {
    if (!update->old_document) out.push_back(id);
  }
  return out;
}

std::vector<value::ResolvedDocumentId> Writes::new_index_document_ids() const {
  std::vector<value::ResolvedDocumentId> out;
  for (const auto& [id, present] : new_index_document_ids_) out.push_back(id);
  return out;
}

}  // namespace quorva::database
