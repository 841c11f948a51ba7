// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/in_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/prepare_component.h"
#include "application/snapshot_import/table_change.h"
#include "application/snapshot_import/uploaded.h"
#include "application/snapshot_import/worker.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/knobs/knobs.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/join_both.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/import_facing.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/commit_chain.h"
#include "events/call_type.h"
#include "exports/storage_export.h"
#include "file_storage/transactional_file_storage.h"
#include "model/file_storage/types.h"
#include "model/deployment_audit_log/events.h"
#include "model/deployment_audit_log/types.h"

namespace quorva::application::snapshot_import {
namespace {

constexpr std::string_view kTarget = "application::snapshot_import";
using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::SchemaState;
using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;
using common::components::ComponentId;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::ImportTableCheckpoint;
using model::snapshot_imports::SnapshotImportModel;
using value::TableNumber;
using value::TabletIdAndTableNumber;
using Key = std::pair<ComponentId, TableName>;

value::TableNamespace namespace_of(const ComponentId& id) {
  return id.is_root() ? value::TableNamespace::global() : value::TableNamespace::by_component(id);
}

TableName display_name(const TableName& table) {
  return table == "_file_storage" ? TableName::from_str("_storage") : table;
}

ImportTableCheckpoint* find_checkpoint(std::vector<ImportTableCheckpoint>& list,
                                       const ComponentPath& path, const TableName& display) {
  for (auto& cp : list) {
    if (cp.component_path == path && cp.display_table_name == display) return &cp;
  }
  return nullptr;
}

errors::Error bad_request(std::string tag, std::string message) {
  return errors::into_error(errors::ErrorMetadata::bad_request(tag, std::move(message)));
}

bool is_backfilling(const IndexConfig& config) {
  return std::visit(
      [](const auto& c) {
        return std::holds_alternative<
            typename std::decay_t<decltype(c.on_disk_state)>::Backfilling>(c.on_disk_state.v);
      },
      config.v);
}

// A stream whose first item was taken ahead (a row, or the failure it ended with).
class PeekedRows final : public RowStream {
 public:
  PeekedRows(std::optional<json::Value> first, std::optional<errors::Error> failure, RowStreamPtr rest)
      : first_(std::move(first)), failure_(std::move(failure)), rest_(std::move(rest)) {}

 protected:
  runtime::Future<std::optional<json::Value>> pull() override {
    if (failure_) {
      errors::Error e = std::move(*failure_);
      failure_.reset();
      throw e;
    }
    if (first_) {
      std::optional<json::Value> out = std::move(first_);
      first_.reset();
      co_return out;
    }
    if (!started_) {
      started_ = true;
      if (ended_first_) co_return std::nullopt;
    }
    co_return co_await rest_->next();
  }

 public:
  void mark_empty() { ended_first_ = true; }

