#include "database/component_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "common/component_refs/component_id_text.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/tracing/span.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "value/field_name.h"
#include "value/sorting.h"
#include "value/value.h"

namespace quorva::database {

namespace {

using common::document::ResolvedDocument;
using common::interval::BinaryKey;
using common::interval::Interval;
using common::types::IndexedFields;
using common::types::TabletIndexName;

const IndexedFields& by_parent_and_name_fields() {
  static const IndexedFields fields =
      IndexedFields::try_from({value::FieldPath::from_str(kComponentParentField),
                               value::FieldPath::from_str(kComponentNameField)});
  return fields;
}

ComponentDocument parse(const ResolvedDocument* document) {
  if (document == nullptr) return nullptr;
  return std::make_shared<const ParsedComponentDocument>(
      common::document::parse_document<ComponentMetadata>(*document));
}

std::string option_debug(const ParsedComponentDocument* doc) {
  return doc == nullptr ? "None" : "Some(" + doc->debug_string() + ")";
}

// Compared values are appended to a failed condition only while they stay readable.
constexpr size_t kMaxConditionValuesLen = 80;

}  // namespace

ComponentRegistry ComponentRegistry::bootstrap(const value::TableMapping& table_mapping,
                                               std::vector<ParsedComponentDocument> documents) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "database::component_registry::ComponentRegistry::bootstrap");
  value::TabletId tablet = table_mapping.namespace_view(value::TableNamespace::global())
                               .id(value::TableName::from_str(kComponentsTableName))
                               .tablet_id;
  Components components;
  for (auto& doc : documents) {
    value::DeveloperDocumentId id = doc.id().developer_id;
    components.insert_or_assign(id,
                                std::make_shared<const ParsedComponentDocument>(std::move(doc)));
  }
  return ComponentRegistry(std::move(components), tablet);
}

ComponentRegistry::Update ComponentRegistry::begin_update(const value::TableMapping& table_mapping,
                                                          const value::ResolvedDocumentId& id,
                                                          const ResolvedDocument* old_document,
                                                          const ResolvedDocument* new_document) {
  const auto global = table_mapping.namespace_view(value::TableNamespace::global());
  if (!global.tablet_matches_name(id.tablet_id, value::TableName::from_str(kComponentsTableName))) {
    return Update(this, std::nullopt);
  }
  ComponentDocument old_parsed = parse(old_document);
  const ComponentDocument* registered = components_.find(id.developer_id);
  const ParsedComponentDocument* current = registered != nullptr ? registered->get() : nullptr;
  bool equal = current == nullptr || old_parsed == nullptr ? current == old_parsed.get()
                                                           : *current == *old_parsed;
  if (!equal) {
    std::string message =
        "Condition failed: `self.components.get(&id.developer_id) == old_component.as_ref()`";
    std::string left = option_debug(current);
    std::string right = option_debug(old_parsed.get());
    if (left.size() + right.size() <= kMaxConditionValuesLen) {
      message += fmt::format(" ({} vs {})", left, right);
    }
    throw errors::Error(std::move(message));
  }
  ComponentDocument new_parsed = parse(new_document);
  return Update(this, ComponentUpdate{std::move(old_parsed), std::move(new_parsed)});
}

void ComponentRegistry::apply(const ComponentUpdate& update) {
  if (update.old_document) components_.erase(update.old_document->id().developer_id);
  if (update.new_document) {
    components_.insert_or_assign(update.new_document->id().developer_id, update.new_document);
  }
}

void ComponentRegistry::record_by_parent_prefix(
    std::vector<std::optional<value::QuorvaValue>> values, TransactionReadSet& reads) const {
  value::SortKeyBuffer prefix = value::values_to_bytes(values);
  auto name = TabletIndexName::create(components_tablet_, kComponentsByParentIndexDescriptor);
  reads.record_indexed_derived(name, by_parent_and_name_fields(),
                               Interval::prefix(BinaryKey(std::move(prefix))));
}

ComponentDocument ComponentRegistry::component_in_parent(
    const std::optional<std::pair<value::DeveloperDocumentId, ComponentName>>& parent_and_name,
    TransactionReadSet& reads) const {
  std::vector<std::optional<value::QuorvaValue>> values;
  if (parent_and_name) {
    values.emplace_back(value::QuorvaValue::string(parent_and_name->first.encode()));
    values.emplace_back(value::QuorvaValue::string(parent_and_name->second.as_str()));
  } else {
    values.emplace_back(value::QuorvaValue::null());
  }
  record_by_parent_prefix(std::move(values), reads);

  for (const auto& [id, doc] : components_) {
    auto parent = (*doc)->parent_and_name();
    if (!parent_and_name) {
      if (!parent) return doc;
    } else if (parent && *parent == *parent_and_name) {
      return doc;
    }
  }
  return nullptr;
}

