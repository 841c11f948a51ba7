#pragma once
// Helpers of the index backfill tests: adding a backfilling database index, reading its state,
// and reading it once enabled.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/query/query.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/database.h"

namespace quorva::database::testing {

namespace cbm = common::bootstrap_model;

// A `Backfilling` database index `table`.`name` on the fields, added in one commit.
inline runtime::Future<value::ResolvedDocumentId> add_backfilling_index(
    Database db, std::string table, std::string name, std::vector<std::string> fields,
    bool staged = false) {
  Transaction tx = co_await db.begin_system();
  std::vector<value::FieldPath> paths;
  for (const auto& f : fields) paths.push_back(value::FieldPath::from_str(f));
  cbm::DatabaseIndexBackfillState backfill{tx.begin_timestamp(), false, staged};
  cbm::IndexConfig config{cbm::IndexConfig::Database{
      cbm::DatabaseIndexSpec{common::types::IndexedFields::try_from(std::move(paths))},
      cbm::DatabaseIndexState::backfilling(backfill), std::nullopt}};
  cbm::DeveloperIndexMetadata index{
      common::types::IndexName::create(value::TableName::from_str(table), name),
      std::move(config)};
  value::ResolvedDocumentId id = co_await bootstrap_model::IndexModel(tx).add_application_index(
      value::TableNamespace::global(), std::move(index));
  const char* source = "add_index";
  co_await db.commit_with_write_source(std::move(tx), source);
  co_return id;
}

// The index's state as the latest snapshot's registry holds it: "Backfilling", "Backfilled",
// "Enabled", or "missing".
inline std::string index_state(Database& db, const value::ResolvedDocumentId& id) {
  for (const auto& index : db.latest_snapshot().index_registry.all_indexes()) {
    if (index->id() != id) continue;
    const auto* database = std::get_if<cbm::IndexConfig::Database>(&index->value().config.v);
    if (database == nullptr) return "not a database index";
    const auto& state = database->on_disk_state.v;
    if (std::holds_alternative<cbm::DatabaseIndexState::Backfilling>(state)) return "Backfilling";
    if (const auto* b = std::get_if<cbm::DatabaseIndexState::Backfilled>(&state)) {
      return b->staged ? "Backfilled(staged)" : "Backfilled";
    }
    return "Enabled";
  }
  return "missing";
}

// Enables a backfilled index in one commit.
inline runtime::Future<void> enable(Database db, value::ResolvedDocumentId id) {
  Transaction tx = co_await db.begin_system();
  for (const auto& index : db.latest_snapshot().index_registry.all_indexes()) {
    if (index->id() == id) {
      co_await bootstrap_model::IndexModel(tx).enable_index(index->value());
    }
  }
  const char* source = "enable_index";
  co_await db.commit_with_write_source(std::move(tx), source);
}

// (value of `field`, public id) of every document, in the order a full read of the index
// `table`.`name` at the newest timestamp gives them (read from persistence: no transaction limit).
inline runtime::Future<std::vector<std::pair<int64_t, std::string>>> read_index(
    Database db, std::string table, std::string name, std::string field) {
  auto [ts, snapshot] = db.latest_ts_and_snapshot();
  const value::TabletId tablet = snapshot.table_mapping()
                                     .namespace_view(value::TableNamespace::global())
                                     .id(value::TableName::from_str(table))
                                     .tablet_id;
  std::optional<common::types::IndexId> index_id;
  for (const auto& index : snapshot.index_registry.all_indexes()) {
    if (index->value().name.table() == tablet && index->value().name.descriptor().as_str() == name) {
      index_id = common::types::IndexId(index->id().developer_id.internal_id());
    }
  }
  if (!index_id.has_value()) throw errors::Error("no index " + table + "." + name);
  auto stream = db.persistence()->reader()->index_scan(
      *index_id, tablet, ts, common::interval::Interval::all(), common::interval::Order::Asc, 1000,
      db.retention_manager());
  std::vector<std::pair<int64_t, std::string>> out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item.has_value()) break;
    const value::QuorvaValue* v = item->second.value.value().get(field);
    out.emplace_back(v ? v->as_int64().value_or(-1) : -1, item->second.value.id().display());
  }
  co_return out;
}

// The stored backfill record of an index, if any.
inline runtime::Future<std::optional<bootstrap_model::IndexBackfillMetadata>> backfill_record(
    Database db, value::ResolvedDocumentId index) {
  Transaction tx = co_await db.begin_system();
  auto record =
      co_await bootstrap_model::IndexBackfillModel(tx).existing_backfill_metadata(index.developer_id);
  if (!record.has_value()) co_return std::nullopt;
  co_return (*record)->value();
}

}  // namespace quorva::database::testing
