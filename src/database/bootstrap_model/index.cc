#include "errors/error_chain.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <unordered_map>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "common/types/index_validation_error.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/table_summary/table_summary.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/patch.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "indexing/index_registry.h"

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::DatabaseIndexBackfillState;
using common::bootstrap_model::DatabaseIndexSpec;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::IndexConfig;
using common::search_index::TextIndexState;
using common::search_index::VectorIndexState;
using common::types::IndexName;
using common::types::StableIndexName;
using common::types::TabletIndexName;

namespace {

constexpr std::string_view kLogTarget = "database::bootstrap_model::index";

ParsedDeveloperIndex to_developer(const ParsedTabletIndex& doc, const value::TableMapping& mapping) {
  value::TableName table = mapping.tablet_name(doc->name.table());
  DeveloperIndexMetadata md{doc->name.map_table([&](const value::TabletId&) { return table; }),
                            doc->config};
  return ParsedDeveloperIndex(doc.id(), doc.creation_time(), std::move(md));
}

bool is_backfilling(const IndexConfig& config) noexcept {
  return std::visit(
      [](const auto& c) {
        return std::holds_alternative<
            typename std::decay_t<decltype(c.on_disk_state)>::Backfilling>(c.on_disk_state.v);
      },
      config.v);
}

std::string names_text(const IndexName& name) { return name.to_string(); }


}  // namespace

IndexConfig enabled_database_index_config(common::types::IndexedFields fields) {
  return IndexConfig{IndexConfig::Database{DatabaseIndexSpec{std::move(fields)},
                                           DatabaseIndexState{DatabaseIndexState::Enabled{}},
                                           std::nullopt}};
}

bool is_enabled(const IndexConfig& config) noexcept { return indexing::is_enabled_config(config); }

IndexConfig with_staged(IndexConfig config, bool staged) {
  if (auto* db = std::get_if<IndexConfig::Database>(&config.v)) {
    if (auto* b = std::get_if<DatabaseIndexState::Backfilling>(&db->on_disk_state.v)) {
      b->backfill_state.staged = staged;
    } else if (auto* d = std::get_if<DatabaseIndexState::Backfilled>(&db->on_disk_state.v)) {
      d->staged = staged;
    }
  } else if (auto* text = std::get_if<IndexConfig::Text>(&config.v)) {
    if (auto* b = std::get_if<TextIndexState::Backfilling>(&text->on_disk_state.v)) {
      b->backfill_state.staged = staged;
    } else if (auto* d = std::get_if<TextIndexState::Backfilled>(&text->on_disk_state.v)) {
      d->staged = staged;
    }
  } else if (auto* vec = std::get_if<IndexConfig::Vector>(&config.v)) {
    if (auto* b = std::get_if<VectorIndexState::Backfilling>(&vec->on_disk_state.v)) {
      b->backfill_state.staged = staged;
    } else if (auto* d = std::get_if<VectorIndexState::Backfilled>(&vec->on_disk_state.v)) {
      d->staged = staged;
    }
  }
  return config;
}

bool index_category_belongs(IndexCategory category, const TabletIndexMetadata& index,
                            const value::TableMapping& mapping) {
  const value::TabletId& tablet = index.name.table();
  if (!mapping.is_active(tablet)) return false;
  const bool system = index.name.is_reserved() || mapping.is_system_tablet(tablet);
  return category == IndexCategory::System ? system : !system;
}

// ---- dependencies and listings ----

void IndexModel::take_indexes_dependency() {
  tx_.take_table_mapping_dep();
  const value::TableMapping& mapping = tx_.table_mapping();
  value::TabletId index_tablet;
  try {
    index_tablet = mapping.namespace_view(value::TableNamespace::global())
                       .id(IndexTable::table_name())
                       .tablet_id;
  } catch (errors::Error& e) {
    throw std::move(e).context("_index should exist");
  }
  tx_.reads().record_indexed_directly(TabletIndexName::by_id(index_tablet),
                                      common::types::IndexedFields(),
                                      common::interval::Interval::all(), tx_.limits());
}

