#include "database/bootstrap_model/user_facing.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/document/parsed_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/component_registry.h"
#include "base/error/panic.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::database::bootstrap_model {

namespace {

using common::document::PendingDocument;
using common::document::ResolvedDocument;
using common::types::IndexName;
using common::types::StableIndexName;
using common::types::WriteTimestamp;

quorva::metrics::Lazy<quorva::metrics::Counter> VIRTUAL_TABLE_QUERY_TOTAL{[] {
  return quorva::metrics::register_counter("virtual_table_query_requests_total",
                                           "Number of times virtual table query path is called");
}};
quorva::metrics::Lazy<quorva::metrics::Counter> VIRTUAL_TABLE_GET_TOTAL{[] {
  return quorva::metrics::register_counter("virtual_table_get_requests_total",
                                           "Number of times virtual table get path is called");
}};

errors::Error cannot_find_table(value::TableNumber number) {
  return errors::Error(fmt::format("cannot find table with id {}", number.value()));
}

// The id's tablet in `ns` with the table's name, or none when no table of the namespace has the
// id's number.
std::optional<std::pair<value::ResolvedDocumentId, value::TableName>> resolve_if_exists(
    Transaction& tx, const value::TableNamespace& ns, const value::DeveloperDocumentId& id) {
  value::NamespacedTableMapping view = tx.table_mapping().namespace_view(ns);
  std::optional<value::TableName> table = view.name_by_number_if_exists(id.table());
  if (!table.has_value()) return std::nullopt;
  std::optional<value::TabletIdAndTableNumber> tablet = view.id_and_number_if_exists(*table);
  if (!tablet.has_value()) throw cannot_find_table(id.table());
  return std::make_pair(value::ResolvedDocumentId{tablet->tablet_id, id}, std::move(*table));
}

}  // namespace

std::optional<indexing::RangeRequest> start_index_range(Transaction& tx,
                                                        const IndexRangeRequest& request) {
  if (request.interval.is_empty()) return std::nullopt;
  const uint64_t max_size = std::min(request.max_size, kMaxIndexRangePageRows);
  const auto& v = request.stable_index_name.variant();
  if (const auto* physical = std::get_if<StableIndexName::Physical>(&v)) {
    const value::TableMapping& tables = tx.table_mapping();
    value::TableName table = tables.tablet_name(physical->name.table());
    IndexName printable = physical->name.map_table([&](const value::TabletId&) { return table; });
    return indexing::RangeRequest{physical->name, std::move(printable), request.interval,
                                  request.order, max_size};
  }
  if (const auto* virtual_name = std::get_if<StableIndexName::Virtual>(&v)) {
    quorva::metrics::log_counter(*VIRTUAL_TABLE_QUERY_TOTAL, 1);
    return indexing::RangeRequest{virtual_name->tablet_name, virtual_name->name, request.interval,
                                  request.order, max_size};
  }
  return std::nullopt;
}

runtime::Future<std::map<BatchKey, IndexRangeResult>> index_range_batch(
    Transaction& tx, std::map<BatchKey, IndexRangeRequest> requests) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::index_range_batch");
  std::map<BatchKey, IndexRangeResult> answers;
  std::vector<BatchKey> keys;
  std::vector<indexing::RangeRequest> ranges;
  for (const auto& [key, request] : requests) {
    try {
      std::optional<indexing::RangeRequest> range = start_index_range(tx, request);
      if (!range.has_value()) {
        answers.emplace(key, IndexRangeResponse{{}, common::interval::CursorPosition::end()});
        continue;
      }
      keys.push_back(key);
      ranges.push_back(std::move(*range));
    } catch (const errors::Error& e) {
      answers.emplace(key, e);
    }
  }
  if (ranges.empty()) co_return answers;
  std::vector<const indexing::RangeRequest*> pointers;
  pointers.reserve(ranges.size());
  for (const auto& r : ranges) pointers.push_back(&r);
  std::vector<IndexRangeResult> results;
  try {
    results = co_await tx.index().range_batch(std::move(pointers));
  } catch (const errors::Error& e) {
    // The batched read failed as a whole: every range of it answers with that error.
    for (BatchKey key : keys) answers.insert_or_assign(key, e);
    co_return answers;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i < results.size()) {
      answers.insert_or_assign(keys[i], std::move(results[i]));
    } else {
      answers.insert_or_assign(keys[i], errors::Error("batch_key missing"));
    }
  }
  QUORVA_CHECK(answers.size() == requests.size(), "index_range_batch lost a batch key");
  co_return answers;
}