 private:
  std::optional<json::Value> first_;
  std::optional<errors::Error> failure_;
  RowStreamPtr rest_;
  bool started_ = false;
  bool ended_first_ = false;
};

void log_finalize_step(std::string_view what, const std::string& id_text, const TableName& name,
                       const value::TableNamespace& ns) {
  log::info(kTarget, "finalize_import({}) {} table {} in namespace {}", id_text, what,
            name.to_string(), ns.debug_string());
}

void log_throughput_wait(sync_types::Duration delay) {
  log::warn(kTarget, "Write throughput limit exceeded, retrying after {}",
            runtime::format_duration_short(delay.to_chrono()));
}

// ---- progress -----------------------------------------------------------------------------------

// Fails unless the import is still in progress: a write of the run that began after a cancel
// must neither store its rows nor turn the cancelled import back into a running one.
runtime::Future<void> expect_in_progress(SnapshotImportModel& model, value::DeveloperDocumentId id) {
  const ParsedSnapshotImport row = co_await model.must_get(id);
  if (!std::holds_alternative<ImportState::InProgress>(row.value().state.v)) {
    throw errors::Error(fmt::format("Import {} is no longer in progress ({})", id.encode(),
                                    row.value().state.debug_string()));
  }
}

runtime::Future<bool> checkpoint_message_body(database::Transaction& tx, value::DeveloperDocumentId id,
                                              std::string message, ComponentPath path,
                                              TableName display, int64_t n) {
  SnapshotImportModel model(tx);
  co_await expect_in_progress(model, id);
  auto reached = std::make_shared<bool>(false);
  std::function<void(std::vector<ImportTableCheckpoint>&)> change =
      [&path, &display, n, reached](std::vector<ImportTableCheckpoint>& list) {
        if (ImportTableCheckpoint* cp = find_checkpoint(list, path, display)) {
          if (n > cp->num_rows_written) {
            cp->num_rows_written = n;
          } else {
            *reached = true;
          }
        }
      };
  co_await model.update_checkpoints(id, change);
  std::function<ImportState(ImportState)> next = [&message, reached](ImportState current) {
    if (auto* p = std::get_if<ImportState::InProgress>(&current.v)) {
      std::vector<std::string> list = p->checkpoint_messages;
      if (std::find(list.begin(), list.end(), message) == list.end()) list.push_back(message);
      return ImportState{
          ImportState::InProgress{*reached ? p->progress_message : message, std::move(list)}};
    }
    return ImportState{ImportState::InProgress{*reached ? std::string("Importing") : message, {message}}};
  };
  co_await model.update_state(id, next);
  co_return true;
}

// The progress part of a write: raises the checkpoint and shows `message` unless a positive
// count at or above `n` is already recorded.
runtime::Future<void> progress_in(database::Transaction& tx, value::DeveloperDocumentId id,
                                  const std::string& message, const ComponentPath& path,
                                  const TableName& display, int64_t n) {
  SnapshotImportModel model(tx);
  co_await expect_in_progress(model, id);
  auto skip = std::make_shared<bool>(false);
  std::function<void(std::vector<ImportTableCheckpoint>&)> change =
      [&path, &display, n, skip](std::vector<ImportTableCheckpoint>& list) {
        if (ImportTableCheckpoint* cp = find_checkpoint(list, path, display)) {
          if (cp->num_rows_written <= 0 || n > cp->num_rows_written) {
            cp->num_rows_written = n;
          } else {
            *skip = true;
          }
        }
      };
  co_await model.update_checkpoints(id, change);
  if (*skip) co_return;
  std::function<ImportState(ImportState)> next = [&message](ImportState current) {
    std::vector<std::string> list;
    if (auto* p = std::get_if<ImportState::InProgress>(&current.v)) list = p->checkpoint_messages;
    return ImportState{ImportState::InProgress{message, std::move(list)}};
  };
  co_await model.update_state(id, next);
}

// ---- preparing tables ---------------------------------------------------------------------------

struct PreparedTable {
  TabletIdAndTableNumber table;
  uint64_t num_to_skip = 0;
  // Rows go into the existing active table (no hidden table).
  bool appending_in_place = false;
};

runtime::Future<TabletIdAndTableNumber> create_empty_table_body(
    database::Transaction& tx, value::TableNamespace ns, TableName table,
    std::optional<TableNumber> number, std::optional<value::DeveloperDocumentId> import_id,
    ComponentPath path, TableName display) {
  co_return co_await create_empty_table(tx, std::move(ns), std::move(table), number, import_id,
                                        std::move(path), std::move(display));
}

runtime::Future<bool> enable_indexes_body(database::Transaction& tx, value::TabletId tablet) {
  co_await backfill_and_enable_indexes_on_table(tx, tablet);
  co_return true;
}

// Waits until no index of `tablet` is backfilling, on invalidation of what it read.
runtime::Future<void> wait_for_backfill(const database::Database& db,
                                        const common::identity::Identity& identity,
                                        value::TabletId tablet) {
  for (;;) {
    database::Transaction tx = co_await db.begin(identity);
    database::bootstrap_model::IndexModel(tx).take_indexes_dependency();
    bool backfilling = false;
    for (const auto& index : tx.index().index_registry().all_indexes()) {
      if (index->value().name.table() == tablet && is_backfilling(index->value().config)) {
        backfilling = true;
      }
    }
    if (!backfilling) co_return;
    (void)co_await db.subscribe_and_wait_for_invalidation(std::move(tx).into_token());
  }
}

// A new hidden table with its copied indexes enabled once backfilled.
runtime::Future<TabletIdAndTableNumber> create_hidden_table(
    const database::Database& db, const common::identity::Identity& identity,
    value::TableNamespace ns, TableName table, std::optional<TableNumber> table_number,
    std::optional<value::DeveloperDocumentId> import_id, ComponentPath path, TableName display) {
  auto create = [ns, table, table_number, import_id, path, display](database::Transaction& tx) {
    return create_empty_table_body(tx, ns, table, table_number, import_id, path, display);
  };
  auto created = co_await execute_with_overloaded_retries(
      db, identity, database::WriteSource::system("snapshot_import_prepare_table"), create);
  const value::TabletId tablet = created.value.tablet_id;
  co_await wait_for_backfill(db, identity, tablet);
  auto enable = [tablet](database::Transaction& tx) { return enable_indexes_body(tx, tablet); };
  (void)co_await execute_with_overloaded_retries(
      db, identity, database::WriteSource::system("snapshot_import_enable_indexes"), enable);
  co_return created.value;
}

runtime::Future<PreparedTable> prepare_table_for_import(
    const database::Database& db, const common::identity::Identity& identity, ImportMode mode,
    ComponentId component_id, TableName table, std::optional<TableNumber> table_number,
    std::optional<value::DeveloperDocumentId> import_id) {
  if (table != "_file_storage" && table.is_system()) {
    throw bad_request("InvalidTableName",
                      fmt::format("Invalid table name {} starts with metadata prefix '_'",
                                  table.to_string()));
  }
  const TableName display = display_name(table);
  const value::TableNamespace ns = namespace_of(component_id);
  std::optional<PreparedTable> result;
  std::optional<ComponentPath> path;
  {
    database::Transaction tx = co_await db.begin(identity);
    path = tx.component_registry().get_component_path(component_id, tx.reads());
    if (!path) throw errors::Error("component disappeared");
    std::optional<ImportTableCheckpoint> checkpoint;
    if (import_id) {
      std::optional<ParsedSnapshotImport> row = co_await SnapshotImportModel(tx).get(*import_id);
      if (row && row->value().checkpoints) {
        std::vector<ImportTableCheckpoint> list = *row->value().checkpoints;
        if (ImportTableCheckpoint* cp = find_checkpoint(list, *path, display)) checkpoint = *cp;
      }
    }
    const value::NamespacedTableMapping view = tx.table_mapping().namespace_view(ns);
    if (checkpoint && checkpoint->tablet_id) {
      // Created by an earlier run of this import: resume after the rows it holds.
      const value::TabletId tablet = *checkpoint->tablet_id;
      const TableNumber number = tx.table_mapping().tablet_number(tablet);
      std::optional<uint64_t> count =
          co_await database::bootstrap_model::TableModel(tx).count_tablet(tablet);
      if (!count) throw errors::Error("Table count unavailable while bootstrapping");
      result = PreparedTable{TabletIdAndTableNumber{tablet, number}, *count, false};
    } else if (mode == ImportMode::Append && view.name_exists(table)) {
      // Rows land in the existing table as they are written; the checkpoint counts them.
      const uint64_t written =
          checkpoint && checkpoint->num_rows_written > 0
              ? static_cast<uint64_t>(checkpoint->num_rows_written)
              : 0;
      result = PreparedTable{view.id(table), written, true};
    } else if (mode == ImportMode::RequireEmpty) {
      const uint64_t existing =
          co_await database::bootstrap_model::TableModel(tx).must_count(ns, table);
      if (existing > 0) throw ImportError::table_exists(table).to_error();
    }
  }
  if (!result) {
    TabletIdAndTableNumber created =
        co_await create_hidden_table(db, identity, ns, table, table_number, import_id, *path, display);
    result = PreparedTable{created, 0, false};
  }
  if (table_number && *table_number != result->table.table_number) {
    throw bad_request("TableNumberConflict",
                      fmt::format("table {}{} wants table number {} but was already assigned {}",
                                  table.to_string(), path->in_component_str(),
                                  table_number->value(), result->table.table_number.value()));
  }
  co_return *result;
}

// ---- table numbers ------------------------------------------------------------------------------

struct ImportTable {
  ComponentPath path;
  ComponentId component_id;
  TableName name;
  std::unique_ptr<PeekedRows> rows;
  std::optional<json::Value> first;
};

std::pair<TableName, TableNumber> parse_tables_row(uint64_t line, const json::Value& row) {
  if (!row.is_object()) throw ImportError::not_an_object(line).to_error();
  const json::Value* name = row.find("name");
  if (name == nullptr || !name->is_string()) {
    throw ImportError::invalid_quorva_value(line, "table requires name").to_error();
  }
  const json::Value* id = row.find("id");
  if (id == nullptr || !id->is_number()) {
    throw ImportError::invalid_quorva_value(
        line, fmt::format("table requires id (received {})",
                          id == nullptr ? std::string("None") : json::to_string(*id)))
        .to_error();
  }
  std::optional<TableName> table;
  try {
    table = TableName::from_str(name->as_string());
  } catch (const errors::Error& e) {
    throw ImportError::invalid_name(name->as_string(), e.display()).to_error();
  }
  const double d = id->as_number().as_double();
  const uint32_t n = std::isnan(d) || d <= 0 ? 0 : d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
  try {
    return {*table, TableNumber::try_from(n)};
  } catch (const errors::Error& e) {
    throw ImportError::invalid_quorva_value(line, e.display()).to_error();
  }
}

runtime::Future<std::map<Key, std::optional<TableNumber>>> assign_table_numbers(
    const database::Database& db, ImportMode mode, std::vector<TableRows> tables_entries,
    std::vector<ImportTable>& tables, const std::map<ComponentId, ComponentPath>& paths,
    const value::TableMapping& mapping, const ImportSchemaList& schemas) {
  std::map<Key, std::optional<TableNumber>> numbers;
  std::map<std::pair<ComponentId, TableNumber>, TableName> taken;
  auto suffix = [&](const ComponentId& c) {
    auto p = paths.find(c);
    return p == paths.end() ? std::string() : p->second.in_component_str();
  };
  auto claim = [&](const ComponentId& c, const TableName& t, TableNumber n) {
    auto [it, inserted] = taken.emplace(std::pair{c, n}, t);
    if (!inserted) {
      throw bad_request("InvalidId", fmt::format("conflict between `{}` and `{}`{} with number {}",
                                                 it->second.to_string(), t.to_string(), suffix(c),
                                                 n.value()));
    }
  };
  for (TableRows& entry : tables_entries) {
    auto ids = entry.component_path.is_root()
                   ? std::optional<ComponentId>(ComponentId::root())
                   : std::optional<ComponentId>();
    for (const auto& [id, p] : paths) {
      if (p == entry.component_path) ids = id;
    }
    if (!ids) continue;
    uint64_t line = 0;
    while (std::optional<json::Value> row = co_await entry.rows->next()) {
      auto [name, number] = parse_tables_row(++line, *row);
      if (!numbers.emplace(Key{*ids, name}, number).second) {
        throw bad_request("DuplicateTableName",
                          fmt::format("`_tables` contains duplicate entries for `{}`{}",
                                      name.to_string(), suffix(*ids)));
      }
      claim(*ids, name, number);
    }
  }
  for (ImportTable& t : tables) {
    const Key key{t.component_id, t.name};
    if (numbers.contains(key) || !t.first || !t.first->is_object()) continue;
    const json::Value* id = t.first->find("_id");
    if (id == nullptr || !id->is_string()) continue;
    auto decoded = value::DeveloperDocumentId::decode(id->as_string());
    if (!decoded) continue;
    const TableNumber n = decoded.value().table();
    numbers.emplace(key, n);
    claim(t.component_id, t.name, n);
  }
  auto fill_in = [&](const ComponentId& c, const TableName& name) {
    const Key key{c, name};
    if (numbers.contains(key)) return;
    const value::NamespacedTableMapping view = mapping.namespace_view(namespace_of(c));
    if (auto existing = view.id_and_number_if_exists(name);
        existing && !taken.contains(std::pair{c, existing->table_number})) {
      claim(c, name, existing->table_number);
      numbers.emplace(key, existing->table_number);
    } else {
      numbers.emplace(key, std::nullopt);
    }
  };
  for (ImportTable& t : tables) fill_in(t.component_id, t.name);
  if (mode == ImportMode::ReplaceAll) {
    for (const ImportSchemaEntry& e : schemas) {
      if (!std::holds_alternative<SchemaState::Active>(e.state.v)) continue;
      const ComponentId c = e.table_namespace.component_id().value_or(ComponentId::root());
      for (const auto& [name, def] : e.schema->tables) fill_in(c, name);
    }
  } else {
    for (const value::TabletEntry& e : mapping.iter()) {
      if (!mapping.is_active(e.tablet_id)) continue;
      const ComponentId c = e.table_namespace.component_id().value_or(ComponentId::root());
      if (numbers.contains(Key{c, e.name})) continue;
      auto claimed = taken.find(std::pair{c, e.number});
      if (claimed == taken.end()) continue;
      database::Transaction tx = co_await db.begin_system();
      const ComponentPath path = tx.component_registry().must_component_path(c, tx.reads());
      throw errors::into_error(database::bootstrap_model::TableModel::table_conflict_error(
          tx.virtual_system_mapping(), path, claimed->second, e.name));
    }
  }
  co_return numbers;
}

// ---- writing rows -------------------------------------------------------------------------------

struct BatchProgress {
  value::DeveloperDocumentId import_id;
  std::string message;
  ComponentPath path;
  TableName display;
  int64_t rows_written = 0;
};

// The place of one batch in a table's sequence of batches: its link in the chain of the table's
// commits, and events set once the batch has committed (or failed) and once its progress line is
// handed on.
struct BatchTurn {
  std::shared_ptr<database::CommitChainLink> link = database::CommitChainLink::make();
  std::shared_ptr<runtime::AsyncEvent> committed = runtime::AsyncEvent::make();
  std::shared_ptr<runtime::AsyncEvent> posted = runtime::AsyncEvent::make();
  bool failed = false;
};

runtime::Future<bool> insert_body(database::Transaction& tx, std::vector<value::QuorvaObject> batch,
                                  TableName table, value::TableMapping schema_mapping,
                                  TabletIdAndTableNumber destination,
                                  std::optional<BatchProgress> progress,
                                  std::shared_ptr<BatchTurn> after,
                                  std::shared_ptr<BatchTurn> mine) {
  database::bootstrap_model::ImportFacingModel model(tx);
  for (value::QuorvaObject& object : batch) {
    (void)co_await model.insert(destination, table, std::move(object), schema_mapping);
  }
  // Rows are stored in the order of the file: a batch inserted while the one before it was still
  // committing goes to the committer once that one is validated, and its rows to the store once
  // the earlier rows are stored; not at all when the earlier batch failed. So the rows a table
  // holds are always a prefix of the file's, which a later run skips by counting them.
  if (after && !co_await after->link->wait_accepted()) {
    throw errors::Error("An earlier batch of the import failed");
  }
  if (mine) tx.chain_commit(database::CommitChain{after ? after->link : nullptr, mine->link});
  // The batch and the count of rows it brings the table to commit together, so a later run
  // skips exactly what is written.
  if (progress) {
    co_await progress_in(tx, progress->import_id, progress->message, progress->path,
                         progress->display, progress->rows_written);
  }
  co_return true;
}

// What one import run shares between its tables: the services, the usage it charges and under
// which tag, and the stored files of the archive by component.
struct ImportRunContext {
  const ImportServices& services;
  std::shared_ptr<database::UsageStatsTracker> usage;
  std::string usage_tag;
  std::map<ComponentPath, std::vector<StoredFile>> stored_files;
};

runtime::Future<void> insert_import_objects(
    const database::Database& db, const common::identity::Identity& identity,
    std::vector<value::QuorvaObject> batch, const TableName& table,
    const value::TableMapping& schema_mapping, TabletIdAndTableNumber destination,
    std::optional<BatchProgress> progress, std::shared_ptr<database::FunctionUsageTracker> usage,
    const char* write_source = "snapshot_import_insert_objects",
    std::shared_ptr<BatchTurn> after = nullptr, std::shared_ptr<BatchTurn> mine = nullptr) {
  if (batch.empty()) co_return;
  std::set<std::string> ids;
  for (const value::QuorvaObject& object : batch) {
    if (const value::QuorvaValue* id = object.get("_id")) {
      if (!ids.insert(id->debug_string()).second) {
        throw bad_request("DuplicateId", fmt::format("Objects in table \"{}\" have duplicate _id fields",
                                                     table.to_string()));
      }
    }
  }
  sync_types::Backoff backoff(kOverloadedRetryInitial, kOverloadedRetryMax);
  for (;;) {
    std::optional<sync_types::Duration> delay;
    try {
      db.check_write_throughput_limit();
    } catch (const errors::Error& e) {
      if (!errors::is_rate_limited(e)) throw;
      std::unique_ptr<runtime::Rng> rng = db.runtime()->rng();
      delay = backoff.fail(*rng);
    }
    if (delay) {
      log_throughput_wait(*delay);
      co_await db.runtime()->wait(delay->to_chrono());
      continue;
    }
    auto body = [batch, table, schema_mapping, destination, progress, after,
                 mine](database::Transaction& tx) {
      return insert_body(tx, batch, table, schema_mapping, destination, progress, after, mine);
    };
    (void)co_await execute_with_overloaded_retries(db, identity, usage,
                                                   database::WriteSource::system(write_source), body);
    co_return;
  }
}

// One stored file's line of the `_storage` table, read.
struct StoredFileMetadata {
  std::optional<uint64_t> size;
  std::optional<file_storage::ContentType> content_type;
  std::optional<value::Sha256Digest> sha256;
  std::optional<common::types::StorageUuid> storage_id;
  std::optional<double> creation_time;
};

// The `_storage` rows by their document id (a later row of an id replaces an earlier one).
runtime::Future<std::map<std::string, StoredFileMetadata>> read_stored_file_metadata(
    RowStream& rows, TableNumber expected) {
  std::map<std::string, StoredFileMetadata> out;
  uint64_t line = 0;
  while (std::optional<json::Value> row = co_await rows.next()) {
    ++line;
    std::optional<::quorva::exports::FileStorageZipMetadata> md;
    std::optional<value::DeveloperDocumentId> id;
    try {
      md = ::quorva::exports::FileStorageZipMetadata::from_json(*row);
      auto decoded = value::DeveloperDocumentId::decode(md->id);
      if (!decoded) throw errors::Error(decoded.error().display());
      id = decoded.value();
    } catch (const errors::Error& e) {
      throw ImportError::invalid_quorva_value(line, e.display()).to_error();
    }
    if (id->table() != expected) {
      throw bad_request("InvalidId", fmt::format("_storage entry has invalid ID {} (TableNumber({}) "
                                                 "!= TableNumber({}))",
                                                 md->id, id->table().value(), expected.value()));
    }
    StoredFileMetadata m;
    try {
      if (md->size) {
        if (*md->size < 0) throw errors::Error(fmt::format("invalid size {}", *md->size));
        m.size = static_cast<uint64_t>(*md->size);
      }
      if (md->content_type) m.content_type = file_storage::ContentType::parse(*md->content_type);
      if (md->sha256) m.sha256 = value::Sha256Digest::from_base64(*md->sha256);
      if (md->internal_id) {
        try {
          m.storage_id = common::types::StorageUuid::from_str(*md->internal_id);
        } catch (errors::Error& e) {
          e.context("Couldn't parse storage_id");
          throw;
        }
      }
      if (md->creation_time) {
        if (!std::isfinite(*md->creation_time) || *md->creation_time < 0) {
          throw errors::Error(fmt::format("invalid creation time {}", *md->creation_time));
        }
        m.creation_time = md->creation_time;
      }
    } catch (const errors::Error& e) {
      throw ImportError::invalid_quorva_value(line, e.display()).to_error();
    }
    out.insert_or_assign(id->encode(), std::move(m));
  }
  co_return out;
}

// The stored-file table: its rows are the files' metadata; each stored file of the component
// that an earlier run did not import is uploaded and gets its `_file_storage` document, written
// with the count of files done in one transaction (write source "snapshot_import_storage_table").
runtime::Future<void> import_storage_table(const database::Database& db,
                                           const common::identity::Identity& identity,
                                           const ComponentPath& path, RowStream& rows,
                                           TabletIdAndTableNumber destination, uint64_t num_to_skip,
                                           const value::TableMapping& schema_mapping,
                                           std::optional<value::DeveloperDocumentId> import_id,
                                           ImportRunContext& run) {
  std::vector<StoredFile> files;
  if (auto it = run.stored_files.find(path); it != run.stored_files.end()) {
    files = std::move(it->second);
    run.stored_files.erase(it);
  }
  std::map<std::string, StoredFileMetadata> metadata =
      co_await read_stored_file_metadata(rows, destination.table_number);
  const size_t total = metadata.size();
  const TableName table = TableName::from_str("_file_storage");
  const TableName display = display_name(table);
  uint64_t done = 0;
  for (StoredFile& file : files) {
    StoredFileMetadata m;
    if (auto it = metadata.find(file.id.encode()); it != metadata.end()) {
      m = std::move(it->second);
      metadata.erase(it);
    }
    if (done < num_to_skip) {
      ++done;
      continue;
    }
    if (!run.services.file_storage) {
      throw errors::Error("The import brings stored files but no file storage is configured");
    }
    storage::ByteStreamPtr body = file.open();
    model::file_storage::FileStorageEntry entry =
        co_await run.services.file_storage->upload_file(m.size, m.content_type, *body, m.sha256);
    if (m.storage_id) entry.storage_id = *m.storage_id;
    value::QuorvaObject object = entry.to_object().insert(
        value::FieldName::from_str("_id"), value::QuorvaValue::string(file.id.encode()));
    if (m.creation_time) {
      object = object.insert(value::FieldName::from_str("_creationTime"),
                             value::QuorvaValue::float64(*m.creation_time));
    }
    std::vector<value::QuorvaObject> one;
    one.push_back(std::move(object));
    std::optional<BatchProgress> progress;
    if (import_id) {
      progress = BatchProgress{*import_id,
                               fmt::format("Importing \"_storage\" ({}/{} files)",
                                           format_with_commas(done + 1), format_with_commas(total)),
                               path, display, static_cast<int64_t>(done + 1)};
    }
    std::shared_ptr<database::FunctionUsageTracker> fresh = database::UsageStatsTracker::make();
    co_await insert_import_objects(db, identity, std::move(one), table, schema_mapping, destination,
                                   std::move(progress), fresh, "snapshot_import_storage_table");
    (void)co_await run.usage->track_storage_call(path, run.usage_tag, entry.storage_id,
                                                 entry.content_type, entry.sha256);
    run.usage->track_storage_ingress(path, static_cast<uint64_t>(entry.size));
    ++done;
  }
  if (import_id) {
    co_await add_checkpoint_message(db, identity, *import_id,
                                    fmt::format("Imported \"_storage\"{} ({} files)",
                                                path.in_component_str(), format_with_commas(done)),
                                    path, display, static_cast<int64_t>(done));
  }
}

runtime::Future<uint64_t> import_single_table(
    const database::Database& db, const common::identity::Identity& identity,
    const ComponentPath& path, const TableName& table, RowStream& rows, GeneratedSchema* schema,
    TabletIdAndTableNumber destination, uint64_t num_to_skip, bool appending_in_place,
    const value::TableMapping& schema_mapping, std::optional<value::DeveloperDocumentId> import_id,
    ImportRunContext& run) {
  const TableName display = display_name(table);
  if (import_id) {
    co_await best_effort_update_progress_message(
        db, identity, *import_id,
        fmt::format("Importing \"{}\"{}", table.to_string(), path.in_component_str()), path,
        display, 0);
  }
  if (table == "_tables") throw errors::Error("Condition failed: `*table_name != TABLES_TABLE`");
  if (table == "_file_storage") {
    co_await import_storage_table(db, identity, path, rows, destination, num_to_skip,
                                  schema_mapping, import_id, run);
    co_return 0;
  }
  const uint64_t max_bytes = common::knobs::TRANSACTION_MAX_USER_WRITE_SIZE_BYTES.get() / 2;
  const uint64_t max_count = common::knobs::TRANSACTION_MAX_NUM_USER_WRITES.get() / 2;
  // Each row with an `_id` is checked against the table by one point read, and a transaction
  // records at most TRANSACTION_MAX_READ_SET_INTERVALS of them: such rows close a batch at half
  // that many, so that a table of exported documents imports whatever its size.
  const uint64_t max_with_id = common::knobs::TRANSACTION_MAX_READ_SET_INTERVALS.get() / 2;
  uint64_t counter = 0;
  auto progress_for = [&](std::string message, uint64_t written) -> std::optional<BatchProgress> {
    if (!import_id) return std::nullopt;
    return BatchProgress{*import_id, std::move(message), path, display,
                         static_cast<int64_t>(written)};
  };
  // One batch of rows, as the file holds them; a row that fails ends it, its failure kept so
  // that the batch before it is still written first.
  struct Batch {
    std::vector<value::QuorvaObject> objects;
    std::optional<BatchProgress> progress;
    bool last = false;
    std::optional<errors::Error> failure;
  };
  auto read_batch = [&]() -> runtime::Future<Batch> {
    Batch out;
    uint64_t batch_bytes = 0;
    uint64_t batch_with_id = 0;
    try {
      while (std::optional<json::Value> row = co_await rows.next()) {
        if (counter < num_to_skip) {
          ++counter;
          continue;
        }
        const uint64_t line = counter + 1;
        std::optional<value::QuorvaValue> v;
        try {
          v = GeneratedSchema::apply(schema, std::move(*row));
        } catch (const errors::Error& e) {
          throw ImportError::invalid_quorva_value(line, e.display()).to_error();
        }
        const value::QuorvaObject* object = v->as_object();
        if (object == nullptr) throw ImportError::not_an_object(line).to_error();
        batch_bytes += object->size();
        if (object->get("_id") != nullptr) ++batch_with_id;
        out.objects.push_back(*object);
        if (batch_bytes > max_bytes || out.objects.size() > max_count ||
            batch_with_id >= max_with_id) {
          // The line shows the rows counted before the one that closed the batch; the
          // checkpoint holds every row the batch brings.
          out.progress = progress_for(fmt::format("Importing \"{}\" ({} documents)",
                                                  table.to_string(), format_with_commas(counter)),
                                      counter + 1);
          ++counter;
          co_return out;
        }
        ++counter;
      }
    } catch (const errors::Error& e) {
      out.failure = e;
      co_return out;
    }
    out.last = true;
    out.progress = progress_for(
        fmt::format("Importing \"{}\" ({} documents)", table.to_string(), format_with_commas(counter)),
        counter);
    co_return out;
  };
  // A later run skips what the destination holds: a hidden table counts its own rows, so its
  // batches may overlap, each inserted in its own transaction while the ones before it commit
  // (their rows stored in the file's order, see `insert_body`), with their progress lines handed
  // on after them, in order. Rows appended in place are counted by the checkpoint, which each
  // batch raises in its own transaction: there one batch at a time.
  struct Pipeline {
    runtime::AsyncMutex reading;
    bool ended = false;
    std::shared_ptr<BatchTurn> last;
    std::optional<errors::Error> failure;
  } pipe;
  auto fail = [&](const errors::Error& e) {
    if (!pipe.failure) pipe.failure = e;
  };
  // Progress lines go out from a poster of their own, in order, the newest replacing one not yet
  // posted: a line's transaction commits behind the batch being written, and a lane that waited
  // for it would leave the store idle.
  struct Poster {
    std::mutex mu;
    std::optional<BatchProgress> next;
    bool closed = false;
    runtime::Notify wake;
  } poster;
  auto hand_to_poster = [&](std::optional<BatchProgress> progress) {
    {
      std::lock_guard lock(poster.mu);
      if (progress) poster.next = std::move(progress);
      else poster.closed = true;
    }
    poster.wake.notify();
  };
  auto post_lines = [&]() -> runtime::Future<bool> {
    for (;;) {
      std::optional<BatchProgress> line;
      {
        std::lock_guard lock(poster.mu);
        line = std::exchange(poster.next, std::nullopt);
        if (!line && poster.closed) co_return true;
      }
      if (!line) {
        co_await poster.wake.wait();
        continue;
      }
      co_await best_effort_update_progress_message(db, identity, line->import_id, line->message,
                                                   path, display, line->rows_written);
    }
  };
  auto lane = [&]() -> runtime::Future<bool> {
    for (;;) {
      Batch batch;
      std::shared_ptr<BatchTurn> before;
      auto mine = std::make_shared<BatchTurn>();
      {
        auto guard = co_await pipe.reading.lock();
        if (pipe.ended) co_return true;
        batch = co_await read_batch();
        if (batch.failure || batch.last) pipe.ended = true;
        before = std::exchange(pipe.last, mine);
      }
      // The batch's link ends with the batch, however it ends, so the next one never waits on
      // a batch that is gone (a finished link stays as it finished).
      struct FinishLink {
        std::shared_ptr<BatchTurn> turn;
        ~FinishLink() { turn->link->finish(false); }
      } finish_link{mine};
      // A failed row ends the table once the batches before it are written.
      std::optional<errors::Error> failure = std::move(batch.failure);
      if (!failure) {
        std::optional<BatchProgress> in_transaction;
        if (appending_in_place) in_transaction = batch.progress;
        try {
          co_await insert_import_objects(db, identity, std::move(batch.objects), table,
                                         schema_mapping, destination, std::move(in_transaction),
                                         run.usage, "snapshot_import_insert_objects", before, mine);
        } catch (const errors::Error& e) {
          failure = e;
        }
      }
      mine->link->finish(!failure.has_value());
      if (before && !before->committed->is_set()) co_await before->committed->wait();
      if (failure && !(before && before->failed)) fail(*failure);
      mine->failed = failure.has_value() || (before && before->failed);
      mine->committed->set();
      if (before && !before->posted->is_set()) co_await before->posted->wait();
      if (!mine->failed && !appending_in_place && batch.progress) {
        hand_to_poster(std::move(batch.progress));
      }
      mine->posted->set();
      if (mine->failed || batch.last) co_return true;
    }
  };
  if (appending_in_place) {
    (void)co_await lane();
  } else {
    // Three batches in flight: one read and inserted, one validated, one written.
    auto two_lanes = [&]() -> runtime::Future<bool> {
      (void)co_await runtime::try_join_both(lane(), lane());
      co_return true;
    };
    auto writing = [&]() -> runtime::Future<bool> {
      (void)co_await runtime::try_join_both(lane(), two_lanes());
      hand_to_poster(std::nullopt);
      co_return true;
    };
    (void)co_await runtime::try_join_both(writing(), post_lines());
  }
  if (pipe.failure) throw std::move(*pipe.failure);
  if (import_id) {
    co_await add_checkpoint_message(
        db, identity, *import_id,
        fmt::format("Imported \"{}\"{} ({} documents)", table.to_string(), path.in_component_str(),
                    format_with_commas(counter)),
        path, display, static_cast<int64_t>(counter));
  }
  co_return counter;
}

// ---- finalize -----------------------------------------------------------------------------------


std::pair<uint64_t, model::deployment_audit_log::ComponentTableNames> audit_log_table_names(
    database::Transaction& tx, const std::set<std::pair<value::TableNamespace, TableName>>& tables) {
  std::set<std::pair<ComponentPath, TableName>> named;
  for (const auto& [ns, name] : tables) {
    const ComponentId c = ns.component_id().value_or(ComponentId::root());
    std::optional<ComponentPath> p = tx.component_registry().get_component_path(c, tx.reads());
    named.emplace(p.value_or(ComponentPath::root()), name);
  }
  model::deployment_audit_log::ComponentTableNames out;
  size_t n = 0;
  for (const auto& [p, name] : named) {
    if (n++ == 20) break;
    out[p].push_back(name);
  }
  return {named.size(), std::move(out)};
}

runtime::Future<uint64_t> finalize_body(database::Transaction& tx,
                                        std::optional<value::DeveloperDocumentId> import_id,
                                        value::TableMapping in_import, ImportMode mode,
                                        std::optional<ImportFormat> format, ImportRequestor requestor,
                                        ImportSchemaList initial_schemas,
                                        std::optional<uint64_t> member_id,
                                        model::deployment_audit_log::RequestMetadata request_metadata) {
  if (import_id) {
    ParsedSnapshotImport row = co_await SnapshotImportModel(tx).must_get(*import_id);
    const ImportState& state = row.value().state;
    if (std::holds_alternative<ImportState::Completed>(state.v)) {
      throw errors::Error("Import already completed");
    }
    if (const auto* failed = std::get_if<ImportState::Failed>(&state.v)) {
      throw errors::Error(fmt::format("Import failed: {}", failed->error_message));
    }
    if (!std::holds_alternative<ImportState::InProgress>(state.v)) {
      throw errors::Error("Import is not in progress");
    }
  }
  const value::TableMapping mapping = tx.table_mapping();
  std::set<std::pair<value::TableNamespace, TableName>> imported;
  for (const value::TabletEntry& e : in_import.iter()) imported.emplace(e.table_namespace, e.name);
  std::map<value::TabletId, std::pair<value::TableNamespace, TableName>> to_delete;
  if (mode == ImportMode::ReplaceAll) {
    for (const value::TabletEntry& e : mapping.iter_active_user_tables()) {
      const ComponentId c = e.table_namespace.component_id().value_or(ComponentId::root());
      if (!tx.component_registry().get_component_path(c, tx.reads())) continue;
      if (imported.contains({e.table_namespace, e.name})) continue;
      to_delete.emplace(e.tablet_id, std::pair{e.table_namespace, e.name});
    }
  }
  std::set<std::pair<value::TableNamespace, TableName>> deleted;
  for (const auto& d : to_delete) deleted.insert(d.second);

  model::deployment_audit_log::DeploymentAuditLogEvent event{
      model::deployment_audit_log::audit_events::ClearTables{}};
  if (format) {
    model::deployment_audit_log::audit_events::SnapshotImport e;
    std::tie(e.table_count, e.table_names) = audit_log_table_names(tx, imported);
    std::tie(e.table_count_deleted, e.table_names_deleted) = audit_log_table_names(tx, deleted);
    e.import_mode = mode;
    e.import_format = *format;
    e.requestor = requestor;
    event.payload = std::move(e);
  }

  uint64_t removed = 0;
  database::bootstrap_model::TableModel tables(tx);
  const std::string id_text = import_id ? fmt::format("Some({})", import_id->encode()) : std::string("None");
  for (const auto& deleting : to_delete) {
    const value::TableNamespace ns = deleting.second.first;
    const TableName name = deleting.second.second;
    removed += (co_await tables.count(ns, name)).value_or(0);
    log_finalize_step("Deleting", id_text, name, ns);
    co_await tables.delete_active_table(ns, name);
  }

  if (!same_schemas(schemas_for_import(tx), initial_schemas)) {
    throw bad_request("ImportSchemaChanged",
                      "Could not complete import because schema changed. Avoid modifying "
                      "schema.ts while importing tables");
  }

  // A table the import leaves in place may not keep ids that point into a table it renumbers.
  for (const ImportSchemaEntry& entry : initial_schemas) {
    const value::NamespacedTableMapping in_view = in_import.namespace_view(entry.table_namespace);
    for (const auto& table_def : entry.schema->tables) {
      const TableName& referencing = table_def.first;
      if (!table_def.second.document_type || in_view.name_exists(referencing)) continue;
      for (const TableName& referenced : table_def.second.document_type->foreign_keys()) {
        const auto imported = in_view.id_and_number_if_exists(referenced);
        if (!imported) continue;
        const auto current = tx.table_mapping()
                                 .namespace_view(entry.table_namespace)
                                 .id_and_number_if_exists(referenced);
        if (!current || current->table_number == imported->table_number) continue;
        if (co_await tables.must_count(entry.table_namespace, referencing) > 0) {
          throw bad_request("ImportForeignKey",
                            fmt::format("Import changes table '{}' which is referenced by '{}' in "
                                        "the schema",
                                        referenced.to_string(), referencing.to_string()));
        }
      }
    }
  }

  // Activation: every hidden table replaces the active one of its name (deleted without asking
  // the schema), then becomes active under its own number.
  std::vector<common::document::ParsedDocument<TableMetadata>> to_activate;
  for (const value::TabletEntry& e : in_import.iter()) {
    log_finalize_step("Activating", id_text, e.name, e.table_namespace);
    common::document::ParsedDocument<TableMetadata> row = co_await tables.get_table_metadata(e.tablet_id);
    const TableMetadata& md = row.value();
    if (md.state == TableState::Active) continue;
    if (md.state == TableState::Deleting) {
      throw errors::Error(fmt::format("cannot activate {} which is deleting", md.name.to_string()));
    }
    const value::NamespacedTableMapping view = tx.table_mapping().namespace_view(md.table_namespace);
    if (auto existing = view.id_if_exists(md.name)) {
      removed += co_await tables.must_count(md.table_namespace, md.name);
      co_await tables.delete_table_by_id_bypassing_schema_enforcement(*existing);
    }
    to_activate.push_back(std::move(row));
  }
  database::bootstrap_model::SystemMetadataModel global(tx, value::TableNamespace::global());
  for (auto& row : to_activate) {
    TableMetadata md = row.value();
    tables.check_can_activate(md.table_namespace, md.name, md.number);
    md.state = TableState::Active;
    (void)co_await global.replace(row.id(), md.to_object());
  }

  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events;
  events.push_back(std::move(event));
  (void)co_await model::deployment_audit_log::DeploymentAuditLogModel(tx).insert_with_member_override(
      std::move(events), member_id, std::move(request_metadata));
  co_return removed;
}

runtime::Future<bool> complete_body(database::Transaction& tx, value::DeveloperDocumentId id,
                                    sync_types::Timestamp ts, int64_t rows) {
  std::function<ImportState(ImportState)> change = [ts, rows](ImportState) {
    return ImportState{ImportState::Completed{ts, rows}};
  };
  co_await SnapshotImportModel(tx).update_state(id, change);
  co_return true;
}

}  // namespace

bool same_schemas(const ImportSchemaList& a, const ImportSchemaList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].table_namespace != b[i].table_namespace || a[i].state.v.index() != b[i].state.v.index() ||
        !(a[i].id == b[i].id) || !(*a[i].schema == *b[i].schema)) {
      return false;
    }
  }
  return true;
}

