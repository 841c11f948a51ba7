#include "model/components/config/schema_change.h"

#include "database/transaction.h"

namespace quorva::model::components {

namespace cc = common::components;

common::components::ComponentId child_component_id(const value::DeveloperDocumentId& id) {
  return cc::ComponentId::child(id.table().value(), id.internal_id().bytes());
}

SerializedSchemaChange SerializedSchemaChange::from(const SchemaChange& change) {
  SerializedSchemaChange out;
  for (const auto& [path, id] : change.allocated_component_ids) {
    out.allocated_component_ids.emplace(path.to_string(), id.encode());
  }
  for (const auto& [path, id] : change.schema_ids) {
    out.schema_ids.emplace(path.to_string(),
                           id ? std::optional<std::string>(id->to_string()) : std::nullopt);
  }
  for (const auto& [path, diff] : change.index_diffs) {
    out.index_diffs.emplace(path.to_string(),
                            deployment_audit_log::SerializedIndexDiff::from(diff));
  }
  return out;
}

SchemaChange SerializedSchemaChange::to_schema_change() const {
  SchemaChange out;
  for (const auto& [path, id] : allocated_component_ids) {
    cc::ComponentPath p = cc::ComponentPath::from_str(path);
    out.allocated_component_ids.emplace(std::move(p), value::DeveloperDocumentId::from_str(id));
  }
  for (const auto& [path, id] : schema_ids) {
    cc::ComponentPath p = cc::ComponentPath::from_str(path);
    std::optional<value::InternalDocumentId> schema;
    if (id) schema = value::InternalDocumentId::from_str(*id);
    out.schema_ids.emplace(std::move(p), schema);
  }
  for (const auto& [path, diff] : index_diffs) {
    cc::ComponentPath p = cc::ComponentPath::from_str(path);
    out.index_diffs.emplace(std::move(p), deployment_audit_log::AuditLogIndexDiff::try_from(diff));
  }
  return out;
}

std::optional<value::ResolvedDocumentId> schema_id_from_schema_change(
    database::Transaction& tx, const SchemaChange& change, const cc::ComponentPath& path) {
  auto it = change.schema_ids.find(path);
  if (it == change.schema_ids.end()) throw errors::Error("Missing schema ID");
  if (!it->second) return std::nullopt;
  const value::InternalDocumentId& id = *it->second;
  value::TableNumber number = tx.table_mapping().tablet_number(id.table());
  return value::ResolvedDocumentId{id.table(),
                                   value::DeveloperDocumentId(number, id.internal_id())};
}

StoredComponents stored_components_by_parent_and_name(
    std::vector<database::bootstrap_model::ParsedComponentPtr> components) {
  StoredComponents out;
  for (auto& component : components) {
    ParentAndName key = (*component)->parent_and_name();
    out.insert_or_assign(std::move(key), std::move(component));
  }
  return out;
}

TreeDiffChildren::TreeDiffChildren(const StoredComponents& stored,
                                   value::DeveloperDocumentId parent, const CheckedComponent* node)
    : stored_(stored), parent_(parent), node_(node), stored_it_(stored.lower_bound(parent)) {
  if (node_ != nullptr) new_it_ = node_->child_components.begin();
}

std::optional<ChildPair> TreeDiffChildren::next() {
  if (stored_it_ != stored_.end() && stored_it_->first && stored_it_->first->first == parent_) {
    const cc::ComponentName& name = stored_it_->first->second;
    ChildPair pair{name, stored_it_->second, nullptr};
    if (node_ != nullptr) {
      auto child = node_->child_components.find(name);
      if (child != node_->child_components.end()) pair.node = &child->second;
    }
    ++stored_it_;
    return pair;
  }
  if (node_ == nullptr) return std::nullopt;
  while (new_it_ != node_->child_components.end()) {
    const auto& [name, child] = *new_it_;
    ++new_it_;
    if (stored_.contains(ParentAndName(std::make_pair(parent_, name)))) continue;
    return ChildPair{name, nullptr, &child};
  }
  return std::nullopt;
}

}  // namespace quorva::model::components