std::vector<ParsedDeveloperIndex> IndexModel::get_indexes(const value::TableNamespace& ns,
                                                          IndexCategory category) {
  take_indexes_dependency();
  tx_.take_table_mapping_dep();
  const value::TableMapping& mapping = tx_.table_mapping();
  std::vector<ParsedDeveloperIndex> out;
  for (const auto& doc : tx_.index().index_registry().all_indexes()) {
    if (!index_category_belongs(category, doc->value(), mapping)) continue;
    if (mapping.tablet_namespace(doc->value().name.table()) != ns) continue;
    out.push_back(to_developer(*doc, mapping));
  }
  return out;
}

std::vector<ParsedTabletIndex> IndexModel::all_indexes_on_table(const value::TabletId& table) {
  std::vector<ParsedTabletIndex> out;
  for (const auto& doc : tx_.index().index_registry().all_indexes()) {
    if (doc->value().name.table() == table) out.push_back(*doc);
  }
  return out;
}

ParsedTabletIndex IndexModel::by_id_index_metadata(const value::TabletId& table) {
  take_indexes_dependency();
  for (auto& doc : all_indexes_on_table(table)) {
    if (doc->name.is_by_id()) return doc;
  }
  throw errors::Error(fmt::format("by_id index missing for {}", table.to_string()));
}

std::map<value::TabletId, common::types::IndexId> IndexModel::by_id_indexes() {
  take_indexes_dependency();
  std::map<value::TabletId, common::types::IndexId> out;
  for (const auto& doc : tx_.index().index_registry().all_indexes()) {
    if (doc->value().name.is_by_id()) {
      out.emplace(doc->value().name.table(),
                  common::types::IndexId(doc->id().developer_id.internal_id()));
    }
  }
  return out;
}

runtime::Future<std::vector<ParsedTabletIndex>> IndexModel::get_all_non_empty_search_indexes() {
  take_indexes_dependency();
  std::vector<ParsedTabletIndex> out;
  std::vector<indexing::SharedIndexDocument> all = tx_.index().index_registry().all_indexes();
  for (const auto& doc : all) {
    if (doc->value().config.is_database()) continue;
    std::optional<uint64_t> count = co_await tx_.count_snapshot()->count(doc->value().name.table());
    if (!count.has_value()) {
      throw table_summary::table_summary_bootstrapping_error(
          "Table count unavailable while bootstrapping");
    }
    if (*count == 0) continue;
    out.push_back(*doc);
  }
  co_return out;
}

// ---- adding and dropping ----

runtime::Future<value::ResolvedDocumentId> IndexModel::add_system_index(
    value::TableNamespace ns, DeveloperIndexMetadata index) {
  if (!is_system_or_admin(tx_)) throw errors::into_error(unauthorized_error("add_system_index"));
  co_return co_await _add_index(std::move(ns), std::move(index));
}

runtime::Future<value::ResolvedDocumentId> IndexModel::add_application_index(
    value::TableNamespace ns, DeveloperIndexMetadata index) {
  if (!is_system_or_admin(tx_)) throw errors::into_error(unauthorized_error("add_index"));
  if (index.name.is_system_owned()) throw errors::Error("Can't change system indexes");
  std::set<IndexName> names;
  for (const auto& existing : get_indexes(ns, IndexCategory::User)) {
    if (existing->name.table() == index.name.table()) names.insert(existing->name);
  }
  if (!names.contains(index.name) && names.size() >= kMaxIndexesPerTable) {
    throw common::types::index_validation_error::too_many_indexes(index.name.table().to_string(), kMaxIndexesPerTable);
  }
  co_return co_await _add_index(std::move(ns), std::move(index));
}

runtime::Future<value::ResolvedDocumentId> IndexModel::_add_index(value::TableNamespace ns,
                                                                  DeveloperIndexMetadata index) {
  co_await TableModel(tx_).insert_table_metadata(ns, index.name.table());
  TabletIndexMetadata resolved = index.map_table(tx_.table_mapping().namespace_view(ns));
  value::QuorvaObject object = resolved.to_object();
  co_return co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .insert_metadata(IndexTable::table_name(), std::move(object));
}

