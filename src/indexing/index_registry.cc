#include "indexing/index_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/panic.h"
#include "errors/error_metadata.h"

namespace quorva::indexing {

using document::ResolvedDocument;
using errors::Error;
using errors::ErrorMetadata;

bool is_enabled_config(const IndexConfig& config) noexcept {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, IndexConfig::Database>) {
          return std::holds_alternative<bootstrap_model::DatabaseIndexState::Enabled>(
              c.on_disk_state.v);
        } else if constexpr (std::is_same_v<C, IndexConfig::Text>) {
          return std::holds_alternative<common::search_index::TextIndexState::SnapshottedAt>(
              c.on_disk_state.v);
        } else {
          return std::holds_alternative<common::search_index::VectorIndexState::SnapshottedAt>(
              c.on_disk_state.v);
        }
      },
      config.v);
}

bool is_enabled_database_config(const IndexConfig& config) noexcept {
  const auto* db = std::get_if<IndexConfig::Database>(&config.v);
  return db != nullptr &&
         std::holds_alternative<bootstrap_model::DatabaseIndexState::Enabled>(db->on_disk_state.v);
}

std::string Index::debug_string() const {
  return "Index { metadata: " + metadata_->debug_string() + " }";
}

Error index_not_found_error(const IndexName& name) {
  return Error(ErrorMetadata::bad_request("IndexNotFoundError",
                                          fmt::format("Index {} not found.", name.display())));
}

Error index_backfilling_error(const IndexName& name) {
  return Error(ErrorMetadata::bad_request(
      "IndexBackfillingError",
      fmt::format("Index {} is currently backfilling and not available to query yet.",
                  name.display())));
}

Error index_staged_error(const IndexName& name) {
  return Error(ErrorMetadata::bad_request(
      "IndexStagedError",
      fmt::format("Index {} is currently staged and not available to query until it is enabled.",
                  name.display())));
}

namespace {

SharedIndexDocument parse_index_document(const ResolvedDocument& doc) {
  // The owned path puts "Failed to parse document id: {}" over any failure.
  return std::make_shared<ParsedIndexDocument>(TabletIndexMetadata::from_document(doc));
}

IndexId id_of(const ParsedIndexDocument& doc) {
  return IndexId(doc.id().developer_id.internal_id());
}

}  // namespace

// ---- Bootstrap ----

IndexRegistry::Bootstrap::Bootstrap(const value::TableMapping& table_mapping)
    : span_(common::tracing::Span::enter_with_local_parent(
          "indexing::index_registry::IndexRegistry::bootstrap")),
      index_table_(table_mapping.namespace_view(value::TableNamespace::global())
                       .id(value::TableName::from_str("_index"))
                       .tablet_id),
      index_table_number_(table_mapping.tablet_number(index_table_)) {}

void IndexRegistry::Bootstrap::add(const document::PackedDocument& doc) {
  add(std::make_shared<ParsedIndexDocument>(document::parse_document<TabletIndexMetadata>(doc)));
}

void IndexRegistry::Bootstrap::add(SharedIndexDocument doc) {
  if (doc->id().tablet_id != index_table_) {
    throw Error("Condition failed: `metadata.id().tablet_id == index_table`");
  }
  const TabletIndexName& name = doc->value().name;
  if (name.table() == index_table_ && name.is_by_id()) {
    if (meta_index_ != nullptr) throw Error("Condition failed: `meta_index.is_none()`");
    meta_index_ = std::move(doc);
  } else {
    others_.push_back(std::move(doc));
  }
}

IndexRegistry IndexRegistry::Bootstrap::finish() && {
  if (meta_index_ == nullptr) throw Error("Missing `by_id` index for _index");
  IndexRegistry registry(index_table_, index_table_number_);
  registry.insert(std::move(meta_index_));
  for (SharedIndexDocument& doc : others_) registry.insert(std::move(doc));
  return registry;
}

// ---- Changes ----

std::optional<Index> IndexRegistry::insert(SharedIndexDocument metadata) {
  Map& map = is_enabled_config(metadata->value().config) ? enabled_ : pending_;
  TabletIndexName name = metadata->value().name;
  std::optional<Index> replaced;
  if (const Index* existing = map.find(name)) replaced = *existing;
  map.insert_or_assign(std::move(name), Index(std::move(metadata)));
  return replaced;
}