ImportSchemaList schemas_for_import(database::Transaction& tx) {
  std::vector<value::TableNamespace> namespaces =
      tx.table_mapping().namespaces_for_name(TableName::from_str("_schemas"));
  std::stable_sort(namespaces.begin(), namespaces.end());
  ImportSchemaList out;
  for (const value::TableNamespace& ns : namespaces) {
    for (SchemaState state : {SchemaState{SchemaState::Active{}}, SchemaState{SchemaState::Validated{}},
                              SchemaState{SchemaState::Pending{}}}) {
      if (auto found = tx.get_schema_by_state(ns, state)) {
        out.push_back(ImportSchemaEntry{ns, state, found->first, found->second});
      }
    }
  }
  return out;
}

runtime::Future<TabletIdAndTableNumber> create_empty_table(
    database::Transaction& tx, value::TableNamespace ns, TableName table_name,
    std::optional<TableNumber> table_number, std::optional<value::DeveloperDocumentId> import_id,
    ComponentPath component_path, TableName display_table_name) {
  if (database::bootstrap_model::is_bootstrap_system_table(table_name)) {
    throw errors::Error(
        fmt::format("Conflict with bootstrap system table {}", table_name.to_string()));
  }
  database::bootstrap_model::TableModel tables(tx);
  const TabletIdAndTableNumber created =
      co_await tables._insert_table_metadata(ns, table_name, table_number, TableState::Hidden);
  const value::NamespacedTableMapping view = tx.table_mapping().namespace_view(ns);
  if (std::optional<value::TabletId> replaced = view.id_if_exists(table_name)) {
    database::bootstrap_model::IndexModel(tx).take_indexes_dependency();
    const sync_types::Timestamp lower_bound = tx.index().timestamp();
    std::vector<common::bootstrap_model::TabletIndexMetadata> copies;
    for (const auto& index : tx.index().index_registry().all_indexes()) {
      const common::bootstrap_model::TabletIndexMetadata& md = index->value();
      if (md.name.table() != *replaced) continue;
      if (is_backfilling(md.config)) {
        throw bad_request("InvalidImport",
                          fmt::format("{} is still backfilling indexes, so it cannot be replaced. "
                                      "Wait for indexes to complete backfilling",
                                      table_name.to_string()));
      }
      if (!database::bootstrap_model::is_enabled(md.config)) continue;
      if (md.name.is_by_id_or_creation_time()) continue;
      IndexConfig config = md.config;
      if (auto* d = std::get_if<IndexConfig::Database>(&config.v)) {
        d->on_disk_state = common::bootstrap_model::DatabaseIndexState::backfilling(
            common::bootstrap_model::DatabaseIndexBackfillState{lower_bound, false, false});
        d->persistence_index_id.reset();
      } else if (auto* t = std::get_if<IndexConfig::Text>(&config.v)) {
        t->on_disk_state = common::search_index::TextIndexState{
            common::search_index::TextIndexState::Backfilling{{}}};
      } else if (auto* v = std::get_if<IndexConfig::Vector>(&config.v)) {
        v->on_disk_state = common::search_index::VectorIndexState{
            common::search_index::VectorIndexState::Backfilling{{}}};
      }
      copies.push_back(common::bootstrap_model::TabletIndexMetadata{
          md.name.map_table([&](const value::TabletId&) { return created.tablet_id; }), std::move(config)});
    }
    database::bootstrap_model::SystemMetadataModel global(tx, value::TableNamespace::global());
    for (const auto& copy : copies) {
      (void)co_await global.insert_metadata(TableName::from_str("_index"), copy.to_object());
    }
  }
  if (import_id) {
    const value::TabletId tablet = created.tablet_id;
    std::function<void(std::vector<ImportTableCheckpoint>&)> change =
        [&component_path, &display_table_name, tablet](std::vector<ImportTableCheckpoint>& list) {
          if (ImportTableCheckpoint* cp = find_checkpoint(list, component_path, display_table_name)) {
            cp->tablet_id = tablet;
          }
        };
    SnapshotImportModel model(tx);
    (void)co_await model.must_get(*import_id);
    co_await model.update_checkpoints(*import_id, change);
  }
  co_return created;
}