runtime::Future<void> IndexModel::drop_system_index(value::TableNamespace ns, IndexName name) {
  if (!name.table().is_system()) {
    throw errors::Error("Condition failed: `index_name.table().is_system()`");
  }
  take_indexes_dependency();
  std::vector<ParsedDeveloperIndex> system = get_indexes(ns, IndexCategory::System);
  for (const auto& doc : system) {
    if (doc->name == name) {
      log::info(kLogTarget, "Dropping system index {}", names_text(name));
      co_await drop_index(doc.id());
      co_return;
    }
  }
}

runtime::Future<void> IndexModel::drop_index(value::ResolvedDocumentId index_id) {
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .delete_document(index_id);
}

// ---- lookups ----

StableIndexName IndexModel::stable_index_name(const value::TableNamespace& ns,
                                              const IndexName& name, TableFilter filter) {
  const auto& virtuals = tx_.virtual_system_mapping();
  if (virtuals.is_virtual_table(name.table())) {
    const IndexName& system_index = virtuals.virtual_to_system_index(name);
    tx_.take_table_mapping_dep();
    value::TabletIdAndTableNumber id =
        tx_.table_mapping().namespace_view(ns).id(system_index.table());
    return StableIndexName::virtual_(
        name, system_index.map_table([&](const value::TableName&) { return id.tablet_id; }));
  }
  tx_.take_table_mapping_dep();
  value::NamespacedTableMapping view = tx_.table_mapping().namespace_view(ns);
  if (!view.name_exists(name.table())) return StableIndexName::missing(name);
  if (filter == TableFilter::ExcludePrivateSystemTables && name.table().is_system()) {
    return StableIndexName::missing(name);
  }
  value::TabletIdAndTableNumber id = view.id(name.table());
  return StableIndexName::physical(
      name.map_table([&](const value::TableName&) { return id.tablet_id; }));
}

common::types::IndexedFields IndexModel::indexed_fields(const StableIndexName& stable,
                                                        const IndexName& printable) {
  const TabletIndexName* tablet_name = stable.tablet_index_name();
  if (tablet_name == nullptr) throw indexing::index_not_found_error(printable);
  indexing::Index index = tx_.index().require_enabled(tx_.reads(), *tablet_name, printable);
  const auto* database = std::get_if<IndexConfig::Database>(&index.config().v);
  if (database == nullptr) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "IndexNotADatabaseIndex",
        fmt::format("Index {} is not a database index", printable.to_string())));
  }
  return database->spec.fields;
}

std::optional<ParsedTabletIndex> IndexModel::enabled_index_metadata(const value::TableNamespace& ns,
                                                                    const IndexName& name) {
  tx_.take_table_mapping_dep();
  value::NamespacedTableMapping view = tx_.table_mapping().namespace_view(ns);
  if (!view.name_exists(name.table())) return std::nullopt;
  value::TabletId tablet = view.id(name.table()).tablet_id;
  std::optional<indexing::Index> found = tx_.index().get_enabled(
      tx_.reads(), name.map_table([&](const value::TableName&) { return tablet; }));
  if (!found) return std::nullopt;
  return found->metadata();
}

std::optional<ParsedTabletIndex> IndexModel::pending_index_metadata(const value::TableNamespace& ns,
                                                                    const IndexName& name) {
  tx_.take_table_mapping_dep();
  value::NamespacedTableMapping view = tx_.table_mapping().namespace_view(ns);
  if (!view.name_exists(name.table())) return std::nullopt;
  value::TabletId tablet = view.id(name.table()).tablet_id;
  std::optional<indexing::Index> found = tx_.index().get_pending(
      tx_.reads(), name.map_table([&](const value::TableName&) { return tablet; }));
  if (!found) return std::nullopt;
  return found->metadata();
}

std::optional<ParsedTabletIndex> IndexModel::pending_resolved_index_metadata(
    const TabletIndexName& name) {
  std::optional<indexing::Index> found = tx_.index().get_pending(tx_.reads(), name);
  if (!found) return std::nullopt;
  return found->metadata();
}

runtime::Future<ParsedTabletIndex> IndexModel::require_index_by_id(value::ResolvedDocumentId id) {
  std::optional<common::document::ResolvedDocument> doc = co_await tx_.get(id);
  if (!doc.has_value()) {
    throw errors::Error(fmt::format(
        "Missing document for index id ResolvedDocumentId {{ tablet_id: {}, developer_id: {} }}",
        id.tablet_id.to_string(), id.developer_id.encode()));
  }
  co_return TabletIndexMetadata::from_document(std::move(*doc));
}

