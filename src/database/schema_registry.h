#pragma once
// The `_schemas` documents that are `Pending`, `Validated` or `Active` (a namespace has at most one
// of each), per table namespace, as one transaction (or one snapshot) sees them. It answers which
// schema is in a state from memory, while recording in the read set the read that a query of
// `_schemas` by state would have made, so the answer takes part in conflict detection and
// subscriptions like any other read. `Failed` and `Overwritten` documents are never registered.
//
// Only writes to `_schemas` change it, in two steps: `begin_update` checks a write and prepares
// the change without touching anything; `Update::apply` applies it and cannot fail.
//
// A registry is a value: every map is persistent, so copies (snapshot -> transaction -> nested
// level) cost a root pointer. Entries are shared between copies, and so is each entry's parsed
// schema: a schema is parsed at most once per entry, on the first `get_by_state` that returns it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "common/schemas/database_schema.h"
#include "database/reads.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "database/prepared_update.h"

namespace quorva::database {

using common::bootstrap_model::SchemaMetadata;
using common::bootstrap_model::SchemaState;
using ParsedSchemaDocument = common::document::ParsedDocument<SchemaMetadata>;
using DatabaseSchemaPtr = std::shared_ptr<const common::schemas::DatabaseSchema>;

// The `_schemas` index whose reads the registry records: `by_state` on [`state`].
inline constexpr std::string_view kSchemasTableName = "_schemas";
inline constexpr std::string_view kSchemasStateIndexDescriptor = "by_state";
inline constexpr std::string_view kSchemaStateField = "state";

// Whether documents in this state are registered (`Pending`, `Validated`, `Active`).
bool is_registered_schema_state(const SchemaState& state) noexcept;

// One registered document: its record and its schema, parsed once on demand.
class SchemaRegistryEntry {
 public:
  explicit SchemaRegistryEntry(SchemaMetadata metadata) : metadata_(std::move(metadata)) {}
  SchemaRegistryEntry(const SchemaRegistryEntry&) = delete;
  SchemaRegistryEntry& operator=(const SchemaRegistryEntry&) = delete;

  const SchemaMetadata& metadata() const noexcept { return metadata_; }

  // The parsed schema, parsing the JSON on the first call. Concurrent callers wait for one
  // parse. A parse error is thrown and leaves the cell empty, so the next call parses again.
  DatabaseSchemaPtr parsed_schema() const;
  // Whether the cell has been filled.
  bool is_parsed() const;

 private:
  SchemaMetadata metadata_;
  mutable std::mutex mu_;
  mutable DatabaseSchemaPtr parsed_;  // guarded by mu_; set once, never changed afterwards
};

using SchemaRegistryEntryPtr = std::shared_ptr<const SchemaRegistryEntry>;

// The registered documents of one namespace.
class NamespacedSchemaRegistry {
 public:
  using DocumentsByState = persistent::PersistentMap<SchemaState, value::ResolvedDocumentId>;
  using Documents = persistent::PersistentMap<value::ResolvedDocumentId, SchemaRegistryEntryPtr>;

  const DocumentsByState& documents_by_state() const noexcept { return documents_by_state_; }
  const Documents& documents() const noexcept { return documents_; }

  // Registers `document` under its state (replacing any earlier id) and id (with a fresh,
  // unparsed entry). The caller checks that the state is one that is registered.
  void insert(const ParsedSchemaDocument& document);
  // Removes the document registered for `state` from both maps; its id, or none.
  std::optional<value::ResolvedDocumentId> remove(const SchemaState& state);

 private:
  DocumentsByState documents_by_state_;
  Documents documents_;
};

// One prepared write to `_schemas`.
struct SchemaUpdate {
  value::TableNamespace table_namespace;
  std::optional<ParsedSchemaDocument> old_document;
  std::optional<ParsedSchemaDocument> new_document;
};

class SchemaRegistry {
 public:
  using NamespacedRegistries =
      persistent::PersistentMap<value::TableNamespace, NamespacedSchemaRegistry>;

  SchemaRegistry() = default;

  // The registry of the loaded `_schemas` documents, grouped by namespace. `Failed` and
  // `Overwritten` documents are dropped; a later document of a namespace and state replaces an
  // earlier one.
  static SchemaRegistry bootstrap(
      std::map<value::TableNamespace, std::vector<ParsedSchemaDocument>> documents);

  using Update = PreparedUpdate<SchemaRegistry, SchemaUpdate>;

  // Checks a write of document `id` (old and new versions; null for insert / delete) and prepares
  // its change. The tablet's namespace is looked up for every write (an unknown tablet fails with
  // the mapping's "cannot find table {}"); writes to tables not named `_schemas` prepare none.
  // Parse errors of either document are thrown unchanged. Nothing changes on an error.
  Update begin_update(const value::TableMapping& table_mapping, const value::ResolvedDocumentId& id,
                      const common::document::ResolvedDocument* old_document,
                      const common::document::ResolvedDocument* new_document);
  // `begin_update` then `apply`.
  void update(const value::TableMapping& table_mapping, const value::ResolvedDocumentId& id,
              const common::document::ResolvedDocument* old_document,
              const common::document::ResolvedDocument* new_document) {
    begin_update(table_mapping, id, old_document, new_document).apply();
  }

  // The document in `state` in `ns`, with its parsed schema, or none. First records (derived, not
  // counted) the read of `schemas_tablet`'s `by_state` index over that state's key prefix, so an
  // answer of none is a read too. Errors: the state's value conversion, the index name checks,
  // "Schema registry missing database schema for document {}", and the schema parse error (the
  // parse is retried on the next call).
  std::optional<std::pair<value::ResolvedDocumentId, DatabaseSchemaPtr>> get_by_state(
      const value::TableNamespace& ns, const SchemaState& state,
      const value::TabletId& schemas_tablet, TransactionReadSet& reads) const;

  const NamespacedRegistries& namespaced_registries() const noexcept { return registries_; }

 private:
  friend class PreparedUpdate<SchemaRegistry, SchemaUpdate>;
  void apply(const SchemaUpdate& update);

  NamespacedRegistries registries_;
};

}  // namespace quorva::database