void IndexRegistry::update(const ResolvedDocument* deletion, const ResolvedDocument* insertion) {
  if (deletion != nullptr && insertion != nullptr && deletion->id() != insertion->id()) {
    throw Error("Condition failed: `old_document.id() == new_document.id()`");
  }
  SharedIndexDocument old_index;
  SharedIndexDocument new_index;
  if (deletion != nullptr && is_index_document(*deletion))
    old_index = parse_index_document(*deletion);
  if (insertion != nullptr && is_index_document(*insertion)) {
    new_index = parse_index_document(*insertion);
  }

  if (old_index != nullptr && new_index != nullptr) {
    const TabletIndexName& old_name = old_index->value().name;
    const TabletIndexName& new_name = new_index->value().name;
    if (old_name.table() != new_name.table()) throw Error("Can't change indexed table");
    if (old_name.is_by_id_or_creation_time() && old_name.descriptor() != new_name.descriptor()) {
      throw Error(fmt::format("Can't rename system defined index {}", old_name.display()));
    }
    if (!old_index->value().config.same_spec(new_index->value().config)) {
      throw Error(
          fmt::format("Can't modify index spec for existing indexes {}", old_name.display()));
    }
  }

  if (old_index != nullptr) {
    // The entry removed must be the one this document made: in the map its state selects and
    // with the document's id. Checking only that the name exists somewhere would let a stale
    // revision reach a removal that ends the process.
    const TabletIndexName& name = old_index->value().name;
    const Map& map = is_enabled_config(old_index->value().config) ? enabled_ : pending_;
    const Index* entry = map.find(name);
    if (entry == nullptr || entry->id() != id_of(*old_index)) {
      throw Error(fmt::format("Updating nonexistent index {}", name.display()));
    }
  }

  if (deletion != nullptr && !enabled_.contains(TabletIndexName::by_id(deletion->id().tablet_id))) {
    throw Error("Removing document that doesn't exist in index");
  }
  if (insertion != nullptr &&
      !enabled_.contains(TabletIndexName::by_id(insertion->id().tablet_id))) {
    throw Error(
        fmt::format("Missing `by_id` index for table {}", insertion->id().tablet_id.display()));
  }

  if (new_index != nullptr) {
    const TabletIndexName& name = new_index->value().name;
    const IndexConfig& config = new_index->value().config;
    if (name.table() == index_table_ && !name.is_by_id()) {
      throw Error("Condition failed: `metadata.name.is_by_id()`");
    }
    if (name.is_by_id()) {
      if (!config.is_database()) throw Error("`by_id` index must be a database index");
      if (!is_enabled_database_config(config)) {
        throw Error(
            fmt::format("All `by_id` indexes should be enabled: {}", new_index->debug_string()));
      }
    }
    IndexId new_id = id_of(*new_index);
    if (is_enabled_config(config)) {
      const Index* existing = enabled_.find(name);
      if (existing != nullptr && existing->id() != new_id) {
        throw Error(fmt::format(
            "Cannot create a second enabled index with name {}, \ncurrent: {}, \nnew: {}",
            name.display(), existing->debug_string(), new_index->debug_string()));
      }
    } else {
      const Index* existing = pending_.find(name);
      if (existing != nullptr && existing->id() != new_id) {
        throw Error(fmt::format(
            "Cannot create a second pending index with name {}, \n current: {} \nnew: {}",
            name.display(), existing->debug_string(), new_index->debug_string()));
      }
    }
  }

  apply_parsed(std::move(old_index), std::move(new_index));
}

bool IndexRegistry::apply_verified_update(const ResolvedDocument* deletion,
                                          const ResolvedDocument* insertion) {
  auto parse_or_die = [](const ResolvedDocument& doc) {
    try {
      return parse_index_document(doc);
    } catch (const Error& e) {
      QUORVA_PANIC("verified index document failed to parse: " + e.chain());
    }
  };
  SharedIndexDocument old_index;
  SharedIndexDocument new_index;
  if (deletion != nullptr && is_index_document(*deletion)) old_index = parse_or_die(*deletion);
  if (insertion != nullptr && is_index_document(*insertion)) new_index = parse_or_die(*insertion);
  return apply_parsed(std::move(old_index), std::move(new_index));
}

bool IndexRegistry::apply_parsed(SharedIndexDocument old_index, SharedIndexDocument new_index) {
  if (old_index != nullptr) {
    const TabletIndexName& name = old_index->value().name;
    Map& map = is_enabled_config(old_index->value().config) ? enabled_ : pending_;
    const Index* entry = map.find(name);
    if (entry == nullptr) {
      QUORVA_PANIC("Tried to remove a non-existent index, or an index in the wrong state");
    }
    if (entry->id() != id_of(*old_index)) {
      QUORVA_PANIC("Tried to remove a different index with the same name");
    }
    map.erase(name);
  }
  if (new_index != nullptr) insert(new_index);
  return old_index != nullptr || new_index != nullptr;
}

