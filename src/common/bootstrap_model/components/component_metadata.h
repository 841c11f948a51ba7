#pragma once
// Component instances: the records of the `_components` documents, typed and stored.
//
// Stored form (every key written, null for an absent value):
//   definitionId (required text), parent?, name?, args? ([name, resource] pairs), env?
//   ([name, binding] pairs), state? ("active" / "unmounted"), httpPrefix?
// The root instance has no parent, name or arguments; a child has all three.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/resource.h"
#include "value/id_v6.h"

namespace quorva::common::components {

struct SerializedComponentMetadata {
  std::string definition_id;
  std::optional<std::string> parent;
  std::optional<std::string> name;
  std::optional<NamedResources> args;
  std::optional<EnvBindingPairs> env;
  std::optional<std::string> state;
  std::optional<std::string> http_prefix;

  static constexpr std::string_view kRecordName = "SerializedComponentMetadata";
  static constexpr auto record_fields() {
    using S = SerializedComponentMetadata;
    return std::tuple(value::field("definitionId", &S::definition_id),
                      value::field("parent", &S::parent), value::field("name", &S::name),
                      value::field("args", &S::args), value::field("env", &S::env),
                      value::field("state", &S::state),
                      value::field("httpPrefix", &S::http_prefix));
  }
  friend bool operator==(const SerializedComponentMetadata&,
                         const SerializedComponentMetadata&) = default;
};

}  // namespace quorva::common::components

namespace quorva::value {

// Read as the struct record it is (unknown fields skipped, optional fields absent when missing);
// from packed documents the common shapes are read straight off the opened bytes
// (packed_component_reader.h), with exactly the generic reader's results.
template <>
struct Serde<common::components::SerializedComponentMetadata> {
  static void serialize(const common::components::SerializedComponentMetadata& v,
                        serde::Serializer& s);
  static common::components::SerializedComponentMetadata deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

namespace quorva::common::components {

enum class ComponentState : uint8_t { Active, Unmounted };

struct ComponentType {
  struct App {
    friend bool operator==(const App&, const App&) = default;
  };
  struct ChildComponent {
    value::DeveloperDocumentId parent;
    ComponentName name;
    std::map<Identifier, Resource> args;
    EnvBindingMap env;
    friend bool operator==(const ChildComponent&, const ChildComponent&) = default;
  };
  std::variant<App, ChildComponent> v;
  friend bool operator==(const ComponentType&, const ComponentType&) = default;
};

struct ComponentMetadata {
  value::DeveloperDocumentId definition_id;
  ComponentType component_type;
  ComponentState state = ComponentState::Active;
  std::optional<std::string> http_prefix;

  using Serialized = SerializedComponentMetadata;
  // In order: the type from parent/name/args ("Invalid component type"), for a child its parent
  // id, name, arguments and bindings, the state ("Invalid component state: {}"), the definition
  // id; the prefix is taken as it is.
  static ComponentMetadata from_serialized(SerializedComponentMetadata s);
  // Throws only when an argument's resource has no stored form.
  SerializedComponentMetadata to_serialized() const;
  value::QuorvaObject to_object() const;

  // None for the root; the parent id and the name for a child.
  std::optional<std::pair<value::DeveloperDocumentId, ComponentName>> parent_and_name() const;

  // ComponentMetadata { definition_id: …, component_type: …, state: Active, http_prefix: None }.
  std::string debug_string() const;

  friend bool operator==(const ComponentMetadata&, const ComponentMetadata&) = default;
};

std::string debug_string(ComponentState state);
std::string debug_string(const ComponentType& type);

value::QuorvaObject to_object(const SerializedComponentMetadata& s);
// Reads the stored record from a document object (borrowed), then converts it.
ComponentMetadata component_from_object(const value::QuorvaObject& object);

}  // namespace quorva::common::components
