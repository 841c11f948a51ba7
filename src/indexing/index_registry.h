#pragma once
// IndexRegistry: the in-memory catalogue of every index of a deployment (database, text and
// vector indexes of every table of every component), built from the documents of the indexes
// table `_index` and kept in step with every write to it.
//
// The registry never reads storage: `bootstrap` builds it from index documents handed to it and
// `update` / `apply_verified_update` change it when a document is written. It is a value: every
// snapshot and every transaction holds its own copy, and copies are O(1) (both maps are
// persistent maps that share structure), so a copy never sees later changes of another.
//
// Entries: an index whose config is enabled (a database index `Enabled`, a text or vector index
// `SnapshottedAt`) sits in the enabled map; every other index in the pending map. A name has at
// most one entry in each map. Both maps are ordered by name: table first, then descriptor bytes,
// so a table's entries are contiguous.
//
// Errors are thrown as `errors::Error`. Those of `require_enabled` carry BadRequest metadata and
// name the index by table name; every other error here is internal. On any error the registry is
// left unchanged.
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/document/packed_document.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "common/document_index_keys/document_index_keys.h"
#include "common/index/index_key.h"
#include "common/persistence/rows.h"
#include "common/tracing/span.h"
#include "common/types/index_name.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::indexing {

namespace bootstrap_model = common::bootstrap_model;
namespace document = common::document;
namespace types = common::types;

using bootstrap_model::IndexConfig;
using bootstrap_model::TabletIndexMetadata;
using types::IndexId;
using types::IndexName;
using types::TabletIndexName;
using ParsedIndexDocument = document::ParsedDocument<TabletIndexMetadata>;
using SharedIndexDocument = std::shared_ptr<const ParsedIndexDocument>;

// Whether a config is queryable: a database index `Enabled`, a text or vector index
// `SnapshottedAt`.
bool is_enabled_config(const IndexConfig& config) noexcept;
// Whether the config's on-disk state is `Enabled` (a database index only).
bool is_enabled_database_config(const IndexConfig& config) noexcept;

// One entry of the registry: the parsed index document, shared (copies of an entry, of the
// registry's nodes and of the lists below never copy the record itself).
class Index {
 public:
  explicit Index(SharedIndexDocument metadata) noexcept : metadata_(std::move(metadata)) {}

  const ParsedIndexDocument& metadata() const noexcept { return *metadata_; }
  const SharedIndexDocument& shared_metadata() const noexcept { return metadata_; }
  // The internal id of the index document.
  IndexId id() const noexcept { return IndexId(metadata_->id().developer_id.internal_id()); }
  // A copy of the index's name.
  TabletIndexName name() const { return metadata_->value().name; }
  const TabletIndexName& name_ref() const noexcept { return metadata_->value().name; }
  const IndexConfig& config() const noexcept { return metadata_->value().config; }
  bool is_enabled() const noexcept { return is_enabled_config(config()); }

  // "Index { metadata: <parsed document> }".
  std::string debug_string() const;

 private:
  SharedIndexDocument metadata_;
};

// Errors a caller shows when an index may not be queried (BadRequest; the name is shown by
// table name and descriptor, never by tablet id).
// IndexNotFoundError: "Index {} not found."
errors::Error index_not_found_error(const IndexName& name);
// IndexBackfillingError: "Index {} is currently backfilling and not available to query yet."
errors::Error index_backfilling_error(const IndexName& name);
// IndexStagedError: "Index {} is currently staged and not available to query until it is
// enabled."
errors::Error index_staged_error(const IndexName& name);

namespace registry_detail {

// Orders names by table, then descriptor. A `TabletStart` probe sorts before every name of its
// table and after every name of a smaller table: per-table scans start there.
struct TabletStart {
  value::TabletId tablet;
};
struct NameLess {
  using is_transparent = void;
  bool operator()(const TabletIndexName& a, const TabletIndexName& b) const noexcept {
    return a < b;
  }
  bool operator()(const TabletIndexName& a, const TabletStart& b) const noexcept {
    return a.table() < b.tablet;
  }
  bool operator()(const TabletStart& a, const TabletIndexName& b) const noexcept {
    return a.tablet <= b.table();
  }
};

}  // namespace registry_detail

class IndexRegistry {
 public:
  using Map = persistent::PersistentMap<TabletIndexName, Index, registry_detail::NameLess>;