// ---- UserFacingModel ----

value::ResolvedDocumentId UserFacingModel::resolve(const value::DeveloperDocumentId& id) {
  value::NamespacedTableMapping view = tx_.table_mapping().namespace_view(ns_);
  std::optional<value::TableName> table = view.name_by_number_if_exists(id.table());
  if (!table.has_value()) throw cannot_find_table(id.table());
  std::optional<value::TabletIdAndTableNumber> tablet = view.id_and_number_if_exists(*table);
  if (!tablet.has_value()) throw cannot_find_table(id.table());
  return value::ResolvedDocumentId{tablet->tablet_id, id};
}

void UserFacingModel::check_system_write(const value::DeveloperDocumentId& id,
                                         std::string_view operation) {
  if (tx_.is_system(ns_, id.table()) && !is_system_or_admin(tx_)) {
    throw errors::into_error(unauthorized_error(operation));
  }
}

runtime::Future<std::optional<DocumentAndTs>> UserFacingModel::get_with_ts(
    value::DeveloperDocumentId id, ClientVersionOpt version) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::get_with_ts");
  auto resolved = resolve_if_exists(tx_, ns_, id);
  if (!resolved.has_value()) co_return std::nullopt;
  if (tx_.virtual_system_mapping().primary_system_to_virtual_table(resolved->second) != nullptr) {
    quorva::metrics::log_counter(*VIRTUAL_TABLE_GET_TOTAL, 1);
    co_return co_await VirtualTable(tx_).get(ns_, id, std::move(version));
  }
  auto found = co_await tx_.get_inner(resolved->first, std::move(resolved->second));
  if (!found.has_value()) co_return std::nullopt;
  co_return DocumentAndTs{DeveloperDocument::from_resolved(found->first), found->second};
}

runtime::Future<value::DeveloperDocumentId> UserFacingModel::insert(value::TableName table,
                                                                    value::QuorvaObject value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::insert");
  co_await require_active_component();
  if (tx_.virtual_system_mapping().is_virtual_table(table)) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ReadOnlyTable", fmt::format("{} is a read-only table", table.to_string())));
  }
  // Drawn before the name check: a refused insert still advances the creation-time counter.
  const value::InternalId internal_id = tx_.id_generator().generate_internal();
  const common::document::CreationTime creation_time = tx_.take_next_creation_time();
  if (table.is_system()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidTableName",
        fmt::format("Invalid table name {} starts with metadata prefix '_'", table.to_string())));
  }
  co_await TableModel(tx_).insert_table_metadata(ns_, table);
  std::optional<value::TabletIdAndTableNumber> table_id =
      tx_.table_mapping().namespace_view(ns_).id_and_number_if_exists(table);
  if (!table_id.has_value()) throw errors::into_error(value::table_does_not_exist(table));
  value::ResolvedDocumentId id{table_id->tablet_id,
                               value::DeveloperDocumentId(table_id->table_number, internal_id)};
  PendingDocument document = PendingDocument::make(
      id, creation_time, value::PendingValue(value::QuorvaValue(std::move(value))));
  value::ResolvedDocumentId inserted = co_await tx_.insert_pending_document(std::move(document));
  co_return inserted.developer_id;
}

runtime::Future<PendingDocument> UserFacingModel::replace(value::DeveloperDocumentId id,
                                                          value::QuorvaObject value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::replace");
  check_system_write(id, "replace");
  co_await require_active_component();
  value::ResolvedDocumentId resolved = resolve(id);
  co_return co_await tx_.replace_inner(resolved, std::move(value));
}

runtime::Future<PendingDocument> UserFacingModel::patch(value::DeveloperDocumentId id,
                                                        PatchValue patch) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::patch");
  check_system_write(id, "patch");
  co_await require_active_component();
  value::ResolvedDocumentId resolved = resolve(id);
  co_return co_await tx_.patch_inner(resolved, std::move(patch));
}