ComponentDocument ComponentRegistry::resolve_path(const ComponentPath& path,
                                                  TransactionReadSet& reads) const {
  ComponentDocument current = component_in_parent(std::nullopt, reads);
  for (const ComponentName& name : path.names()) {
    if (current == nullptr) return nullptr;
    current = component_in_parent(std::make_pair(current->id().developer_id, name), reads);
  }
  return current;
}

std::vector<ComponentDocument> ComponentRegistry::component_children(
    const value::DeveloperDocumentId& parent, TransactionReadSet& reads) const {
  std::vector<std::optional<value::QuorvaValue>> values;
  values.emplace_back(value::QuorvaValue::string(parent.encode()));
  record_by_parent_prefix(std::move(values), reads);

  std::vector<ComponentDocument> children;
  for (const auto& [id, doc] : components_) {
    auto parent_and_name = (*doc)->parent_and_name();
    if (parent_and_name && parent_and_name->first == parent) children.push_back(doc);
  }
  return children;
}

std::optional<ComponentPath> ComponentRegistry::get_component_path(
    const ComponentId& id, TransactionReadSet& reads) const {
  std::optional<value::DeveloperDocumentId> current = common::components::developer_id_of(id);
  if (!current) return ComponentPath::root();
  const auto by_id = TabletIndexName::by_id(components_tablet_);
  std::vector<ComponentName> names;
  // A sound tree reaches the `App` within one step per component; a parent chain that loops is
  // a broken chain like a missing parent, not a reason to walk forever.
  for (size_t steps = 0; steps <= components_.size(); ++steps) {
    common::index::IndexKey key({}, *current);
    reads.record_indexed_derived(by_id, IndexedFields::by_id(),
                                 Interval::prefix(BinaryKey(key.to_bytes().into_bytes())));
    const ComponentDocument* doc = components_.find(*current);
    if (doc == nullptr) return std::nullopt;
    auto parent_and_name = (**doc)->parent_and_name();
    if (!parent_and_name) {
      std::reverse(names.begin(), names.end());
      return ComponentPath(std::move(names));
    }
    names.push_back(std::move(parent_and_name->second));
    current = parent_and_name->first;
  }
  return std::nullopt;
}

ComponentPath ComponentRegistry::must_component_path(const ComponentId& id,
                                                     TransactionReadSet& reads) const {
  std::optional<ComponentPath> path = get_component_path(id, reads);
  if (!path) {
    throw errors::Error(
        fmt::format("Component {} not found", common::components::debug_string(id)));
  }
  return std::move(*path);
}

std::map<ComponentId, ComponentPath> ComponentRegistry::all_component_paths(
    TransactionReadSet& reads) const {
  reads.record_indexed_derived(TabletIndexName::by_id(components_tablet_), IndexedFields::by_id(),
                               Interval::all());
  std::map<ComponentId, ComponentPath> paths;
  for (const auto& [id, doc] : components_) {
    ComponentId component = common::components::component_id_from_developer_id(id);
    std::optional<ComponentPath> path = get_component_path(component, reads);
    if (!path) continue;
    if (path->is_root()) {
      paths.insert_or_assign(ComponentId::root(), std::move(*path));
    } else {
      paths.insert_or_assign(component, std::move(*path));
    }
  }
  paths.insert_or_assign(ComponentId::root(), ComponentPath::root());
  return paths;
}

std::optional<std::pair<ComponentDefinitionId, ComponentId>>
ComponentRegistry::component_path_to_ids(const ComponentPath& path,
                                         TransactionReadSet& reads) const {
  if (path.is_root()) return std::make_pair(ComponentDefinitionId::root(), ComponentId::root());
  ComponentDocument doc = resolve_path(path, reads);
  if (doc == nullptr) return std::nullopt;
  return std::make_pair(
      common::components::component_definition_id_from_developer_id((*doc)->definition_id),
      common::components::component_id_from_developer_id(doc->id().developer_id));
}

}  // namespace quorva::database
