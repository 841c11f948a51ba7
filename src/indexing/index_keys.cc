// The index changes of one document write, computed from the registry's entries.
#include <map>
#include <utility>

#include "base/error/panic.h"
#include "common/query/search.h"
#include "indexing/index_registry.h"
#include "text_search/quorva_en.h"

namespace quorva::indexing {

using common::document_index_keys::IndexUpdate;
using common::document_index_keys::SearchIndexKeyValue;
using common::index::IndexKey;
using common::index::IndexKeyBytes;
using common::persistence::DatabaseIndexUpdate;
using document::PackedDocument;
using document::ResolvedDocument;

std::vector<std::pair<Index, IndexKey>> IndexRegistry::index_keys(
    const ResolvedDocument& doc) const {
  std::vector<std::pair<Index, IndexKey>> out;
  for_each_index_key(
      doc, [&](const Index& index, IndexKey key) { out.emplace_back(index, std::move(key)); });
  return out;
}

std::vector<DatabaseIndexUpdate> IndexRegistry::index_updates(
    const ResolvedDocument* old_doc, const ResolvedDocument* new_doc) const {
  // Keyed by (index, key): a key present before and after the write ends up `NonClustered` only.
  std::map<std::pair<IndexId, IndexKey>, DatabaseIndexUpdate> updates;
  if (old_doc != nullptr) {
    for_each_index_key(*old_doc, [&](const Index& index, IndexKey key) {
      DatabaseIndexUpdate u{index.id(), key, types::DatabaseIndexValue::deleted(),
                            index.name_ref().is_reserved()};
      updates.insert_or_assign({index.id(), std::move(key)}, std::move(u));
    });
  }
  if (new_doc != nullptr) {
    for_each_index_key(*new_doc, [&](const Index& index, IndexKey key) {
      DatabaseIndexUpdate u{index.id(), key,
                            types::DatabaseIndexValue::non_clustered(new_doc->id()),
                            index.name_ref().is_reserved()};
      updates.insert_or_assign({index.id(), std::move(key)}, std::move(u));
    });
  }
  std::vector<DatabaseIndexUpdate> out;
  out.reserve(updates.size());
  for (auto& [k, u] : updates) out.push_back(std::move(u));
  return out;
}

namespace {

SearchIndexKeyValue search_key_value(const common::search_index::TextIndexSpec& spec,
                                     const PackedDocument& doc,
                                     const IndexRegistry::Tokenizer& tokenize) {
  SearchIndexKeyValue::FilterValues filters;
  for (const value::FieldPath& path : spec.filter_fields) {
    std::optional<value::QuorvaValue> v = doc.value().get_path(path);
    filters.emplace(path, common::query::FilterValue::from_search_value(v ? &*v : nullptr));
  }
  std::optional<common::document_index_keys::SearchValueTokens> tokens;
  if (std::optional<value::QuorvaValue> v = doc.value().get_path(spec.search_field)) {
    if (const value::QuorvaString* s = v->as_string()) tokens = tokenize(s->to_string());
  }
  return SearchIndexKeyValue(spec.search_field, std::move(filters), std::move(tokens));
}

}  // namespace

std::map<TabletIndexName, IndexUpdate> IndexRegistry::document_index_keys(
    const value::ResolvedDocumentId& id, const PackedDocument* old_doc,
    const PackedDocument* new_doc, const Tokenizer& tokenize) const {
  std::map<TabletIndexName, IndexUpdate> out;
  if (old_doc == nullptr && new_doc == nullptr) return out;
  std::optional<PackedDocument> new_copy;
  if (new_doc != nullptr) new_copy = *new_doc;  // shares the packed buffer

  for (const Index& index : enabled_indexes_for_table(id.tablet_id)) {
    const IndexConfig& config = index.config();
    if (const auto* db = std::get_if<IndexConfig::Database>(&config.v)) {
      const auto& fields = db->spec.fields.fields();
      IndexUpdate::Database change;
      if (old_doc != nullptr) change.old_key = old_doc->index_key_bytes(fields);
      if (new_doc != nullptr) change.new_key = new_doc->index_key_bytes(fields);
      out.emplace(index.name(), IndexUpdate{std::move(change), new_copy});
    } else if (const auto* text = std::get_if<IndexConfig::Text>(&config.v)) {
      IndexUpdate::Search change;
      if (old_doc != nullptr) change.old_value = search_key_value(text->spec, *old_doc, tokenize);
      if (new_doc != nullptr) change.new_value = search_key_value(text->spec, *new_doc, tokenize);
      out.emplace(index.name(), IndexUpdate{std::move(change), new_copy});
    }
  }

  if (id.tablet_id == index_table_) {
    // The indexes table's own index of records by the table they describe. It has no entry in
    // the registry; the write log tracks it all the same.
    std::optional<TabletIndexName> name;
    try {
      name = TabletIndexName::create(index_table_, "by_table_id");
    } catch (const errors::Error&) {
      QUORVA_PANIC("invalid built-in index name");
    }
    const value::FieldPath fields[] = {bootstrap_model::TABLE_ID_FIELD_PATH()};
    IndexUpdate::Database change;
    if (old_doc != nullptr) change.old_key = old_doc->index_key_bytes(fields);
    if (new_doc != nullptr) change.new_key = new_doc->index_key_bytes(fields);
    out.insert_or_assign(std::move(*name), IndexUpdate{std::move(change), new_copy});
  }
  return out;
}

std::map<TabletIndexName, IndexUpdate> IndexRegistry::document_index_keys(
    const value::ResolvedDocumentId& id, const PackedDocument* old_doc,
    const PackedDocument* new_doc) const {
  static const Tokenizer kTokenize = [](const std::string& text) {
    return text_search::tokenize(text);
  };
  return document_index_keys(id, old_doc, new_doc, kTokenize);
}

}  // namespace quorva::indexing