  // The entries of one table in one map, in descriptor order; lazy, and valid while the
  // registry it came from is not changed.
  class TableIndexes {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Index;
      using difference_type = std::ptrdiff_t;
      using pointer = const Index*;
      using reference = const Index&;

      iterator() = default;
      const Index& operator*() const noexcept { return it_->second; }
      const Index* operator->() const noexcept { return &it_->second; }
      iterator& operator++() noexcept {
        ++it_;
        settle();
        return *this;
      }
      iterator operator++(int) noexcept {
        iterator old = *this;
        ++*this;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept {
        return a.it_ == b.it_;
      }

     private:
      friend class TableIndexes;
      iterator(Map::iterator it, Map::iterator end, value::TabletId tablet) noexcept
          : it_(it), end_(end), tablet_(tablet) {
        settle();
      }
      // Past the table's last entry the iterator becomes the map's end.
      void settle() noexcept {
        if (it_ != end_ && it_->first.table() != tablet_) it_ = end_;
      }
      Map::iterator it_;
      Map::iterator end_;
      value::TabletId tablet_;
    };

    TableIndexes(const Map& map, value::TabletId tablet)
        : begin_(map.lower_bound(registry_detail::TabletStart{tablet}), map.end(), tablet),
          end_(map.end(), map.end(), tablet) {}
    iterator begin() const noexcept { return begin_; }
    iterator end() const noexcept { return end_; }
    bool empty() const noexcept { return begin_ == end_; }

   private:
    iterator begin_;
    iterator end_;
  };

  // Builds a registry from the index documents (packed documents, parsed documents or shared
  // parsed documents), in their order. Errors, the first ending the bootstrap: the table
  // mapping's "cannot find table {}" for `_index`; a parse error; "Condition failed:
  // `metadata.id().tablet_id == index_table`" for a document of another table; "Condition failed:
  // `meta_index.is_none()`" for a second `by_id` index of `_index`; "Missing `by_id` index for
  // _index" without one. A later document of a name already in the same map replaces it.
  template <typename Range>
  static IndexRegistry bootstrap(const value::TableMapping& table_mapping, const Range& documents) {
    Bootstrap b(table_mapping);
    for (const auto& d : documents) b.add(d);
    return std::move(b).finish();
  }

  // Verifies a write (the deleted or replaced revision, the inserted or new revision; either may
  // be null; documents of any table) against the rules of the catalogue, then applies it. On an
  // error nothing changes.
  void update(const document::ResolvedDocument* deletion,
              const document::ResolvedDocument* insertion);
  // Applies a write already verified by `update` (on another copy). True when a revision was an
  // index document (the registry changed). A write `update` would refuse is a broken invariant.
  bool apply_verified_update(const document::ResolvedDocument* deletion,
                             const document::ResolvedDocument* insertion);
  // Puts the index into the map its config selects; returns the entry it replaced there.
  std::optional<Index> insert(SharedIndexDocument metadata);

  const Index* get_enabled(const TabletIndexName& name) const { return enabled_.find(name); }
  const Index* get_pending(const TabletIndexName& name) const { return pending_.find(name); }
  // The enabled entry, or `index_staged_error` (pending and staged), `index_backfilling_error`
  // (pending, not staged) or `index_not_found_error` of `printable_name`.
  Index require_enabled(const TabletIndexName& name, const IndexName& printable_name) const;
  // The enabled `by_id` entry of the table, or "No `by_id` index for table {tablet id}".
  Index must_get_by_id(const value::TabletId& tablet) const;
  // The first entry in name order with this id, or null.
  const Index* enabled_index_by_index_id(const IndexId& id) const;
  const Index* pending_index_by_index_id(const IndexId& id) const;

  TableIndexes enabled_indexes_for_table(const value::TabletId& tablet) const {
    return TableIndexes(enabled_, tablet);
  }
  TableIndexes pending_indexes_for_table(const value::TabletId& tablet) const {
    return TableIndexes(pending_, tablet);
  }
  // The table's text (vector) entries: enabled ones, then pending ones, in descriptor order.
  std::vector<Index> text_indexes_by_table(const value::TabletId& tablet) const;
  std::vector<Index> vector_indexes_by_table(const value::TabletId& tablet) const;
  bool has_no_indexes(const value::TabletId& tablet) const;