runtime::Future<void> backfill_and_enable_indexes_on_table(database::Transaction& tx,
                                                           value::TabletId tablet) {
  database::bootstrap_model::IndexModel indexes(tx);
  indexes.take_indexes_dependency();
  std::vector<common::bootstrap_model::TabletIndexMetadata> pending;
  for (const auto& index : tx.index().index_registry().all_indexes()) {
    if (index->value().name.table() == tablet &&
        !database::bootstrap_model::is_enabled(index->value().config)) {
      pending.push_back(index->value());
    }
  }
  co_await indexes.enable_backfilled_indexes(std::move(pending));
}

runtime::Future<void> add_checkpoint_message(const database::Database& db,
                                             common::identity::Identity identity,
                                             value::DeveloperDocumentId import_id,
                                             std::string message, ComponentPath component_path,
                                             value::TableName display_table_name,
                                             int64_t num_rows_written) {
  auto body = [=](database::Transaction& tx) {
    return checkpoint_message_body(tx, import_id, message, component_path, display_table_name,
                                   num_rows_written);
  };
  (void)co_await execute_with_overloaded_retries(
      db, std::move(identity), database::WriteSource::system("snapshot_import_add_checkpoint_message"),
      body);
}

runtime::Future<void> best_effort_update_progress_message(
    const database::Database& db, common::identity::Identity identity,
    value::DeveloperDocumentId import_id, std::string message, ComponentPath component_path,
    value::TableName display_table_name, int64_t num_rows_written) {
  std::optional<errors::Error> failure;
  try {
    database::Transaction tx =
        co_await db.begin_with_usage(identity, nullptr);
    co_await progress_in(tx, import_id, message, component_path, display_table_name,
                         num_rows_written);
    (void)co_await db.commit_with_write_source(std::move(tx), "snapshot_update_progress_msg");
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure) {
    failure->context(
        fmt::format("Failed to update progress message for import {}", import_id.encode()));
    (void)co_await errors::report_error(*failure);
  }
}