bool IndexModel::indexes_ready(const common::types::IndexDescriptor& descriptor,
                               const std::set<value::TableName>& tables) {
  const value::TableNamespace global = value::TableNamespace::global();
  std::vector<ParsedTabletIndex> found;
  for (const value::TableName& table : tables) {
    IndexName name = IndexName::create_reserved(table, descriptor);
    std::optional<ParsedTabletIndex> record = pending_index_metadata(global, name);
    if (!record) record = enabled_index_metadata(global, name);
    if (!record) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "MissingIndex", fmt::format("Missing index: {}", name.to_string())));
    }
    found.push_back(std::move(*record));
  }
  for (const auto& r : found) {
    if (is_backfilling(r->config)) return false;
  }
  return true;
}

// ---- comparison and diff ----

IndexComparison IndexModel::identical_or_replaced(ParsedDeveloperIndex existing,
                                                  DeveloperIndexMetadata declared) {
  if (!existing->config.same_spec(declared.config)) {
    std::vector<ParsedDeveloperIndex> replaced;
    replaced.push_back(std::move(existing));
    return IndexComparison{IndexComparison::Replaced{std::move(replaced), std::move(declared)}};
  }
  const bool a = existing->config.is_staged();
  const bool b = declared.config.is_staged();
  if (a == b) return IndexComparison{IndexComparison::Identical{std::move(existing)}};
  if (a) {
    DeveloperIndexMetadata md = existing.value();
    md.config = with_staged(std::move(md.config), false);
    return IndexComparison{IndexComparison::Enabled{
        ParsedDeveloperIndex(existing.id(), existing.creation_time(), std::move(md))}};
  }
  // Not staged: a pending record gets the flag, an enabled one (which has none) is unchanged.
  DeveloperIndexMetadata md = existing.value();
  md.config = with_staged(std::move(md.config), true);
  return IndexComparison{IndexComparison::Disabled{
      ParsedDeveloperIndex(existing.id(), existing.creation_time(), std::move(md))}};
}

IndexComparison IndexModel::compare_new_and_existing_indexes(const value::TableNamespace& ns,
                                                             const DeveloperIndexMetadata& declared) {
  std::optional<ParsedTabletIndex> pending_t = pending_index_metadata(ns, declared.name);
  std::optional<ParsedTabletIndex> enabled_t = enabled_index_metadata(ns, declared.name);
  tx_.take_table_mapping_dep();
  const value::TableMapping& mapping = tx_.table_mapping();
  std::optional<ParsedDeveloperIndex> pending, enabled;
  if (pending_t) pending = to_developer(*pending_t, mapping);
  if (enabled_t) enabled = to_developer(*enabled_t, mapping);

  if (!pending && !enabled) return IndexComparison{IndexComparison::Added{declared}};
  if (!pending) return identical_or_replaced(std::move(*enabled), declared);
  if (!enabled) return identical_or_replaced(std::move(*pending), declared);

  IndexComparison p = identical_or_replaced(*pending, declared);
  IndexComparison e = identical_or_replaced(*enabled, declared);
  if (auto* identical = std::get_if<IndexComparison::Identical>(&e.v)) {
    if (!(identical->index == *enabled)) {
      throw errors::Error("Condition failed: `index == &enabled_index`");
    }
    std::vector<ParsedDeveloperIndex> replaced;
    replaced.push_back(std::move(*pending));
    return IndexComparison{IndexComparison::Replaced{std::move(replaced), std::move(*enabled)}};
  }
  if (std::holds_alternative<IndexComparison::Enabled>(p.v) ||
      std::holds_alternative<IndexComparison::Disabled>(p.v)) {
    return p;
  }
  if (auto* identical = std::get_if<IndexComparison::Identical>(&p.v)) {
    if (!(identical->index == *pending)) {
      throw errors::Error("Condition failed: `index == &pending_index`");
    }
    std::vector<ParsedDeveloperIndex> replaced;
    replaced.push_back(std::move(*enabled));
    return IndexComparison{IndexComparison::Replaced{std::move(replaced), std::move(*pending)}};
  }
  auto& replaced = std::get<IndexComparison::Replaced>(p.v);
  if (replaced.replaced.size() != 1 || !(replaced.replaced.front() == *pending)) {
    throw errors::Error("Condition failed: `*replaced == vec![pending_index.clone()]`");
  }
  std::vector<ParsedDeveloperIndex> both;
  both.push_back(std::move(*enabled));
  both.push_back(std::move(*pending));
  return IndexComparison{IndexComparison::Replaced{std::move(both), std::move(replaced.replacement)}};
}

