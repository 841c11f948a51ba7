#include "common/bootstrap_model/components/definition/component_definition.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "common/components/text_forms.h"
#include "common/schemas/validation_error.h"
#include "common/schemas/validator_json.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_metadata.h"
#include "value/table_mapping.h"
#include "value/value_json.h"

namespace quorva::common::components {

namespace {

// A validator's JSON text, read and converted. Text that is not JSON of a validator is marked as
// the developer's invalid JSON; the typed conversion's refusal passes as it is.
schemas::Validator validator_from_text(std::string_view text) {
  schemas::ValidatorJson json_form = [&] {
    try {
      return schemas::read_validator_json(text);
    } catch (errors::Error& e) {
      throw std::move(e).context(errors::ErrorMetadata::bad_request("InvalidJson", "Invalid JSON"));
    }
  }();
  return schemas::Validator::try_from(std::move(json_form));
}

// A stored pair list into a map keyed by identifier: each name checked, then its entry
// converted, in stored order; a later equal name wins.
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

template <typename Out, typename Map>
std::vector<std::pair<std::string, Out>> named_to_pairs(const Map& map) {
  std::vector<std::pair<std::string, Out>> out;
  out.reserve(map.size());
  for (const auto& [name, entry] : map) out.emplace_back(name.as_str(), entry.to_serialized());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP mount paths

HttpMountPath HttpMountPath::from_str(std::string_view text) {
  if (!text.starts_with('/')) throw errors::Error("Condition failed: `s.starts_with('/')`");
  if (!text.ends_with('/')) throw errors::Error("Condition failed: `s.ends_with('/')`");
  if (text.find('*') != std::string_view::npos) {
    throw errors::Error("Condition failed: `!s.contains('*')`");
  }
  auto parsed = boost::urls::parse_origin_form(text);
  if (!parsed) throw errors::Error("invalid uri character");
  if (parsed->has_query()) throw errors::Error("Condition failed: `path.query().is_none()`");
  return HttpMountPath(std::string(text));
}

std::string HttpMountPath::debug_string() const {
  return "HttpMountPath(" + quote_text(text_) + ")";
}

// ---------------------------------------------------------------------------------------------
// Arguments and environment

ComponentArgumentValidator ComponentArgumentValidator::try_from(
    const SerializedComponentArgumentValidator& s) {
  return {validator_from_text(s.value)};
}

SerializedComponentArgumentValidator ComponentArgumentValidator::to_serialized() const {
  return {schemas::json_serialize(validator)};
}

ComponentArgument ComponentArgument::try_from(const SerializedComponentArgument& s) {
  return {value::json_deserialize(s.value)};
}

SerializedComponentArgument ComponentArgument::to_serialized() const {
  return {value::json_serialize(value)};
}

EnvVarValidator EnvVarValidator::try_from(const SerializedEnvVarValidator& s) {
  return {validator_from_text(s.value), s.optional.value_or(false)};
}

SerializedEnvVarValidator EnvVarValidator::to_serialized() const {
  SerializedEnvVarValidator out{schemas::json_serialize(validator), std::nullopt};
  if (optional) out.optional = true;
  return out;
}

void check_provided_value(const EnvVarValidator& validator, std::string_view provided) {
  value::QuorvaValue v = value::QuorvaValue::string(provided);
  value::TableMapping no_tables;
  virtual_system_mapping::VirtualSystemMapping no_virtual_tables;
  auto failure = validator.validator.check_value(
      v, no_tables.namespace_view(value::TableNamespace::global()), no_virtual_tables);
  if (failure) throw errors::Error(failure->display());
}

EnvBinding EnvBinding::try_from(const SerializedEnvBinding& s) {
  if (const auto* value = std::get_if<SerializedEnvBinding::Value>(&s.v)) {
    return {Value{value->value}};
  }
  return {EnvVar{env_vars::EnvVarName::from_str(std::get<SerializedEnvBinding::EnvVar>(s.v).name)}};
}

SerializedEnvBinding EnvBinding::to_serialized() const {
  if (const auto* value = std::get_if<Value>(&v))
    return {SerializedEnvBinding::Value{value->value}};
  return {SerializedEnvBinding::EnvVar{std::get<EnvVar>(v).name.as_str()}};
}

std::string EnvBinding::debug_string() const {
  if (const auto* value = std::get_if<Value>(&v)) return "Value(" + quote_text(value->value) + ")";
  return "EnvVar(EnvVarName(" + quote_text(std::get<EnvVar>(v).name.as_str()) + "))";
}

// ---------------------------------------------------------------------------------------------
// Exports

ComponentExport ComponentExport::try_from(const SerializedComponentExport& s) {
  if (const auto* leaf = std::get_if<SerializedComponentExport::Leaf>(&s.v)) {
    return ComponentExport(Reference::from_str(leaf->leaf));
  }
  Branch out;
  for (const auto& [name, child] : std::get<SerializedComponentExport::Branch>(s.v).branch) {
    PathComponent key = PathComponent::from_str(name);
    out.insert_or_assign(std::move(key), try_from(child));
  }
  return ComponentExport(std::move(out));
}

SerializedComponentExport ComponentExport::to_serialized() const {
  if (const Leaf* l = leaf()) return {SerializedComponentExport::Leaf{l->to_string()}};
  return branch_to_serialized(*branch());
}

SerializedComponentExport ComponentExport::branch_to_serialized(const Branch& branch) {
  SerializedComponentExport::Branch out;
  out.branch.reserve(branch.size());
  for (const auto& [name, child] : branch)
    out.branch.emplace_back(name.as_str(), child.to_serialized());
  return {std::move(out)};
}

// ---------------------------------------------------------------------------------------------
// Instantiations and definition types

ComponentInstantiation ComponentInstantiation::try_from(const SerializedComponentInstantiation& s) {
  ComponentName name = ComponentName::from_str(s.name);
  ComponentDefinitionPath path = ComponentDefinitionPath::from_str(s.path);
  std::optional<ArgumentMap> args;
  if (s.args) {
    args = collect_named<ComponentArgument>(*s.args, [](const SerializedComponentArgument& a) {
      return ComponentArgument::try_from(a);
    });
  }
  EnvBindingMap env = collect_named<EnvBinding>(
      s.env, [](const SerializedEnvBinding& b) { return EnvBinding::try_from(b); });
  return {std::move(name), std::move(path), std::move(args), std::move(env)};
}

SerializedComponentInstantiation ComponentInstantiation::to_serialized() const {
  SerializedComponentInstantiation out;
  out.name = name.as_str();
  out.path = path.path();
  if (args) out.args = named_to_pairs<SerializedComponentArgument>(*args);
  out.env = named_to_pairs<SerializedEnvBinding>(env);
  return out;
}

ComponentDefinitionType ComponentDefinitionType::try_from(
    const SerializedComponentDefinitionType& s) {
  if (std::holds_alternative<SerializedComponentDefinitionType::App>(s.v)) return {App{}};
  const auto& child = std::get<SerializedComponentDefinitionType::ChildComponent>(s.v);
  ComponentName name = ComponentName::from_str(child.name);
  ArgumentValidatorMap args = collect_named<ComponentArgumentValidator>(
      child.args, [](const SerializedComponentArgumentValidator& a) {
        return ComponentArgumentValidator::try_from(a);
      });
  return {ChildComponent{std::move(name), std::move(args)}};
}

SerializedComponentDefinitionType ComponentDefinitionType::to_serialized() const {
  if (std::holds_alternative<App>(v)) return {SerializedComponentDefinitionType::App{}};
  const auto& child = std::get<ChildComponent>(v);
  return {SerializedComponentDefinitionType::ChildComponent{
      child.name.as_str(), named_to_pairs<SerializedComponentArgumentValidator>(child.args)}};
}

// ---------------------------------------------------------------------------------------------
// Definitions

ComponentDefinitionMetadata ComponentDefinitionMetadata::from_serialized(
    SerializedComponentDefinitionMetadata s) {
  ComponentExport exports = ComponentExport::try_from(s.exports);
  if (exports.branch() == nullptr)
    throw errors::Error("Expected branch of exports at the top level");
  EnvVarValidatorMap env_vars;
  if (s.env_vars) {
    env_vars = collect_named<EnvVarValidator>(*s.env_vars, [](const SerializedEnvVarValidator& v) {
      return EnvVarValidator::try_from(v);
    });
  }
  ComponentDefinitionPath path = ComponentDefinitionPath::from_str(s.path);
  ComponentDefinitionType definition_type = ComponentDefinitionType::try_from(s.definition_type);
  std::vector<ComponentInstantiation> children;
  children.reserve(s.child_components.size());
  for (const auto& c : s.child_components) children.push_back(ComponentInstantiation::try_from(c));
  std::map<HttpMountPath, Reference> mounts;
  if (s.http_mounts) {
    for (const auto& [mount, reference] : *s.http_mounts) {
      HttpMountPath key = HttpMountPath::from_str(mount);
      mounts.insert_or_assign(std::move(key), Reference::from_str(reference));
    }
  }
  std::optional<HttpMountPath> prefix;
  if (s.http_prefix) prefix = HttpMountPath::from_str(*s.http_prefix);
  return {std::move(path),   std::move(definition_type),   std::move(children), std::move(mounts),
          std::move(prefix), std::move(*exports.branch()), std::move(env_vars)};
}

SerializedComponentDefinitionMetadata ComponentDefinitionMetadata::to_serialized() const {
  SerializedComponentDefinitionMetadata out;
  if (!env_vars.empty()) out.env_vars = named_to_pairs<SerializedEnvVarValidator>(env_vars);
  out.path = path.path();
  out.definition_type = definition_type.to_serialized();
  out.child_components.reserve(child_components.size());
  for (const auto& c : child_components) out.child_components.push_back(c.to_serialized());
  out.http_mounts.emplace();
  for (const auto& [mount, reference] : http_mounts) {
    out.http_mounts->emplace(mount.as_str(), reference.to_string());
  }
  out.exports = ComponentExport::branch_to_serialized(exports);
  if (http_prefix) out.http_prefix = http_prefix->as_str();
  return out;
}

value::QuorvaObject ComponentDefinitionMetadata::to_object() const {
  return components::to_object(to_serialized());
}

std::vector<std::string> ComponentDefinitionMetadata::required_env_var_names() const {
  std::vector<std::string> out;
  for (const auto& [name, validator] : env_vars) {
    if (!validator.optional) out.push_back(name.as_str());
  }
  return out;
}

ComponentDefinitionMetadata definition_from_object(const value::QuorvaObject& object) {
  value::QuorvaValue v(object);
  return ComponentDefinitionMetadata::from_serialized(
      value::from_value<SerializedComponentDefinitionMetadata>(v));
}

value::QuorvaObject to_object(const SerializedComponentDefinitionMetadata& s) {
  return value::to_object(s);
}

value::QuorvaValue to_value(const SerializedComponentExport& node) { return value::to_value(node); }

}  // namespace quorva::common::components