runtime::Future<FinalizeResult> finalize_import(
    const database::Database& db, common::identity::Identity identity,
    std::optional<value::DeveloperDocumentId> import_id, value::TableMapping table_mapping_in_import,
    ImportMode mode, std::optional<ImportFormat> import_format, ImportRequestor requestor,
    ImportSchemaList initial_schemas, std::optional<uint64_t> member_id,
    model::deployment_audit_log::RequestMetadata request_metadata,
    std::shared_ptr<database::FunctionUsageTracker> usage) {
  auto body = [=](database::Transaction& tx) {
    return finalize_body(tx, import_id, table_mapping_in_import, mode, import_format, requestor,
                         initial_schemas, member_id, request_metadata);
  };
  auto r = co_await execute_with_overloaded_retries(
      db, std::move(identity), std::move(usage),
      database::WriteSource::system("snapshot_import_finalize"), body);
  co_return FinalizeResult{r.ts, r.value};
}

std::string_view import_usage_tag(const ImportRequestor& requestor) {
  if (std::holds_alternative<ImportRequestor::CloudRestore>(requestor.v)) return "cloud_restore";
  if (std::holds_alternative<ImportRequestor::StreamingImport>(requestor.v)) {
    return "streaming_import";
  }
  return "snapshot_import";
}