  // Every entry's document: the enabled entries in name order, then the pending ones.
  std::vector<SharedIndexDocument> all_indexes() const;
  std::vector<SharedIndexDocument> all_enabled_indexes() const;
  std::vector<SharedIndexDocument> all_database_indexes() const;
  std::vector<SharedIndexDocument> all_text_indexes() const;
  std::vector<SharedIndexDocument> all_vector_indexes() const;
  std::vector<SharedIndexDocument> all_text_and_vector_indexes() const;
  // Tablets with at least one entry, ascending, each once.
  std::vector<value::TabletId> all_tables_with_indexes() const;
  // Table -> id of every enabled `by_id` index.
  std::map<value::TabletId, IndexId> by_id_indexes() const;

  const Map& enabled_map() const noexcept { return enabled_; }
  const Map& pending_map() const noexcept { return pending_; }
  const value::TabletId& index_table() const noexcept { return index_table_; }
  value::TableNumber index_table_number() const noexcept { return index_table_number_; }

  // ---- Index keys and index updates of documents ----

  // The document's key in every database index of its table (enabled entries, then pending
  // ones, each in descriptor order), computed as the sequence is walked. `f(index, key)`.
  template <typename F>
  void for_each_index_key(const document::ResolvedDocument& doc, F&& f) const {
    for (const TableIndexes& part : {enabled_indexes_for_table(doc.id().tablet_id),
                                     pending_indexes_for_table(doc.id().tablet_id)}) {
      for (const Index& index : part) {
        const auto* db = std::get_if<IndexConfig::Database>(&index.config().v);
        if (db == nullptr) continue;
        f(index, doc.index_key(db->spec.fields.fields()));
      }
    }
  }
  // The same, collected.
  std::vector<std::pair<Index, common::index::IndexKey>> index_keys(
      const document::ResolvedDocument& doc) const;

  // The database-index changes of replacing `old_doc` by `new_doc` (either may be null),
  // ordered by index id, then key: `Deleted` for every old key, `NonClustered` for every new key
  // (an unchanged key gets only the latter).
  std::vector<common::persistence::DatabaseIndexUpdate> index_updates(
      const document::ResolvedDocument* old_doc, const document::ResolvedDocument* new_doc) const;

  // The tokenizer of text index fields: the distinct tokens of a string.
  using Tokenizer =
      std::function<common::document_index_keys::SearchValueTokens(const std::string&)>;
  // For the write log: the old and new keys of the write in every enabled database and text
  // index of the document's table (vector indexes give nothing), plus, for a write to `_index`,
  // the update of its built-in `by_table_id` index on the `table_id` field.
  std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId& id, const document::PackedDocument* old_doc,
      const document::PackedDocument* new_doc, const Tokenizer& tokenize) const;
  // The same with the text indexes' analyzer.
  std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId& id, const document::PackedDocument* old_doc,
      const document::PackedDocument* new_doc) const;

 private:
  class Bootstrap {
   public:
    explicit Bootstrap(const value::TableMapping& table_mapping);
    void add(const document::PackedDocument& doc);
    void add(const ParsedIndexDocument& doc) { add(std::make_shared<ParsedIndexDocument>(doc)); }
    void add(SharedIndexDocument doc);
    IndexRegistry finish() &&;

   private:
    common::tracing::Span span_;
    value::TabletId index_table_;
    value::TableNumber index_table_number_;
    SharedIndexDocument meta_index_;
    std::vector<SharedIndexDocument> others_;
  };

  IndexRegistry(value::TabletId index_table, value::TableNumber number)
      : index_table_(index_table), index_table_number_(number) {}

  bool is_index_document(const document::ResolvedDocument& doc) const noexcept {
    return doc.id().tablet_id == index_table_;
  }
  // Removes the old index's entry and inserts the new one (either may be null); true when
  // either was given.
  bool apply_parsed(SharedIndexDocument old_index, SharedIndexDocument new_index);
  template <typename Pred>
  std::vector<SharedIndexDocument> all_where(Pred pred) const;
  const Index* find_by_id(const Map& map, const IndexId& id) const;

  Map enabled_;
  Map pending_;
  value::TabletId index_table_;
  value::TableNumber index_table_number_;
};

}  // namespace quorva::indexing
