#include "indexing/in_memory_indexes.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "base/error/panic.h"
#include "common/persistence/stream.h"

namespace quorva::indexing {

namespace {
constexpr std::string_view kTarget = "indexing::in_memory_indexes";
}  // namespace

namespace in_memory_detail {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return out;
}

void warn_other_record_type(const value::ResolvedDocumentId& id, const std::type_info& type) {
  log::warn(kTarget, "doc {} already has a cached system document not of type {}", id.display(),
            type_name(type));
}

}  // namespace in_memory_detail

// ---- Documents ----

MemoryDocument MemoryDocument::make(const document::PackedDocument& doc) {
  return MemoryDocument(std::make_shared<const Inner>(document::PackedDocument(doc).shrink()));
}

// ---- DatabaseIndexMap ----

bool DatabaseIndexMap::KeyLess::operator()(const ArcIndexDocument& a,
                                           const ArcIndexDocument& b) const noexcept {
  return a->key < b->key;
}
bool DatabaseIndexMap::KeyLess::operator()(const ArcIndexDocument& a,
                                           common::interval::KeyBytes b) const noexcept {
  return common::interval::compare_keys(a->key.as_span(), b) < 0;
}
bool DatabaseIndexMap::KeyLess::operator()(common::interval::KeyBytes a,
                                           const ArcIndexDocument& b) const noexcept {
  return common::interval::compare_keys(a, b->key.as_span()) < 0;
}

void DatabaseIndexMap::insert(IndexKeyBytes key, Timestamp ts, MemoryDocument document) {
  // A present key keeps its node key on assignment, so the old element goes first.
  entries_.erase(key.as_span());
  auto doc =
      std::make_shared<const IndexDocument>(IndexDocument{std::move(key), std::move(document), ts});
  entries_.insert(std::move(doc), Unit{});
  last_modified_ = std::max(last_modified_, ts);
}

void DatabaseIndexMap::remove(const IndexKeyBytes& key, Timestamp ts) {
  entries_.erase(key.as_span());
  last_modified_ = std::max(last_modified_, ts);
}

std::vector<MemoryIndexEntry> DatabaseIndexMap::range(const Interval& interval, Order order) const {
  std::vector<MemoryIndexEntry> out;
  if (interval.is_empty()) return out;
  Set::iterator first = entries_.lower_bound(interval.start.bytes());
  Set::iterator last =
      interval.end.is_unbounded() ? entries_.end() : entries_.lower_bound(*interval.end.bytes());
  auto push = [&](const ArcIndexDocument& d) {
    out.push_back(MemoryIndexEntry{d->key, d->ts, d->document});
  };
  if (order == Order::Asc) {
    for (const auto& [doc, unit] : Set::subrange(first, last)) push(doc);
  } else {
    for (const auto& [doc, unit] : Set::reversed(first, last)) push(doc);
  }
  return out;
}

// ---- NoInMemoryIndexes ----

runtime::Future<std::optional<std::vector<MemoryIndexEntry>>> NoInMemoryIndexes::range(
    IndexId, Interval, Order, value::TabletId, value::TableName) const {
  co_return std::nullopt;
}

// ---- BackendInMemoryIndexes ----

namespace {

IndexKeyBytes by_id_key(const document::PackedDocument& doc) {
  return common::index::IndexKey({}, doc.developer_id()).to_bytes();
}

const IndexConfig::Database& enabled_database_config(const Index& index) {
  const auto* db = std::get_if<IndexConfig::Database>(&index.config().v);
  QUORVA_CHECK(db != nullptr && is_enabled_database_config(index.config()),
               "an enabled database index entry is not in the Enabled state");
  return *db;
}

}  // namespace

BackendInMemoryIndexes BackendInMemoryIndexes::bootstrap(
    const IndexRegistry& registry, const TimestampedDocuments& index_documents, Timestamp ts) {
  const Index* meta = registry.get_enabled(TabletIndexName::by_id(registry.index_table()));
  if (meta == nullptr) throw errors::Error("Missing meta index");
  DatabaseIndexMap map = DatabaseIndexMap::new_at(ts);
  for (const auto& [doc_ts, doc] : index_documents) {
    map.insert(by_id_key(doc), doc_ts, MemoryDocument::make(doc));
  }
  BackendInMemoryIndexes out;
  out.in_memory_indexes_.insert(meta->id(), std::move(map));
  return out;
}

void BackendInMemoryIndexes::load_table(const IndexRegistry& registry,
                                        const value::TabletId& tablet,
                                        const TimestampedDocuments& documents, Timestamp ts) {
  std::vector<std::pair<Timestamp, MemoryDocument>> held;
  held.reserve(documents.size());
  for (const auto& [doc_ts, doc] : documents) held.emplace_back(doc_ts, MemoryDocument::make(doc));
  for (const Index& index : registry.enabled_indexes_for_table(tablet)) {
    if (!index.config().is_database()) continue;
    const auto& fields = enabled_database_config(index).spec.fields.fields();
    DatabaseIndexMap map = DatabaseIndexMap::new_at(ts);
    for (const auto& [doc_ts, doc] : held) {
      map.insert(doc.packed().index_key_bytes(fields), doc_ts, doc);
    }
    in_memory_indexes_.insert_or_assign(index.id(), std::move(map));
  }
}