runtime::Future<ImportObjectsResult> import_objects(
    const database::Database& db, common::identity::Identity identity,
    const ParsedSnapshotImport& import, ParsedImport parsed, const ImportSchemaList& schemas,
    const ImportServices& services, std::shared_ptr<database::UsageStatsTracker> usage) {
  const value::DeveloperDocumentId import_id = import.id().developer_id;
  ImportRunContext run{services, usage ? usage : database::UsageStatsTracker::make(),
                       std::string(import_usage_tag(import.value().requestor)), {}};
  const ImportMode mode = import.value().mode;
  // Each table's component, created (unmounted) when it does not exist, in the order of the file.
  // A path prepared once stays prepared: later entries of it write nothing.
  std::map<ComponentPath, ComponentId> prepared_components;
  auto component_of = [&](const ComponentPath& p) -> runtime::Future<ComponentId> {
    if (auto found = prepared_components.find(p); found != prepared_components.end()) {
      co_return found->second;
    }
    const ComponentId id = co_await prepare_component_for_import(db, p);
    prepared_components.emplace(p, id);
    co_return id;
  };

  std::vector<TableRows> tables_entries;
  std::vector<ImportTable> tables;
  for (TableRows& t : parsed.documents) {
    const ComponentId component = co_await component_of(t.component_path);
    if (t.table_name == "_tables") {
      tables_entries.push_back(std::move(t));
      continue;
    }
    // The stored files' metadata lands in the component's stored-file table.
    if (t.table_name == "_storage") t.table_name = TableName::from_str("_file_storage");
    ImportTable entry{t.component_path, component, t.table_name, nullptr, {}};
    std::optional<errors::Error> failure;
    bool empty = false;
    try {
      entry.first = co_await t.rows->next();
      empty = !entry.first.has_value();
    } catch (const errors::Error& e) {
      failure = e;
    }
    std::optional<json::Value> first_copy = entry.first;
    entry.rows = std::make_unique<PeekedRows>(std::move(first_copy), std::move(failure),
                                              std::move(t.rows));
    if (empty) entry.rows->mark_empty();
    tables.push_back(std::move(entry));
  }
  // The components and tables as they are once every component exists.
  std::map<ComponentId, ComponentPath> paths;
  value::TableMapping mapping;
  {
    database::Transaction tx = co_await db.begin_system();
    paths = tx.component_registry().all_component_paths(tx.reads());
    mapping = tx.table_mapping();
  }

  std::map<Key, std::optional<TableNumber>> numbers = co_await assign_table_numbers(
      db, mode, std::move(tables_entries), tables, paths, mapping, schemas);
  // Every stored file is known (and every name checked) before a row is written.
  while (std::optional<StoredFile> file = co_await parsed.storage_files->next()) {
    run.stored_files[file->component_path].push_back(std::move(*file));
  }

  // Destinations, and the table mapping as it will be once the import is finalized.
  value::TableMapping in_import;
  value::TableMapping post_import = mapping;
  std::map<Key, PreparedTable> prepared;
  for (const auto& [key, number] : numbers) {
    const auto& [component, name] = key;
    PreparedTable p = co_await prepare_table_for_import(db, identity, mode, component, name, number,
                                                        import_id);
    const value::TableNamespace ns = namespace_of(component);
    in_import.insert(p.table.tablet_id, ns, p.table.table_number, name);
    if (!p.appending_in_place) {
      if (auto existing = post_import.namespace_view(ns).id_if_exists(name)) {
        post_import.remove(*existing);
      }
      post_import.insert(p.table.tablet_id, ns, p.table.table_number, name);
    }
    prepared.emplace(key, p);
  }
  uint64_t total = 0;
  for (ImportTable& t : tables) {
    GeneratedSchema* schema = nullptr;
    for (GeneratedSchemaEntry& g : parsed.generated_schemas) {
      if (g.component_path == t.path && g.table_name == t.name) schema = &g.schema;
    }
    const PreparedTable& p = prepared.at(Key{t.component_id, t.name});
    total += co_await import_single_table(db, identity, t.path, t.name, *t.rows, schema, p.table,
                                          p.num_to_skip, p.appending_in_place, post_import,
                                          import_id, run);
  }
  // Tables without rows (listed in `_tables`, or brought by ReplaceAll's schema) still record
  // their checkpoint line.
  std::set<Key> with_rows;
  for (const ImportTable& t : tables) with_rows.emplace(t.component_id, t.name);
  for (const auto& [key, p] : prepared) {
    if (with_rows.contains(key)) continue;
    const ComponentPath& path = paths.at(key.first);
    co_await add_checkpoint_message(
        db, identity, import_id,
        fmt::format("Imported \"{}\"{} (0 documents)", key.second.to_string(), path.in_component_str()),
        path, display_name(key.second), 0);
  }
  co_return ImportObjectsResult{std::move(in_import), total};
}

