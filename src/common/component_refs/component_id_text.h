#pragma once
// Text forms of component ids and component definition ids, which need the public document id
// codec of the value layer.
//
// Stored form: nothing for the root; the public id text of the child's record for a child.
// Debug form: "Root", or "Child(" + the public id text + ")".
#include <optional>
#include <string>

#include "common/components/component_id.h"
#include "value/id_v6.h"

namespace quorva::common::components {

// `ComponentId::serialize_to_string` and `ComponentId::deserialize_from_string` of the stored
// records: free functions here because the id type sits below the value layer.
std::optional<std::string> serialize_to_string(const ComponentId& id);
// Nothing is the root; any present text, the empty one included, must be a public document id
// (else the id decode error is thrown).
ComponentId deserialize_from_string(const std::optional<std::string>& text);
ComponentId component_id_from_developer_id(const value::DeveloperDocumentId& id);
// Nothing for the root.
std::optional<value::DeveloperDocumentId> developer_id_of(const ComponentId& id);
std::string debug_string(const ComponentId& id);

std::optional<std::string> serialize_to_string(const ComponentDefinitionId& id);
ComponentDefinitionId component_definition_id_from_string(const std::optional<std::string>& text);
ComponentDefinitionId component_definition_id_from_developer_id(
    const value::DeveloperDocumentId& id);
std::optional<value::DeveloperDocumentId> developer_id_of(const ComponentDefinitionId& id);
std::string debug_string(const ComponentDefinitionId& id);

}  // namespace quorva::common::components