// ---- Lookups ----

Index IndexRegistry::require_enabled(const TabletIndexName& name,
                                     const IndexName& printable_name) const {
  if (const Index* enabled = enabled_.find(name)) return *enabled;
  if (const Index* pending = pending_.find(name)) {
    if (pending->config().is_staged()) throw index_staged_error(printable_name);
    throw index_backfilling_error(printable_name);
  }
  throw index_not_found_error(printable_name);
}

Index IndexRegistry::must_get_by_id(const value::TabletId& tablet) const {
  if (const Index* index = enabled_.find(TabletIndexName::by_id(tablet))) return *index;
  throw Error(fmt::format("No `by_id` index for table {}", tablet.display()));
}

const Index* IndexRegistry::find_by_id(const Map& map, const IndexId& id) const {
  for (const auto& [name, index] : map) {
    if (index.id() == id) return &index;
  }
  return nullptr;
}

const Index* IndexRegistry::enabled_index_by_index_id(const IndexId& id) const {
  return find_by_id(enabled_, id);
}

const Index* IndexRegistry::pending_index_by_index_id(const IndexId& id) const {
  return find_by_id(pending_, id);
}

std::vector<Index> IndexRegistry::text_indexes_by_table(const value::TabletId& tablet) const {
  std::vector<Index> out;
  for (const TableIndexes& part :
       {enabled_indexes_for_table(tablet), pending_indexes_for_table(tablet)}) {
    for (const Index& index : part) {
      if (index.config().is_text()) out.push_back(index);
    }
  }
  return out;
}

std::vector<Index> IndexRegistry::vector_indexes_by_table(const value::TabletId& tablet) const {
  std::vector<Index> out;
  for (const TableIndexes& part :
       {enabled_indexes_for_table(tablet), pending_indexes_for_table(tablet)}) {
    for (const Index& index : part) {
      if (index.config().is_vector()) out.push_back(index);
    }
  }
  return out;
}

bool IndexRegistry::has_no_indexes(const value::TabletId& tablet) const {
  return enabled_indexes_for_table(tablet).empty() && pending_indexes_for_table(tablet).empty();
}

template <typename Pred>
std::vector<SharedIndexDocument> IndexRegistry::all_where(Pred pred) const {
  std::vector<SharedIndexDocument> out;
  for (const Map* map : {&enabled_, &pending_}) {
    for (const auto& [name, index] : *map) {
      if (pred(index)) out.push_back(index.shared_metadata());
    }
  }
  return out;
}

std::vector<SharedIndexDocument> IndexRegistry::all_indexes() const {
  return all_where([](const Index&) { return true; });
}

std::vector<SharedIndexDocument> IndexRegistry::all_enabled_indexes() const {
  std::vector<SharedIndexDocument> out;
  out.reserve(enabled_.size());
  for (const auto& [name, index] : enabled_) out.push_back(index.shared_metadata());
  return out;
}

std::vector<SharedIndexDocument> IndexRegistry::all_database_indexes() const {
  return all_where([](const Index& i) { return i.config().is_database(); });
}

std::vector<SharedIndexDocument> IndexRegistry::all_text_indexes() const {
  return all_where([](const Index& i) { return i.config().is_text(); });
}

std::vector<SharedIndexDocument> IndexRegistry::all_vector_indexes() const {
  return all_where([](const Index& i) { return i.config().is_vector(); });
}

std::vector<SharedIndexDocument> IndexRegistry::all_text_and_vector_indexes() const {
  return all_where([](const Index& i) { return !i.config().is_database(); });
}

std::vector<value::TabletId> IndexRegistry::all_tables_with_indexes() const {
  std::vector<value::TabletId> out;
  for (const Map* map : {&enabled_, &pending_}) {
    for (const auto& [name, index] : *map) out.push_back(name.table());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::map<value::TabletId, IndexId> IndexRegistry::by_id_indexes() const {
  std::map<value::TabletId, IndexId> out;
  for (const auto& [name, index] : enabled_) {
    if (name.is_by_id()) out.emplace(name.table(), index.id());
  }
  return out;
}

}  // namespace quorva::indexing