runtime::Future<void> handle_in_progress_state(const database::Database& db,
                                               storage::StoragePtr storage,
                                               const ParsedSnapshotImport& import,
                                               uint32_t backoff_failures,
                                               const ImportServices& services) {
  std::optional<errors::Error> failure;
  try {
    if (!std::holds_alternative<ImportState::InProgress>(import.value().state.v)) {
      throw errors::Error(
          "Condition failed: `matches!(snapshot_import.state, ImportState::InProgress { .. })`");
    }
    fail_if_too_old(db, import);
    const value::DeveloperDocumentId id = import.id().developer_id;
    ParsedImport parsed = co_await parse_import(db, storage, id);
    ImportSchemaList schemas;
    {
      database::Transaction tx = co_await db.begin_system();
      schemas = schemas_for_import(tx);
    }
    const common::identity::Identity identity = common::identity::Identity::system();
    std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
    ImportObjectsResult written =
        co_await import_objects(db, identity, import, std::move(parsed), schemas, services, usage);
    // The import file as read out of the snapshot-import store.
    const auto& object_key = import.value().object_key;
    std::optional<storage::ObjectAttributes> attributes;
    if (const auto* fq = std::get_if<storage::FullyQualifiedObjectKey>(&object_key)) {
      attributes = co_await storage->get_fq_object_attributes(*fq);
    } else {
      attributes = co_await storage->get_object_attributes(std::get<storage::ObjectKey>(object_key));
    }
    if (!attributes) throw errors::Error("error getting export object attributes from S3");
    usage->track_storage_egress(ComponentPath::root(), attributes->size);
    if (services.pause) co_await services.pause("before_finalize_import");
    FinalizeResult finalized = co_await finalize_import(
        db, identity, id, written.table_mapping_in_import, import.value().mode,
        import.value().format, import.value().requestor, schemas, import.value().member_id, {},
        usage);
    if (services.usage_counter) {
      const ImportRequestor& requestor = import.value().requestor;
      const bool restore = std::holds_alternative<ImportRequestor::CloudRestore>(requestor.v);
      database::FunctionUsageStats stats = usage->gather_user_stats();
      // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
      common::functions::UdfIdentifier job(
          common::functions::UdfIdentifier::SystemJob{std::string(import_usage_tag(requestor))});
      events::usage::CallType type = restore
                                         ? events::usage::CallType(events::usage::CallType::CloudRestore{})
                                         : events::usage::CallType(events::usage::CallType::Import{});
      common::execution_context::ExecutionId execution_id =
          common::execution_context::ExecutionId::new_id(*db.runtime());
      common::execution_context::RequestId request_id =
          common::execution_context::RequestId::new_id(*db.runtime());
      co_await services.usage_counter->track_call(std::move(job), std::move(execution_id),
                                                  std::move(request_id), std::move(type), true,
                                                  std::move(stats));
    }
    const int64_t rows = static_cast<int64_t>(written.num_rows_written);
    auto body = [id, ts = finalized.ts, rows](database::Transaction& tx) {
      return complete_body(tx, id, ts, rows);
    };
    (void)co_await execute_with_overloaded_retries(
        db, identity, database::WriteSource::system("snapshop_import_complete"), body);
    co_return;
  } catch (const errors::Error& e) {
    failure = e;
  }
  co_await fail_or_retry(db, import, *failure, backoff_failures);
}

