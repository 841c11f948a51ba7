// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/uploaded.h"

#include <fmt/format.h>

#include <set>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/worker.h"
#include "base/log/log.h"
#include "database/bootstrap_model/table.h"

namespace quorva::application::snapshot_import {
namespace {

constexpr std::string_view kTarget = "application::snapshot_import";
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::ImportTableCheckpoint;
using model::snapshot_imports::SnapshotImportModel;
using Key = std::pair<ComponentPath, TableName>;

value::TableNamespace namespace_of(const common::components::ComponentId& id) {
  return id.is_root() ? value::TableNamespace::global() : value::TableNamespace::by_component(id);
}

runtime::Future<bool> mark_waiting(database::Transaction& tx, value::DeveloperDocumentId id,
                                   std::string message, bool require_manual,
                                   std::vector<ImportTableCheckpoint> checkpoints) {
  SnapshotImportModel model(tx);
  std::function<ImportState(ImportState)> change = [message, require_manual](ImportState) {
    return ImportState{ImportState::WaitingForConfirmation{message, require_manual}};
  };
  co_await model.update_state(id, change);
  std::function<void(std::vector<ImportTableCheckpoint>&)> replace =
      [checkpoints](std::vector<ImportTableCheckpoint>& list) { list = checkpoints; };
  co_await model.update_checkpoints(id, replace);
  co_return true;
}

}  // namespace

runtime::Future<ParsedImport> parse_import(const database::Database& db,
                                           storage::StoragePtr storage,
                                           value::DeveloperDocumentId import_id) {
  std::optional<model::snapshot_imports::SnapshotImport> found;
  {
    database::Transaction tx = co_await db.begin_system();
    std::optional<ParsedSnapshotImport> row = co_await SnapshotImportModel(tx).get(import_id);
    if (!row) throw errors::Error("import not found");
    found = row->value();
  }
  const model::snapshot_imports::SnapshotImport& record = *found;
  storage::FullyQualifiedObjectKey key =
      std::holds_alternative<storage::FullyQualifiedObjectKey>(record.object_key)
          ? std::get<storage::FullyQualifiedObjectKey>(record.object_key)
          : storage->fully_qualified_key(std::get<storage::ObjectKey>(record.object_key));
  ParsedImport parsed =
      co_await parse_import_file(record.format, record.component_path, storage, std::move(key));
  if (auto* csv = std::get_if<model::snapshot_imports::ImportFormat::Csv>(&record.format.v)) {
    database::Transaction tx = co_await db.begin_system();
    auto ids = tx.component_registry().component_path_to_ids(record.component_path, tx.reads());
    if (ids) {
      parsed = remap_empty_string_by_schema(tx, namespace_of(ids->second), csv->table,
                                            std::move(parsed));
    }
  }
  co_return parsed;
}

runtime::Future<ImportSummary> summarize_import(const database::Database& db,
                                                const ParsedSnapshotImport& import,
                                                ParsedImport parsed) {
  std::map<Key, uint64_t> counts;
  std::set<Key> missing_id;
  for (TableRows& t : parsed.documents) {
    Key key{t.component_path, t.table_name};
    uint64_t n = 0;
    const bool tables_list = t.table_name == "_tables";
    while (std::optional<json::Value> row = co_await t.rows->next()) {
      ++n;
      if (!row->is_object()) throw ImportError::not_an_object(n).to_error();
      if (tables_list) {
        const json::Value* name = row->find("name");
        if (name == nullptr || !name->is_string()) {
          throw ImportError::invalid_quorva_value(n, "table requires name").to_error();
        }
        std::optional<TableName> listed;
        try {
          listed = TableName::from_str(name->as_string());
        } catch (const errors::Error& e) {
          throw ImportError::invalid_name(name->as_string(), e.display()).to_error();
        }
        counts.try_emplace(Key{t.component_path, std::move(*listed)}, 0);
      } else if (row->find("_id") == nullptr) {
        missing_id.insert(key);
      }
    }
    if (!tables_list) counts[key] += n;
  }

  database::Transaction tx = co_await db.begin_system();
  const ImportMode mode = import.value().mode;
  if (mode == ImportMode::ReplaceAll) {
    const auto paths = tx.component_registry().all_component_paths(tx.reads());
    for (const value::TabletEntry& e : tx.table_mapping().iter_active_user_tables()) {
      const common::components::ComponentId id =
          e.table_namespace.component_id().value_or(common::components::ComponentId::root());
      auto p = paths.find(id);
      if (p == paths.end()) continue;
      counts.try_emplace(Key{p->second, e.name}, 0);
    }
  }
  ImportSummary s;
  for (const auto& [key, n] : counts) {
    const auto& [path, table] = key;
    const bool storage_table = table == "_storage";
    if (table.is_system() && !storage_table) continue;
    uint64_t existing = 0;
    auto ids = tx.component_registry().component_path_to_ids(path, tx.reads());
    if (ids) {
      const TableName counted = storage_table ? TableName::from_str("_file_storage") : table;
      existing = co_await database::bootstrap_model::TableModel(tx).must_count(
          namespace_of(ids->second), counted);
    }
    uint64_t to_delete = 0;
    if (mode == ImportMode::Replace || mode == ImportMode::ReplaceAll) to_delete = existing;
    if (mode == ImportMode::RequireEmpty && existing > 0) {
      throw ImportError::table_exists(table).to_error();
    }
    s.changes[key] = TableChange{storage_table ? " files" : "", n, to_delete, existing,
                                 missing_id.contains(key)};
  }
  for (const auto& [key, c] : s.changes) {
    s.checkpoints.push_back(ImportTableCheckpoint{key.first, key.second, std::nullopt,
                                                  static_cast<int64_t>(c.rows_to_write), 0,
                                                  static_cast<int64_t>(c.existing_rows),
                                                  static_cast<int64_t>(c.rows_to_delete),
                                                  c.is_missing_id_field});
    s.require_manual_confirmation |= c.rows_to_delete > 0;
  }
  s.message_to_confirm = message_to_confirm(s.changes);
  co_return s;
}

runtime::Future<void> handle_uploaded_state(const database::Database& db,
                                            storage::StoragePtr storage,
                                            const ParsedSnapshotImport& import,
                                            uint32_t backoff_failures) {
  std::optional<errors::Error> failure;
  try {
    if (!std::holds_alternative<ImportState::Uploaded>(import.value().state.v)) {
      throw errors::Error("Condition failed: `snapshot_import.state == ImportState::Uploaded`");
    }
    fail_if_too_old(db, import);
    const value::DeveloperDocumentId id = import.id().developer_id;
    ParsedImport parsed = co_await parse_import(db, storage, id);
    ImportSummary summary = co_await summarize_import(db, import, std::move(parsed));
    log::info(kTarget, "Marking snapshot import as WaitingForConfirmation");
    auto body = [id, summary](database::Transaction& tx) {
      return mark_waiting(tx, id, summary.message_to_confirm, summary.require_manual_confirmation,
                          summary.checkpoints);
    };
    (void)co_await execute_with_overloaded_retries(
        db, common::identity::Identity::system(),
        database::WriteSource::system("snapshot_import_waiting_for_confirmation"), body);
    co_return;
  } catch (const errors::Error& e) {
    failure = e;
  }
  co_await fail_or_retry(db, import, *failure, backoff_failures);
}

}  // namespace quorva::application::snapshot_import
