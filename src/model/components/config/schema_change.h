#pragma once
// What starting a push prepared for the schema of each component of its tree (`SchemaChange`),
// and the pairing of a component's stored children with its new ones that both walks of the tree
// (starting the schema changes, applying the tree diff) share.
//
// JSON form (`SerializedSchemaChange`), members in this order, each an object keyed by component
// path text ("" for the root) in ascending byte order:
//   "allocatedComponentIds": component id text, for each component that had no record yet
//   "schemaIds":             "<tablet id>|<internal id>" of the submitted schema, or null
//   "indexDiffs":            the component's index diff (optional when read)
// Read also from an array of the three values (the third optional).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/components/component_path.h"
#include "database/bootstrap_model/components.h"
#include "model/components/type_checking/checked_component.h"
#include "model/deployment_audit_log/index_diff.h"
#include "value/document_id.h"
#include "value/id_v6.h"
#include "value/record.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::components {

struct SchemaChange {
  std::map<common::components::ComponentPath, value::DeveloperDocumentId> allocated_component_ids;
  // None: the component's definition has no schema.
  std::map<common::components::ComponentPath, std::optional<value::InternalDocumentId>> schema_ids;
  std::map<common::components::ComponentPath, deployment_audit_log::AuditLogIndexDiff> index_diffs;
  friend bool operator==(const SchemaChange&, const SchemaChange&) = default;
};

struct SerializedSchemaChange {
  std::map<std::string, std::string> allocated_component_ids;
  std::map<std::string, std::optional<std::string>> schema_ids;
  std::map<std::string, deployment_audit_log::SerializedIndexDiff> index_diffs;

  static constexpr std::string_view kRecordName = "SerializedSchemaChange";
  static constexpr auto record_fields() {
    using S = SerializedSchemaChange;
    return std::tuple(value::field("allocatedComponentIds", &S::allocated_component_ids),
                      value::field("schemaIds", &S::schema_ids),
                      value::field("indexDiffs", &S::index_diffs).or_default());
  }

  // Never fails.
  static SerializedSchemaChange from(const SchemaChange& change);
  // Map by map, keys in ascending order: paths, ids, schema ids, index diffs; the first error
  // unchanged.
  SchemaChange to_schema_change() const;

  json::Value to_json() const { return value::to_json(*this); }
  static SerializedSchemaChange from_json(const json::Value& j) {
    return value::from_json<SerializedSchemaChange>(j);
  }
  friend bool operator==(const SerializedSchemaChange&, const SerializedSchemaChange&) = default;
};

// The stored component of `path`'s submitted schema: "Missing schema ID" for a path the change
// does not hold, none for a component without schema; the tablet's table number is looked up in
// the transaction's mapping (its error for an unmapped tablet).
std::optional<value::ResolvedDocumentId> schema_id_from_schema_change(
    database::Transaction& tx, const SchemaChange& change,
    const common::components::ComponentPath& path);

// Stored component records by (parent id, name); the app's record under none. Ordered none
// first, then by parent id, then by name, so one parent's children lie together.
using ParentAndName =
    std::optional<std::pair<value::DeveloperDocumentId, common::components::ComponentName>>;
struct ParentAndNameLess {
  using is_transparent = void;
  bool operator()(const ParentAndName& a, const ParentAndName& b) const { return a < b; }
  // A bare parent id sorts before all of its children.
  bool operator()(const ParentAndName& a, const value::DeveloperDocumentId& parent) const {
    return !a || a->first < parent;
  }
  bool operator()(const value::DeveloperDocumentId& parent, const ParentAndName& b) const {
    return b && !(b->first < parent);
  }
};
using StoredComponents =
    std::map<ParentAndName, database::bootstrap_model::ParsedComponentPtr, ParentAndNameLess>;

StoredComponents stored_components_by_parent_and_name(
    std::vector<database::bootstrap_model::ParsedComponentPtr> components);

// One child name of a component: its stored record and its node in the new tree, either absent.
struct ChildPair {
  common::components::ComponentName name;
  database::bootstrap_model::ParsedComponentPtr stored;  // null: not stored
  const CheckedComponent* node = nullptr;                // null: not in the new tree
};

// The children of `parent`, one name at a time: first the stored ones in ascending name order
// (paired with the node's child of that name), then, when a node is given, its children that
// have no stored record, in ascending name order. Borrows the map and the node.
class TreeDiffChildren {
 public:
  TreeDiffChildren(const StoredComponents& stored, value::DeveloperDocumentId parent,
                   const CheckedComponent* node);
  std::optional<ChildPair> next();

 private:
  const StoredComponents& stored_;
  value::DeveloperDocumentId parent_;
  const CheckedComponent* node_;
  StoredComponents::const_iterator stored_it_;
  std::map<common::components::ComponentName, CheckedComponent>::const_iterator new_it_;
};

inline TreeDiffChildren tree_diff_children(const StoredComponents& stored,
                                           value::DeveloperDocumentId parent,
                                           const CheckedComponent* node) {
  return TreeDiffChildren(stored, parent, node);
}

// The component id of a child's record id.
common::components::ComponentId child_component_id(const value::DeveloperDocumentId& id);

}  // namespace quorva::model::components