runtime::Future<uint64_t> clear_tables(
    const database::Database& db, common::identity::Identity identity,
    std::vector<std::pair<ComponentPath, TableName>> tables, ImportRequestor requestor,
    model::deployment_audit_log::RequestMetadata request_metadata,
    std::shared_ptr<database::FunctionUsageTracker> usage) {
  ImportSchemaList schemas;
  value::TableMapping start_mapping;
  {
    database::Transaction tx = co_await db.begin(identity);
    schemas = schemas_for_import(tx);
    start_mapping = tx.table_mapping();
  }
  value::TableMapping twins;
  for (const auto& [path, table] : tables) {
    const value::TableNamespace ns = namespace_of(co_await prepare_component_for_import(db, path));
    std::optional<TableNumber> keep;
    if (auto old = start_mapping.namespace_view(ns).id_and_number_if_exists(table)) {
      keep = old->table_number;
    }
    TabletIdAndTableNumber twin = co_await create_hidden_table(
        db, identity, ns, table, keep, std::nullopt, path, display_name(table));
    twins.insert(twin.tablet_id, ns, twin.table_number, table);
  }
  FinalizeResult r = co_await finalize_import(
      db, std::move(identity), std::nullopt, std::move(twins), ImportMode::Replace, std::nullopt,
      std::move(requestor), std::move(schemas), std::nullopt, std::move(request_metadata),
      std::move(usage));
  co_return r.documents_deleted;
}

namespace {

class ServerImportSteps final : public ImportSteps {
 public:
  ServerImportSteps(database::Database db, storage::StoragePtr storage, ImportServices services)
      : db_(std::move(db)), storage_(std::move(storage)), services_(std::move(services)) {}
  runtime::Future<void> handle_uploaded_state(const ParsedSnapshotImport& import,
                                              uint32_t backoff_failures) override {
    return snapshot_import::handle_uploaded_state(db_, storage_, import, backoff_failures);
  }
  runtime::Future<void> handle_in_progress_state(const ParsedSnapshotImport& import,
                                                 uint32_t backoff_failures) override {
    return snapshot_import::handle_in_progress_state(db_, storage_, import, backoff_failures,
                                                     services_);
  }
  runtime::Future<void> import_ended(const ParsedSnapshotImport& import) override {
    return remove_import_upload(storage_, import.value());
  }

 private:
  database::Database db_;
  storage::StoragePtr storage_;
  ImportServices services_;
};

}  // namespace

std::shared_ptr<ImportSteps> make_import_steps(database::Database db, storage::StoragePtr storage,
                                               ImportServices services) {
  return std::make_shared<ServerImportSteps>(std::move(db), std::move(storage),
                                             std::move(services));
}

}  // namespace quorva::application::snapshot_import
