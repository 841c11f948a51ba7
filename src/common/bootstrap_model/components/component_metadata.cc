#include "common/bootstrap_model/components/component_metadata.h"

#include <fmt/format.h>

#include "common/bootstrap_model/components/packed_component_reader.h"
#include "common/components/text_forms.h"
#include "packed_value/opened_serde.h"

namespace quorva::common::components {

namespace {

template <typename Out, typename In, typename Convert>
std::map<Identifier, Out> collect_named(const std::vector<std::pair<std::string, In>>& pairs,
                                        Convert&& convert) {
  std::map<Identifier, Out> out;
  for (const auto& [name, entry] : pairs) {
    Identifier id = Identifier::from_str(name);
    out.insert_or_assign(std::move(id), convert(entry));
  }
  return out;
}

// {key: value, ...}, "{}" when empty.
template <typename Map, typename Render>
std::string render_map(const Map& map, Render&& render) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += "Identifier(" + quote_text(k.as_str()) + "): " + render(v);
  }
  return out + "}";
}

}  // namespace

ComponentMetadata ComponentMetadata::from_serialized(SerializedComponentMetadata s) {
  ComponentType type;
  if (!s.parent) {
    if (s.name || s.args) throw errors::Error("Invalid component type");
    type.v = ComponentType::App{};
  } else {
    if (!s.name || !s.args) throw errors::Error("Invalid component type");
    value::DeveloperDocumentId parent = value::DeveloperDocumentId::from_str(*s.parent);
    ComponentName name = ComponentName::from_str(*s.name);
    auto args = collect_named<Resource>(
        *s.args, [](const SerializedResource& r) { return Resource::try_from(r); });
    EnvBindingMap env;
    if (s.env) {
      env = collect_named<EnvBinding>(
          *s.env, [](const SerializedEnvBinding& b) { return EnvBinding::try_from(b); });
    }
    type.v =
        ComponentType::ChildComponent{parent, std::move(name), std::move(args), std::move(env)};
  }
  ComponentState state = ComponentState::Active;
  if (s.state && *s.state != "active") {
    if (*s.state != "unmounted") throw errors::Error("Invalid component state: " + *s.state);
    state = ComponentState::Unmounted;
  }
  value::DeveloperDocumentId definition_id = value::DeveloperDocumentId::from_str(s.definition_id);
  return {definition_id, std::move(type), state, std::move(s.http_prefix)};
}

SerializedComponentMetadata ComponentMetadata::to_serialized() const {
  SerializedComponentMetadata out;
  out.definition_id = definition_id.encode();
  if (const auto* child = std::get_if<ComponentType::ChildComponent>(&component_type.v)) {
    out.parent = child->parent.encode();
    out.name = child->name.as_str();
    NamedResources args;
    args.reserve(child->args.size());
    for (const auto& [name, resource] : child->args) {
      args.emplace_back(name.as_str(), SerializedResource::try_from(resource));
    }
    out.args = std::move(args);
    EnvBindingPairs env;
    env.reserve(child->env.size());
    for (const auto& [name, binding] : child->env)
      env.emplace_back(name.as_str(), binding.to_serialized());
    out.env = std::move(env);
  }
  out.state = state == ComponentState::Active ? "active" : "unmounted";
  out.http_prefix = http_prefix;
  return out;
}

value::QuorvaObject ComponentMetadata::to_object() const {
  return components::to_object(to_serialized());
}

std::optional<std::pair<value::DeveloperDocumentId, ComponentName>>
ComponentMetadata::parent_and_name() const {
  if (const auto* child = std::get_if<ComponentType::ChildComponent>(&component_type.v)) {
    return std::make_pair(child->parent, child->name);
  }
  return std::nullopt;
}

std::string debug_string(ComponentState state) {
  return state == ComponentState::Active ? "Active" : "Unmounted";
}

std::string debug_string(const ComponentType& type) {
  const auto* child = std::get_if<ComponentType::ChildComponent>(&type.v);
  if (child == nullptr) return "App";
  return fmt::format("ChildComponent {{ parent: {}, name: {}, args: {}, env: {} }}",
                     child->parent.encode(), child->name.debug_string(),
                     render_map(child->args, [](const Resource& r) { return r.debug_string(); }),
                     render_map(child->env, [](const EnvBinding& b) { return b.debug_string(); }));
}

std::string ComponentMetadata::debug_string() const {
  return fmt::format(
      "ComponentMetadata {{ definition_id: {}, component_type: {}, state: {}, http_prefix: {} }}",
      definition_id.encode(), components::debug_string(component_type),
      components::debug_string(state),
      http_prefix ? "Some(" + quote_text(*http_prefix) + ")" : std::string("None"));
}

value::QuorvaObject to_object(const SerializedComponentMetadata& s) { return value::to_object(s); }

ComponentMetadata component_from_object(const value::QuorvaObject& object) {
  value::QuorvaValue v(object);
  return ComponentMetadata::from_serialized(value::from_value<SerializedComponentMetadata>(v));
}

}  // namespace quorva::common::components

namespace quorva::value {

using common::components::SerializedComponentMetadata;

void Serde<SerializedComponentMetadata>::serialize(const SerializedComponentMetadata& v,
                                                   serde::Serializer& s) {
  auto m = s.serialize_struct(SerializedComponentMetadata::kRecordName,
                              record_detail::field_count<SerializedComponentMetadata>());
  record_detail::write_fields(v, *m);
  m->end();
}

SerializedComponentMetadata Serde<SerializedComponentMetadata>::deserialize(
    serde::Deserializer& d) {
  // Component documents are read in bulk from packed storage: the direct reader takes the
  // shapes written by this system and hands everything else (and every failure) back here.
  if (const auto* packed = dynamic_cast<const packed_value::OpenedRootDeserializer*>(&d)) {
    if (auto direct = common::components::read_packed_component_metadata(packed->opened())) {
      return std::move(*direct);
    }
  }
  record_detail::RecordVisitor<SerializedComponentMetadata> v;
  d.deserialize_struct(SerializedComponentMetadata::kRecordName, v.kNames, v);
  return std::move(v.out);
}

}  // namespace quorva::value
