#include "model/snapshot_imports/snapshot_imports.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>

#include "common/document/resolved_document.h"
#include "common/query/query.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/builtin.h"

namespace quorva::model::snapshot_imports {

value::TableName SnapshotImportsTable::table_name() {
  static const value::TableName name = builtin_table_name("_snapshot_imports");
  return name;
}

runtime::Future<std::optional<ParsedSnapshotImport>> SnapshotImportModel::get(
    value::DeveloperDocumentId id) {
  auto doc = co_await database::query_system(tx_, value::TableNamespace::global(),
                                             database::SystemIndex<SnapshotImportsTable>::by_id())
                 .eq_str(id.encode())
                 .exact_key()
                 .unique();
  if (!doc.has_value()) co_return std::nullopt;
  co_return **doc;
}

runtime::Future<ParsedSnapshotImport> SnapshotImportModel::must_get(value::DeveloperDocumentId id) {
  std::optional<ParsedSnapshotImport> doc = co_await get(id);
  if (!doc.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::not_found(
        "ImportNotFound", fmt::format("import {} not found", id.encode())));
  }
  co_return std::move(*doc);
}

runtime::Future<std::optional<ParsedSnapshotImport>> SnapshotImportModel::import_in_state(
    ImportState state) {
  value::QuorvaObject stored = state.to_object();
  const value::QuorvaValue* tag = stored.get("state");
  if (tag == nullptr) throw errors::Error("should have state field");
  common::query::Query query = common::query::Query::full_table_scan(
      SnapshotImportsTable::table_name(), common::query::Order::Asc);
  query.filter(common::query::Expression::eq(
      common::query::Expression::field(builtin_field("state.state")),
      common::query::Expression::literal(*tag)));
  database::query::ResolvedQuery q = database::query::ResolvedQuery::new_bounded(
      tx_, value::TableNamespace::global(), std::move(query),
      database::query::QueryPaging::unpaged(), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);
  std::optional<common::document::ResolvedDocument> doc = co_await q.next(tx_, std::nullopt);
  if (!doc.has_value()) co_return std::nullopt;
  co_return common::document::parse_document<SnapshotImport>(std::move(*doc));
}

runtime::Future<void> SnapshotImportModel::update_state(
    value::DeveloperDocumentId id, std::function<ImportState(ImportState)> change) {
  ParsedSnapshotImport current = co_await must_get(id);
  ImportState next = change(current->state);
  check_transition(current->state, next);
  value::FieldMap patch;
  patch.insert_or_assign(value::FieldName::from_str("state"), value::QuorvaValue(next.to_object()));
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, value::TableNamespace::global())
      .patch(current.id(),
             database::PatchValue::from_object(value::QuorvaObject::try_from(std::move(patch))));
}

runtime::Future<void> SnapshotImportModel::fail_import(value::DeveloperDocumentId id,
                                                       std::string error_message) {
  // Made before the co_await: g++ 12 mishandles a capturing temporary inside one.
  std::function<ImportState(ImportState)> change = [message = std::move(error_message)](ImportState) {
    return ImportState{ImportState::Failed{message}};
  };
  co_await update_state(id, std::move(change));
}

runtime::Future<void> SnapshotImportModel::update_checkpoints(
    value::DeveloperDocumentId id, std::function<void(std::vector<ImportTableCheckpoint>&)> change) {
  ParsedSnapshotImport current = co_await must_get(id);
  SnapshotImport record = current.value();
  std::vector<ImportTableCheckpoint> list = std::move(record.checkpoints).value_or(
      std::vector<ImportTableCheckpoint>{});
  change(list);
  record.checkpoints = std::move(list);
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace(current.id(), record.to_object());
}

}  // namespace quorva::model::snapshot_imports
