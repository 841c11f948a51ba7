#pragma once
// Every component instance document (`_components` of the global namespace) in memory, answering
// the questions of the component tree: which component sits at a path, the path of an id, the
// children of a component, all paths at once. Each answer records in the read set the index read
// that the equivalent query of `_components` would have made (`by_parent_and_name` prefixes,
// `by_id` keys), so lookups take part in conflict detection and subscriptions although no query
// runs.
//
// Only writes to `_components` change it, in two steps: `begin_update` checks a write and
// prepares the change without touching anything; `Update::apply` applies it and cannot fail.
//
// A registry is a value: the map is persistent and its documents shared and immutable, so copies
// (snapshot -> transaction -> nested level) cost a root pointer.
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "database/reads.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "database/prepared_update.h"

namespace quorva::database {

using common::components::ComponentDefinitionId;
using common::components::ComponentId;
using common::components::ComponentMetadata;
using common::components::ComponentName;
using common::components::ComponentPath;
using ParsedComponentDocument = common::document::ParsedDocument<ComponentMetadata>;
using ComponentDocument = std::shared_ptr<const ParsedComponentDocument>;

// The table and its index whose reads the registry records: `by_parent_and_name` on [`parent`,
// `name`]; a child's `parent` is its parent's public id text, the root's is null.
inline constexpr std::string_view kComponentsTableName = "_components";
inline constexpr std::string_view kComponentsByParentIndexDescriptor = "by_parent_and_name";
inline constexpr std::string_view kComponentParentField = "parent";
inline constexpr std::string_view kComponentNameField = "name";

// One prepared write to `_components`.
struct ComponentUpdate {
  ComponentDocument old_document;  // null for an insert
  ComponentDocument new_document;  // null for a delete
};

class ComponentRegistry {
 public:
  using Components = persistent::PersistentMap<value::DeveloperDocumentId, ComponentDocument>;

  // The registry of the loaded `_components` documents, keyed by id (a later document with the
  // same id replaces an earlier one). Fails with the mapping's error when the global namespace
  // has no `_components` table.
  static ComponentRegistry bootstrap(const value::TableMapping& table_mapping,
                                     std::vector<ParsedComponentDocument> documents);

  using Update = PreparedUpdate<ComponentRegistry, ComponentUpdate>;

  // Checks a write of document `id` (old and new versions; null for insert / delete) and prepares
  // its change. Writes to tables not named `_components` prepare none. The registry's entry for
  // the id must equal the parsed old document (both absent counts as equal), else "Condition
  // failed: `self.components.get(&id.developer_id) == old_component.as_ref()`": an insert of a
  // registered id fails, and so does a write whose old version the registry never saw. Parse
  // errors are thrown unchanged. Nothing changes on an error.
  Update begin_update(const value::TableMapping& table_mapping, const value::ResolvedDocumentId& id,
                      const common::document::ResolvedDocument* old_document,
                      const common::document::ResolvedDocument* new_document);
  // `begin_update` then `apply`.
  void update(const value::TableMapping& table_mapping, const value::ResolvedDocumentId& id,
              const common::document::ResolvedDocument* old_document,
              const common::document::ResolvedDocument* new_document) {
    begin_update(table_mapping, id, old_document, new_document).apply();
  }

  // The lookups. Each records (derived, not counted) the reads of the query it stands for; a
  // failed lookup may already have recorded some. Documents are returned shared (null: none).

  // The root (`parent_and_name` none: the `App` document) or the child of that parent with that
  // name. Records the `by_parent_and_name` prefix [null] or [parent id text, name].
  ComponentDocument component_in_parent(
      const std::optional<std::pair<value::DeveloperDocumentId, ComponentName>>& parent_and_name,
      TransactionReadSet& reads) const;
  // The document at `path` (the root document for the empty path): one `component_in_parent`
  // per step, the root's first.
  ComponentDocument resolve_path(const ComponentPath& path, TransactionReadSet& reads) const;
  // Every child of `parent`, in id order. Records the prefix [parent id text].
  std::vector<ComponentDocument> component_children(const value::DeveloperDocumentId& parent,
                                                    TransactionReadSet& reads) const;
  // The path of `id`: empty for `Root` (nothing recorded); for a child, one `by_id` key read per
  // document walked up to the `App`. None when the chain breaks (a missing document, or a
  // chain that never reaches the `App`).
  std::optional<ComponentPath> get_component_path(const ComponentId& id,
                                                  TransactionReadSet& reads) const;
  // `get_component_path`; none is "Component {} not found" (the id's debug form).
  ComponentPath must_component_path(const ComponentId& id, TransactionReadSet& reads) const;
  // Every component with a path (broken chains left out), plus `Root` with the empty path in any
  // case. Records the whole `by_id` index, then each walk's reads.
  std::map<ComponentId, ComponentPath> all_component_paths(TransactionReadSet& reads) const;
  // (definition id, component id) at `path`: (`Root`, `Root`) for the empty path, recording
  // nothing; else from `resolve_path`'s document.
  std::optional<std::pair<ComponentDefinitionId, ComponentId>> component_path_to_ids(
      const ComponentPath& path, TransactionReadSet& reads) const;

  const Components& components() const noexcept { return components_; }
  const value::TabletId& components_tablet() const noexcept { return components_tablet_; }

 private:
  ComponentRegistry(Components components, value::TabletId components_tablet)
      : components_(std::move(components)), components_tablet_(components_tablet) {}
  friend class PreparedUpdate<ComponentRegistry, ComponentUpdate>;
  void apply(const ComponentUpdate& update);
  void record_by_parent_prefix(std::vector<std::optional<value::QuorvaValue>> values,
                               TransactionReadSet& reads) const;

  Components components_;
  value::TabletId components_tablet_;
};

}  // namespace quorva::database
