#include "common/component_refs/component_id_text.h"

namespace quorva::common::components {
namespace {

template <typename Id>
std::optional<value::DeveloperDocumentId> developer_id(const Id& id) {
  if (id.is_root()) return std::nullopt;
  return value::DeveloperDocumentId(value::TableNumber::try_from(*id.table_number()),
                                    value::InternalId(*id.internal_id()));
}

template <typename Id>
std::string debug_of(const Id& id) {
  auto dev = developer_id(id);
  return dev ? "Child(" + dev->encode() + ")" : "Root";
}

}  // namespace

std::optional<std::string> serialize_to_string(const ComponentId& id) {
  auto dev = developer_id(id);
  if (!dev) return std::nullopt;
  return dev->encode();
}

ComponentId deserialize_from_string(const std::optional<std::string>& text) {
  if (!text) return ComponentId::root();
  return component_id_from_developer_id(value::DeveloperDocumentId::from_str(*text));
}

ComponentId component_id_from_developer_id(const value::DeveloperDocumentId& id) {
  return ComponentId::child(id.table().value(), id.internal_id().bytes());
}

std::optional<value::DeveloperDocumentId> developer_id_of(const ComponentId& id) {
  return developer_id(id);
}

std::string debug_string(const ComponentId& id) { return debug_of(id); }

std::optional<std::string> serialize_to_string(const ComponentDefinitionId& id) {
  auto dev = developer_id(id);
  if (!dev) return std::nullopt;
  return dev->encode();
}

ComponentDefinitionId component_definition_id_from_string(const std::optional<std::string>& text) {
  if (!text) return ComponentDefinitionId::root();
  return component_definition_id_from_developer_id(value::DeveloperDocumentId::from_str(*text));
}

ComponentDefinitionId component_definition_id_from_developer_id(
    const value::DeveloperDocumentId& id) {
  return ComponentDefinitionId::child(id.table().value(), id.internal_id().bytes());
}

std::optional<value::DeveloperDocumentId> developer_id_of(const ComponentDefinitionId& id) {
  return developer_id(id);
}

std::string debug_string(const ComponentDefinitionId& id) { return debug_of(id); }

}  // namespace quorva::common::components