runtime::Future<void> BackendInMemoryIndexes::load_enabled_for_tables(
    IndexRegistry registry, value::TableMapping table_mapping,
    common::persistence::PersistenceSnapshot snapshot, std::set<value::TableName> tables) {
  std::map<value::TabletId, std::vector<Index>> by_tablet;
  size_t count = 0;
  for (const SharedIndexDocument& doc : registry.all_enabled_indexes()) {
    const TabletIndexName& name = doc->value().name;
    value::TableName table_name = table_mapping.tablet_name(name.table());
    if (!tables.contains(table_name)) continue;
    const IndexConfig& config = doc->value().config;
    const auto* db = std::get_if<IndexConfig::Database>(&config.v);
    if (db == nullptr) continue;
    if (!is_enabled_database_config(config)) {
      throw errors::Error(fmt::format("Index should have been enabled: {}, state: {}",
                                      name.display(), db->on_disk_state.debug_string()));
    }
    log::debug(kTarget, "Loading {}.{} ...", table_name.display(), name.descriptor().as_str());
    by_tablet[name.table()].push_back(Index(doc));
    ++count;
  }
  log::info(kTarget, "Loading {} tables with {} indexes...", by_tablet.size(), count);
  for (auto& [tablet, indexes] : by_tablet) {
    co_await load_enabled(tablet, std::move(indexes), snapshot);
  }
}

runtime::Future<void> BackendInMemoryIndexes::load_enabled(
    const value::TabletId& tablet, std::vector<Index> indexes,
    const common::persistence::PersistenceSnapshot& snapshot) {
  std::erase_if(indexes, [&](const Index& i) { return in_memory_indexes_.contains(i.id()); });
  if (indexes.empty()) co_return;
  for (const Index& index : indexes) {
    const TabletIndexName& name = index.name_ref();
    if (name.table() != tablet) {
      throw errors::Error(fmt::format("Index is for wrong table {}", name.table().debug_string()));
    }
    if (!index.config().is_database()) {
      throw errors::Error(fmt::format("Attempted to load index {} that isn't a database index {}",
                                      name.display(), index.metadata().value().debug_string()));
    }
    if (!is_enabled_database_config(index.config())) {
      throw errors::Error(fmt::format("Attempting to load index {} that is not backfilled yet {}",
                                      name.display(), index.metadata().value().debug_string()));
    }
  }
  common::persistence::BoxStream<common::persistence::IndexScanItem> stream =
      snapshot.index_scan(indexes.front().id(), tablet, Interval::all(), Order::Asc,
                          std::numeric_limits<size_t>::max());
  std::vector<common::persistence::IndexScanItem> entries =
      co_await common::persistence::collect(*stream);

  std::vector<DatabaseIndexMap> maps(indexes.size(), DatabaseIndexMap::new_at(snapshot.at()));
  uint64_t bytes = 0;
  for (const auto& [key, revision] : entries) {
    bytes += revision.value.size();
    MemoryDocument doc = MemoryDocument::make(document::PackedDocument::pack(revision.value));
    for (size_t i = 0; i < indexes.size(); ++i) {
      const auto& fields = enabled_database_config(indexes[i]).spec.fields.fields();
      maps[i].insert(doc.packed().index_key_bytes(fields), revision.ts, doc);
    }
  }
  for (size_t i = 0; i < indexes.size(); ++i) {
    in_memory_indexes_.insert_or_assign(indexes[i].id(), std::move(maps[i]));
  }
  log::debug(kTarget, "Loaded {} keys, {} bytes.", entries.size(), bytes);
}

std::vector<common::persistence::DatabaseIndexUpdate> BackendInMemoryIndexes::update(
    const IndexRegistry& registry, Timestamp ts, const document::ResolvedDocument* deletion,
    const document::ResolvedDocument* insertion) {
  if (deletion != nullptr && insertion == nullptr &&
      deletion->id().tablet_id == registry.index_table()) {
    in_memory_indexes_.erase(IndexId(deletion->id().developer_id.internal_id()));
  }
  std::vector<common::persistence::DatabaseIndexUpdate> updates =
      registry.index_updates(deletion, insertion);
  std::optional<MemoryDocument> new_doc;
  for (const auto& u : updates) {
    DatabaseIndexMap* map = in_memory_indexes_.find_mut(u.index_id);
    if (map == nullptr) continue;
    if (u.value.is_deleted()) {
      map->remove(u.key.to_bytes(), ts);
      continue;
    }
    if (insertion == nullptr) QUORVA_PANIC("Unexpected index update: " + u.value.debug_string());
    QUORVA_CHECK(*u.value.document_id() == insertion->id(),
                 "Unexpected index update: " + u.value.debug_string());
    if (!new_doc) new_doc = MemoryDocument::make(document::PackedDocument::pack(*insertion));
    map->insert(u.key.to_bytes(), ts, *new_doc);
  }
  return updates;
}

std::optional<std::vector<MemoryIndexEntry>> BackendInMemoryIndexes::range(const IndexId& index_id,
                                                                           const Interval& interval,
                                                                           Order order) const {
  const DatabaseIndexMap* map = in_memory_indexes_.find(index_id);
  if (map == nullptr) return std::nullopt;
  return map->range(interval, order);
}

runtime::Future<std::optional<std::vector<MemoryIndexEntry>>> BackendInMemoryIndexes::range(
    IndexId index_id, Interval interval, Order order, value::TabletId, value::TableName) const {
  co_return range(index_id, interval, order);
}

std::map<IndexId, Timestamp> BackendInMemoryIndexes::in_memory_indexes_last_modified() const {
  std::map<IndexId, Timestamp> out;
  for (const auto& [id, map] : in_memory_indexes_) out.emplace(id, map.last_modified());
  return out;
}

}  // namespace quorva::indexing