IndexDiff IndexModel::get_index_diff(
    const value::TableNamespace& ns,
    const std::map<value::TableName, common::schemas::TableDefinition>& tables) {
  const sync_types::Timestamp lower_bound = tx_.index().timestamp();
  std::map<IndexName, DeveloperIndexMetadata> desired;
  auto insert = [&](IndexName name, IndexConfig config) {
    std::string text = name.to_string();
    auto [it, inserted] =
        desired.emplace(name, DeveloperIndexMetadata{name, std::move(config)});
    if (!inserted) throw errors::Error(fmt::format("Index appears twice: {}", text));
  };
  auto database = [&](const common::schemas::IndexSchema& s, bool staged) {
    DatabaseIndexBackfillState backfill{lower_bound, false, staged};
    return IndexConfig{IndexConfig::Database{DatabaseIndexSpec{s.fields},
                                             DatabaseIndexState::backfilling(backfill),
                                             std::nullopt}};
  };
  auto text = [&](const common::schemas::TextIndexSchema& s, bool staged) {
    common::search_index::TextBackfillState backfill;
    backfill.staged = staged;
    return IndexConfig{IndexConfig::Text{
        common::search_index::TextIndexSpec{s.search_field, s.filter_fields},
        TextIndexState{TextIndexState::Backfilling{std::move(backfill)}}}};
  };
  auto vector = [&](const common::schemas::VectorIndexSchema& s, bool staged) {
    common::search_index::VectorBackfillState backfill;
    backfill.staged = staged;
    return IndexConfig{IndexConfig::Vector{
        common::search_index::VectorIndexSpec{s.dimensions, s.vector_field, s.filter_fields},
        VectorIndexState{VectorIndexState::Backfilling{std::move(backfill)}}}};
  };
  for (const auto& [table_name, def] : tables) {
    const auto& table = table_name;  // the lambda captures it (clang 14: not a binding)
    auto name = [&](const common::types::IndexDescriptor& d) {
      return IndexName::create(table, d);
    };
    for (const auto& [d, s] : def.indexes) insert(name(d), database(s, false));
    for (const auto& [d, s] : def.staged_db_indexes) insert(name(d), database(s, true));
    for (const auto& [d, s] : def.text_indexes) insert(name(d), text(s, false));
    for (const auto& [d, s] : def.staged_text_indexes) insert(name(d), text(s, true));
    for (const auto& [d, s] : def.vector_indexes) insert(name(d), vector(s, false));
    for (const auto& [d, s] : def.staged_vector_indexes) insert(name(d), vector(s, true));
  }

  // Existing records no declaration names, grouped by name (enabled and pending together).
  std::vector<IndexName> removal_order;
  std::unordered_map<std::string, std::vector<ParsedDeveloperIndex>> removals;
  for (auto& existing : get_indexes(ns, IndexCategory::User)) {
    if (desired.contains(existing->name)) continue;
    std::string key = existing->name.to_string();
    auto [it, inserted] = removals.try_emplace(key);
    if (inserted) removal_order.push_back(existing->name);
    it->second.push_back(std::move(existing));
  }

  IndexDiff diff;
  for (const auto& [name, md] : desired) {
    IndexComparison c = compare_new_and_existing_indexes(ns, md);
    if (auto* added = std::get_if<IndexComparison::Added>(&c.v)) {
      diff.added.push_back(std::move(added->index));
    } else if (auto* identical = std::get_if<IndexComparison::Identical>(&c.v)) {
      diff.identical.push_back(std::move(identical->index));
    } else if (auto* replaced = std::get_if<IndexComparison::Replaced>(&c.v)) {
      for (auto& r : replaced->replaced) diff.dropped.push_back(std::move(r));
      if (auto* add = std::get_if<DeveloperIndexMetadata>(&replaced->replacement)) {
        diff.added.push_back(std::move(*add));
      } else {
        diff.identical.push_back(std::get<ParsedDeveloperIndex>(std::move(replaced->replacement)));
      }
    } else if (auto* enabled = std::get_if<IndexComparison::Enabled>(&c.v)) {
      diff.enabled.push_back(std::move(enabled->index));
    } else if (auto* disabled = std::get_if<IndexComparison::Disabled>(&c.v)) {
      diff.disabled.push_back(std::move(disabled->index));
    }
  }
  for (const IndexName& name : removal_order) {
    for (auto& r : removals[name.to_string()]) {
      if (r->name.is_system_owned()) {
        throw errors::Error(fmt::format("Preparing to drop a system index: {}", name.to_string()));
      }
      diff.dropped.push_back(std::move(r));
    }
  }
  return diff;
}

