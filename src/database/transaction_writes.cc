// Document writes of a transaction. Every write passes `apply_validated_write`, which prepares the
// changes of the index view and the three registries, lets the write set check limits and record
// the write's dependency reads, and only then applies the prepared changes: a refused write leaves
// the view and the registries as they were.
// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/json/json.h"
#include "common/runtime/join_set.h"
#include "common/tracing/span.h"
#include "database/snapshot.h"
#include "database/table_dependency.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"

namespace quorva::database {

namespace {

using common::document::PendingDocument;
using common::document::PendingDocumentUpdate;
using common::document::ResolvedDocument;
using common::types::WriteTimestamp;

errors::Error nonexistent_document(std::string_view verb, const value::ResolvedDocumentId& id) {
  return errors::Error(errors::ErrorMetadata::bad_request(
      "NonexistentDocument", fmt::format("{} on nonexistent document ID {}", verb, id.display())));
}

// The value of a pending document, placeholders included.
value::PendingValue pending_value_of(const PendingDocument& document) {
  if (const ResolvedDocument* resolved = document.as_resolved()) {
    return value::PendingValue(value::QuorvaValue(resolved->value()));
  }
  // The uncommitted JSON form writes placeholders as {"$commitTs":null} and reads them back.
  return value::PendingValue::from_uncommitted_json(
      json::parse(document.to_uncommitted_internal_json()));
}

}  // namespace

void Transaction::apply_validated_write(const value::ResolvedDocumentId& id,
                                        std::optional<OldDocument> old,
                                        std::optional<PendingDocument> new_document) {
  // 1. Is the written table a system table?
  const bool is_system = table_mapping().is_system_tablet(id.tablet_id);
  // 2. The new version as the checks see it: placeholders at the largest timestamp.
  std::optional<ResolvedDocument> resolved_new;
  if (new_document) resolved_new = new_document->to_document_with_max_commit_ts().get();
  // 3. User documents are held to the size limit here; system documents are not.
  if (!is_system && resolved_new) resolved_new->check_user_size();
  // 4.
  const BootstrapTableIds bootstrap = bootstrap_table_ids();

  // 5. Prepare every change before applying any.
  std::optional<ResolvedDocument> old_document;
  if (old) old_document = old->first;
  TransactionIndex::Update index_update =
      index_.pending_mut().begin_update(old_document, resolved_new);
  const value::TableMapping& mapping = table_mapping_no_deps();
  SchemaRegistry::Update schema_update = schema_registry_.pending_mut().begin_update(
      mapping, id, old_document ? &*old_document : nullptr,
      resolved_new ? &*resolved_new : nullptr);
  ComponentRegistry::Update component_update = component_registry_.pending_mut().begin_update(
      mapping, id, old_document ? &*old_document : nullptr,
      resolved_new ? &*resolved_new : nullptr);
  // An index write never changes the table registry and a table write never changes the index
  // registry, so the registry as the index update leaves it is the current one for every write
  // whose table change is checked against it.
  IndexRegistryTableChecks checks(index_.pending().index_registry());
  TableRegistry::Update table_update = table_registry_.pending_mut().begin_update(
      checks, id, old_document ? &old_document->value() : nullptr,
      resolved_new ? &resolved_new->value() : nullptr);

  // 6. Counters that stay even when the write set refuses the write.
  TableStats& stats = stats_[id.tablet_id];
  if (!old) stats.rows_created += 1;
  if (!new_document) stats.rows_deleted += 1;
  const int64_t delta = (!old && new_document) ? 1 : (old && !new_document) ? -1 : 0;

  // 7. Limits and dependency reads.
  writes_.pending_mut().update(bootstrap, is_system, reads_, id, std::move(old),
                               std::move(new_document), limits_);
  // 8.
  stats.rows_written += 1;
  // 9. Nothing below can fail.
  std::move(index_update).apply();
  std::move(table_update).apply();
  std::move(schema_update).apply();
  std::move(component_update).apply();
  // 10.
  table_count_deltas_[id.tablet_id] += delta;
}

runtime::Future<value::ResolvedDocumentId> Transaction::insert_pending_document(
    PendingDocument document) {
  const value::TableNamespace ns = table_mapping().tablet_namespace(document.id().tablet_id);
  ResolvedDocument resolved = document.to_document_with_max_commit_ts().get();
  co_await enforce_schema(ns, resolved);
  const value::ResolvedDocumentId id = document.id();
  apply_validated_write(id, std::nullopt, std::move(document));
  co_return id;
}

runtime::Future<PendingDocument> Transaction::replace_inner(value::ResolvedDocumentId id,
                                                            value::QuorvaObject value) {
  auto result =
      co_await replace_inner(id, value::PendingValue(value::QuorvaValue(std::move(value))));
  co_return result;
}

runtime::Future<PendingDocument> Transaction::replace_inner(value::ResolvedDocumentId id,
                                                            value::PendingValue value) {
  co_await runtime::consume_budget();
  value::TableName table_name = table_mapping().tablet_name(id.tablet_id);
  const value::TableNamespace ns = table_mapping().tablet_namespace(id.tablet_id);
  auto current = co_await get_inner(id, std::move(table_name));
  if (!current) throw nonexistent_document("Replace", id);
  PendingDocument new_document =
      PendingDocument::make(id, current->first.creation_time(), std::move(value));
  PendingDocument old_pending = old_pending_document(current->first, current->second);
  if (new_document == old_pending) co_return new_document;
  ResolvedDocument resolved = new_document.to_document_with_max_commit_ts().get();
  co_await enforce_schema(ns, resolved);
  apply_validated_write(id, OldDocument(std::move(current->first), current->second), new_document);
  co_return new_document;
}

runtime::Future<PendingDocument> Transaction::patch_inner(value::ResolvedDocumentId id,
                                                          PatchValue patch) {
  co_await runtime::consume_budget();
  value::TableName table_name = table_mapping().tablet_name(id.tablet_id);
  const value::TableNamespace ns = table_mapping().tablet_namespace(id.tablet_id);
  auto current = co_await get_inner(id, std::move(table_name));
  if (!current) throw nonexistent_document("Update", id);
  PendingDocument old_pending = old_pending_document(current->first, current->second);
  value::PendingValue patched = std::move(patch).apply(pending_value_of(old_pending));
  PendingDocument new_document =
      PendingDocument::make(id, current->first.creation_time(), std::move(patched));
  if (new_document == old_pending) co_return new_document;
  ResolvedDocument resolved = new_document.to_document_with_max_commit_ts().get();
  co_await enforce_schema(ns, resolved);
  apply_validated_write(id, OldDocument(std::move(current->first), current->second), new_document);
  co_return new_document;
}

runtime::Future<ResolvedDocument> Transaction::delete_inner(value::ResolvedDocumentId id) {
  co_await runtime::consume_budget();
  value::TableName table_name = table_mapping().tablet_name(id.tablet_id);
  auto current = co_await get_inner(id, std::move(table_name));
  if (!current) throw nonexistent_document("Delete", id);
  ResolvedDocument deleted = current->first;
  apply_validated_write(id, OldDocument(std::move(current->first), current->second), std::nullopt);
  co_return deleted;
}

void Transaction::merge_writes(std::vector<PendingDocumentUpdate> updates) {
  if (is_nested()) throw errors::Error("Nested transaction in progress");
  const Writes::UpdateMap existing = writes_.pending().updates();
  const BootstrapTableIds bootstrap = bootstrap_table_ids();

  if (updates.size() > 1) {
    using Key = std::pair<uint64_t, value::ResolvedDocumentId>;
    std::vector<std::pair<Key, size_t>> keys;
    keys.reserve(updates.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      std::optional<common::document::DocumentRef> new_doc =
          updates[i].new_document_with_max_commit_ts();
      keys.emplace_back(
          table_dependency_sort_key(bootstrap, updates[i].id, new_doc ? &new_doc->get() : nullptr),
          i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PendingDocumentUpdate> sorted;
    sorted.reserve(updates.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(updates[i]));
    updates = std::move(sorted);
  }

  size_t preserved = 0;
  for (PendingDocumentUpdate& update : updates) {
    if (const Update* held = existing.find(update.id)) {
      if (**held != update) {
        throw errors::Error(
            fmt::format("Conflicting updates for document {}", update.id.display()));
      }
      ++preserved;
      continue;
    }
    if (update.new_document && update.new_document->creation_time() >= next_creation_time_) {
      next_creation_time_ = update.new_document->creation_time();
      next_creation_time_.increment();
    }
    std::optional<OldDocument> old;
    if (update.old_document) {
      old = OldDocument(std::move(update.old_document->first),
                        WriteTimestamp::committed(update.old_document->second));
    }
    apply_validated_write(update.id, std::move(old), std::move(update.new_document));
  }
  QUORVA_CHECK(preserved == existing.size(), "Existing write was not preserved");
}

void Transaction::apply_function_runner_tx(common::types::RepeatableTimestamp begin_ts,
                                           TransactionReadSet reads,
                                           std::vector<PendingDocumentUpdate> updates,
                                           const std::map<value::TabletId, uint64_t>& rows_read) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::transaction::Transaction::apply_function_runner_tx");
  if (begin_ts.ts() != begin_timestamp().ts()) throw errors::Error("Timestamp mismatch");
  reads_.merge(std::move(reads));
  merge_writes(std::move(updates));
  for (const auto& [tablet, n] : rows_read) stats_[tablet].rows_read += n;
}

}  // namespace quorva::database