runtime::Future<DeveloperDocument> UserFacingModel::delete_document(
    value::DeveloperDocumentId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::delete");
  check_system_write(id, "delete");
  co_await require_active_component();
  value::ResolvedDocumentId resolved = resolve(id);
  ResolvedDocument deleted = co_await tx_.delete_inner(resolved);
  co_return DeveloperDocument::from_resolved(deleted);
}

void UserFacingModel::record_read_document(const common::document::PackedDocument& document,
                                           const value::TableName& table_name) {
  const ComponentId component = ns_.component_id().value_or(ComponentId::root());
  common::components::ComponentPath path =
      tx_.component_registry().must_component_path(component, tx_.reads());
  tx_.reads().record_read_document(path, table_name, document.size(), tx_.usage_tracker().get(),
                                   &tx_.virtual_system_mapping(), tx_.limits());
  tx_.count_row_read(document.id().tablet_id);
}

runtime::Future<void> UserFacingModel::require_active_component() {
  const std::optional<ComponentId>& component = ns_.component_id();
  if (!component.has_value() || component->is_root()) co_return;
  // The component's record in `_components` of the global namespace, read through the
  // transaction so that unmounting it conflicts with this write.
  const value::DeveloperDocumentId record_id(
      value::TableNumber::try_from(*component->table_number()),
      value::InternalId(*component->internal_id()));
  const value::TabletIdAndTableNumber components =
      tx_.table_mapping()
          .namespace_view(value::TableNamespace::global())
          .id(value::TableName::from_str(kComponentsTableName));
  std::optional<ResolvedDocument> document =
      co_await tx_.get(value::ResolvedDocumentId{components.tablet_id, record_id});
  if (!document.has_value()) {
    throw errors::Error(fmt::format("Component not found for id: {}", record_id.encode()));
  }
  std::optional<ParsedComponentDocument> parsed;
  try {
    parsed.emplace(common::document::parse_document<ComponentMetadata>(*document));
  } catch (errors::Error& e) {
    throw std::move(e).context(
        fmt::format("Failed to parse document id: {}", document->id().display()));
  }
  if ((*parsed)->state == common::components::ComponentState::Unmounted) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "UnmountedComponent",
        "Cannot perform write operations in an unmounted component. Make sure your component is "
        "installed in your `quorva.config.ts` file."));
  }
}

// ---- VirtualTable ----

runtime::Future<DeveloperDocument> VirtualTable::system_to_virtual_doc(ResolvedDocument doc,
                                                                       ClientVersionOpt version) {
  if (!version.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidClientVersion", "Upgrade to NPM version 1.6.1 or above to access system tables"));
  }
  common::virtual_system_mapping::VirtualSystemMapping mapping = tx_.virtual_system_mapping();
  value::TableMapping tables = tx_.table_mapping();
  value::TableName table = tables.tablet_name(doc.id().tablet_id);
  std::shared_ptr<const common::virtual_system_mapping::VirtualSystemDocMapper> mapper =
      mapping.system_to_virtual_doc_mapper(table);
  if (mapper == nullptr) {
    throw errors::Error("System document cannot be converted to a virtual document");
  }
  value::QuorvaObject object =
      co_await mapper->system_to_virtual_doc(tx_, mapping, std::move(doc), tables, *version);
  co_return DeveloperDocument::from_object(std::move(object));
}

runtime::Future<std::optional<DocumentAndTs>> VirtualTable::get(value::TableNamespace ns,
                                                                value::DeveloperDocumentId id,
                                                                ClientVersionOpt version) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::VirtualTable::get");
  auto resolved = resolve_if_exists(tx_, ns, id);
  if (!resolved.has_value()) throw cannot_find_table(id.table());
  auto found = co_await tx_.get_inner(resolved->first, std::move(resolved->second));
  if (!found.has_value()) co_return std::nullopt;
  const WriteTimestamp ts = found->second;
  DeveloperDocument doc = co_await system_to_virtual_doc(std::move(found->first), std::move(version));
  co_return DocumentAndTs{std::move(doc), ts};
}

}  // namespace quorva::database::bootstrap_model