IndexDiff IndexModel::get_full_index_diff(const value::TableNamespace& ns,
                                          const common::schemas::DatabaseSchema* schema) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::index::IndexModel::get_full_index_diff");
  static const std::map<value::TableName, common::schemas::TableDefinition> kNone;
  IndexDiff diff = get_index_diff(ns, schema != nullptr ? schema->tables : kNone);
  if (!diff.added.empty()) throw errors::Error("Expected no new indexes");
  std::vector<ParsedDeveloperIndex> identical;
  for (auto& r : diff.identical) {
    if (is_enabled(r->config)) {
      identical.push_back(std::move(r));
    } else {
      diff.added.push_back(r.value());
    }
  }
  diff.identical = std::move(identical);
  return diff;
}

// ---- writes ----

runtime::Future<void> IndexModel::write_config(const value::ResolvedDocumentId& id,
                                               const IndexConfig& config) {
  std::map<value::FieldName, common::types::MaybeValue> fields;
  fields.emplace(value::FieldName::from_str("config"), common::types::MaybeValue(config.to_value()));
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .patch(id, PatchValue::from_map(std::move(fields)));
}

runtime::Future<IndexDiff> IndexModel::prepare_new_and_mutated_indexes(
    value::TableNamespace ns, const common::schemas::DatabaseSchema* schema) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::index::IndexModel::prepare_new_and_mutated_indexes");
  static const std::map<value::TableName, common::schemas::TableDefinition> kNone;
  IndexDiff diff = get_index_diff(ns, schema != nullptr ? schema->tables : kNone);
  std::vector<value::ResolvedDocumentId> drops;
  for (const auto& r : diff.dropped) {
    if (!is_enabled(r->config)) drops.push_back(r.id());
  }
  log::info(kLogTarget, "Preparing new and mutated indexes. Adding {}. Dropping {}.",
            diff.added.size(), drops.size());
  for (const auto& id : drops) co_await drop_index(id);
  for (const auto& md : diff.added) (void)co_await add_application_index(ns, md);
  for (const auto& r : diff.enabled) co_await write_config(r.id(), r->config);
  for (const auto& r : diff.disabled) co_await write_config(r.id(), r->config);
  co_return diff;
}

runtime::Future<IndexDiff> IndexModel::apply(value::TableNamespace ns,
                                             const common::schemas::DatabaseSchema* schema) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::index::IndexModel::apply");
  std::string ns_debug = ns.debug_string();
  IndexDiff diff = co_await commit_indexes_for_schema(std::move(ns), schema);
  log::info(kLogTarget, "Committed indexes for {}: (added {}. dropped {})", ns_debug,
            diff.added.size(), diff.dropped.size());
  co_return diff;
}

runtime::Future<IndexDiff> IndexModel::commit_indexes_for_schema(
    value::TableNamespace ns, const common::schemas::DatabaseSchema* schema) {
  static const std::map<value::TableName, common::schemas::TableDefinition> kNone;
  IndexDiff diff = get_index_diff(ns, schema != nullptr ? schema->tables : kNone);
  if (!diff.added.empty()) throw errors::Error("Trying to add new indexes when committing");
  for (const auto& r : diff.dropped) co_await drop_index(r.id());
  std::vector<TabletIndexMetadata> to_enable;
  {
    tx_.take_table_mapping_dep();
    value::NamespacedTableMapping view = tx_.table_mapping().namespace_view(ns);
    for (const auto& r : diff.identical) {
      if (!is_enabled(r->config) && !r->config.is_staged()) to_enable.push_back(r->map_table(view));
    }
    for (const auto& r : diff.enabled) to_enable.push_back(r->map_table(view));
  }
  co_await enable_backfilled_indexes(std::move(to_enable));
  for (const auto& r : diff.disabled) co_await disable_index(r);
  co_return diff;
}

runtime::Future<void> IndexModel::enable_backfilled_indexes(
    std::vector<TabletIndexMetadata> indexes) {
  for (auto& index : indexes) co_await enable_index(std::move(index));
}

runtime::Future<void> IndexModel::enable_index(TabletIndexMetadata index) {
  if (!is_system_or_admin(tx_)) throw errors::into_error(unauthorized_error("enable_index"));
  if (index.name.is_by_id_or_creation_time()) throw errors::Error("Can't change system indexes");
  std::optional<ParsedTabletIndex> pending = pending_resolved_index_metadata(index.name);
  if (!pending) {
    throw errors::Error(fmt::format("Missing pending data for index: {}", index.name.to_string()));
  }
  TabletIndexMetadata md = pending->value();
  std::optional<std::string> bad_state;
  if (auto* db = std::get_if<IndexConfig::Database>(&md.config.v)) {
    if (std::holds_alternative<DatabaseIndexState::Backfilled>(db->on_disk_state.v)) {
      db->on_disk_state = DatabaseIndexState::enabled();
    } else {
      bad_state = db->on_disk_state.debug_string();
    }
  } else if (auto* text = std::get_if<IndexConfig::Text>(&md.config.v)) {
    if (auto* b = std::get_if<TextIndexState::Backfilled>(&text->on_disk_state.v)) {
      text->on_disk_state = TextIndexState{TextIndexState::SnapshottedAt{b->snapshot}};
    } else {
      bad_state = text->on_disk_state.debug_string();
    }
  } else if (auto* vec = std::get_if<IndexConfig::Vector>(&md.config.v)) {
    if (auto* b = std::get_if<VectorIndexState::Backfilled>(&vec->on_disk_state.v)) {
      vec->on_disk_state = VectorIndexState{VectorIndexState::SnapshottedAt{b->snapshot}};
    } else {
      bad_state = vec->on_disk_state.debug_string();
    }
  }
  if (bad_state) {
    throw errors::Error(fmt::format("Expected backfilled index, but found: {} for \"{}\"",
                                    *bad_state, md.name.descriptor().to_string()));
  }
  value::QuorvaObject object = md.to_object();
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace(pending->id(), std::move(object));
}

runtime::Future<void> IndexModel::disable_index(ParsedDeveloperIndex index) {
  log::info(kLogTarget, "Disabling index: {}", index.debug_string());
  IndexConfig config = index->config;
  bool ok = false;
  if (auto* db = std::get_if<IndexConfig::Database>(&config.v)) {
    if (std::holds_alternative<DatabaseIndexState::Enabled>(db->on_disk_state.v)) {
      db->on_disk_state = DatabaseIndexState::backfilled(true);
      ok = true;
    }
  } else if (auto* text = std::get_if<IndexConfig::Text>(&config.v)) {
    if (auto* s = std::get_if<TextIndexState::SnapshottedAt>(&text->on_disk_state.v)) {
      text->on_disk_state = TextIndexState{TextIndexState::Backfilled{s->snapshot, true}};
      ok = true;
    }
  } else if (auto* vec = std::get_if<IndexConfig::Vector>(&config.v)) {
    if (auto* s = std::get_if<VectorIndexState::SnapshottedAt>(&vec->on_disk_state.v)) {
      vec->on_disk_state = VectorIndexState{VectorIndexState::Backfilled{s->snapshot, true}};
      ok = true;
    }
  }
  if (!ok) throw errors::Error("Index is not enabled, so it cannot be disabled");
  co_await write_config(index.id(), config);
}

}  // namespace quorva::database::bootstrap_model
