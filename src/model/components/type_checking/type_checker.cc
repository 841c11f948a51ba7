#include "model/components/type_checking/type_checker.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/schemas/validation_error.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_chain.h"
#include "model/components/file_based_routing.h"
#include "value/table_mapping.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using cc::Reference;

[[noreturn]] void fail(std::string msg) { throw errors::into_error(typecheck_error(std::move(msg))); }

// "/chat//" and "/api/" give "/chat/api/".
std::string join_prefix(std::string_view parent, std::string_view mount) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::string out(parent);
  out += mount;
  return out;
}

}  // namespace

errors::ErrorMetadata typecheck_error(std::string msg) {
  return errors::ErrorMetadata::bad_request("TypecheckError", std::move(msg));
}

TypecheckContext::TypecheckContext(
    std::shared_ptr<const EvaluatedComponentDefinitions> evaluated_definitions,
    std::shared_ptr<InitializerEvaluator> initializer_evaluator, bool require_env_vars)
    : evaluated_definitions_(std::move(evaluated_definitions)),
      initializer_evaluator_(std::move(initializer_evaluator)),
      require_env_vars_(require_env_vars) {}

void validate_component_args(const cc::ComponentPath& component_path,
                             const cc::ArgumentValidatorMap& validators, const ResourceArgs& args) {
  const value::TableMapping no_tables;
  const common::virtual_system_mapping::VirtualSystemMapping no_virtual_tables;
  for (const auto& [name, resource] : args) {
    auto validator = validators.find(name);
    if (validator == validators.end()) {
      fail(fmt::format("Component {} has no argument named {}", component_path.debug_string(),
                       name.debug_string()));
    }
    const value::QuorvaValue* v = resource.value();
    if (v == nullptr) fail("Function references are not supported");
    std::optional<common::schemas::ValidationError> invalid = validator->second.validator.check_value(
        *v, no_tables.namespace_view(value::TableNamespace::global()), no_virtual_tables);
    if (invalid) {
      fail(fmt::format("Component {} has an invalid value for argument {}: {}",
                       component_path.debug_string(), name.debug_string(),
                       invalid->debug_string()));
    }
  }
}

void validate_component_env(const cc::ComponentPath& component_path,
                            const cc::EnvVarValidatorMap& declarations,
                            const cc::EnvBindingMap& bindings,
                            const cc::EnvVarValidatorMap& parent_declarations) {
  for (const auto& [name, binding] : bindings) {
    auto declared = declarations.find(name);
    if (declared == declarations.end()) {
      fail(fmt::format("Component {} has no env var named {}", component_path.debug_string(),
                       name.debug_string()));
    }
    const cc::EnvVarValidator& child = declared->second;
    if (const auto* value = std::get_if<cc::EnvBinding::Value>(&binding.v)) {
      try {
        cc::check_provided_value(child, value->value);
      } catch (const errors::Error& e) {
        fail(fmt::format("Component {} has an invalid value for env var {}: {}",
                         component_path.debug_string(), name.debug_string(), e.display()));
      }
      continue;
    }
    const std::string& parent_name = std::get<cc::EnvBinding::EnvVar>(binding.v).name.as_str();
    std::optional<sync_types::Identifier> parent_id;
    try {
      parent_id = sync_types::Identifier::from_str(parent_name);
    } catch (const errors::Error& e) {
      fail(fmt::format("Component {} env var {} references invalid parent env var name {}: {}",
                       component_path.debug_string(), name.debug_string(), parent_name,
                       e.display()));
    }
    auto parent = parent_declarations.find(*parent_id);
    if (parent == parent_declarations.end()) {
      fail(fmt::format("Component {} env var {} references undeclared parent env var {}",
                       component_path.debug_string(), name.debug_string(), parent_name));
    }
    if (parent->second.optional && !child.optional) {
      fail(fmt::format("Component {} env var {} is required, but parent env var {} is optional",
                       component_path.debug_string(), name.debug_string(), parent_name));
    }
    if (!parent->second.validator.is_subset(child.validator)) {
      fail(fmt::format(
          "Component {} env var {} validator is not satisfied by parent env var {} validator",
          component_path.debug_string(), name.debug_string(), parent_name));
    }
  }
}

runtime::Future<CheckedComponent> TypecheckContext::instantiate(
    cc::ComponentDefinitionPath definition_path, cc::ComponentPath component_path,
    std::optional<std::string> http_prefix, ResourceArgs args, cc::EnvBindingMap env) const {
  const EvaluatedComponentDefinitions& definitions = *evaluated_definitions_;
  auto found = definitions.find(definition_path);
  if (found == definitions.end()) {
    fail(fmt::format("Component definition not found: {}", definition_path.debug_string()));
  }
  const EvaluatedComponentDefinition& evaluated = found->second;
  const cc::ComponentDefinitionMetadata& definition = evaluated.definition;

  if (const auto* child_type =
          std::get_if<cc::ComponentDefinitionType::ChildComponent>(&definition.definition_type.v)) {
    validate_component_args(component_path, child_type->args, args);
  } else if (!args.empty()) {
    fail("Can't have arguments for the root app");
  }
  for (const auto& [name, binding] : env) {
    if (!definition.env_vars.contains(name)) {
      fail(fmt::format("Component {} has no env var named {}", component_path.debug_string(),
                       name.debug_string()));
    }
  }
  if (!component_path.is_root() && require_env_vars_) {
    for (const auto& [name, declared] : definition.env_vars) {
      if (!declared.optional && !env.contains(name)) {
        fail(fmt::format("Component {} is missing required env var {}",
                         component_path.debug_string(), name.debug_string()));
      }
    }
  }

  CheckedComponentBuilder builder(definition_path, component_path, evaluated, std::move(args),
                                  std::move(env));

  // Which child each mount path serves; of two mounts naming one child the greater path stays.
  std::map<cc::ComponentName, const HttpMountPath*> mount_of;
  for (const auto& [mount, reference] : definition.http_mounts) {
    const auto* child = std::get_if<Reference::ChildComponent>(&reference.variant());
    if (child != nullptr && child->attributes.empty()) mount_of.insert_or_assign(child->component, &mount);
  }

  for (const cc::ComponentInstantiation& instance : definition.child_components) {
    ResourceArgs child_args;
    if (instance.args) {
      for (const auto& [name, argument] : *instance.args) {
        child_args.emplace(name, cc::Resource(argument.value));
      }
    } else {
      cc::ComponentDefinitionPath parent_path = definition_path;
      ResourceArgs parent_args = builder.args();
      cc::ComponentName child_name = instance.name;
      runtime::Future<ResourceArgs> evaluation = initializer_evaluator_->evaluate(
          std::move(parent_path), std::move(parent_args), std::move(child_name));
      child_args = co_await std::move(evaluation);
    }
    cc::ComponentPath child_path = component_path.push(instance.name);
    auto child_definition = definitions.find(instance.path);
    if (child_definition == definitions.end()) {
      fail(fmt::format("Component definition not found: {}", instance.path.debug_string()));
    }
    validate_component_env(child_path, child_definition->second.definition.env_vars, instance.env,
                           definition.env_vars);

    cc::EnvBindingMap child_env;
    for (const auto& [name, binding] : instance.env) {
      const auto* bound = std::get_if<cc::EnvBinding::EnvVar>(&binding.v);
      if (bound == nullptr || component_path.is_root()) {
        child_env.emplace(name, binding);
        continue;
      }
      // A binding to a variable of a non-root parent takes over the parent's own binding.
      auto own = builder.env().find(sync_types::Identifier::from_str(bound->name.as_str()));
      if (own != builder.env().end()) child_env.emplace(name, own->second);
    }

    std::optional<std::string> child_prefix;
    if (auto mount = mount_of.find(instance.name); mount != mount_of.end()) {
      const std::string& mount_path = mount->second->as_str();
      child_prefix = !component_path.is_root() && http_prefix
                         ? join_prefix(*http_prefix, mount_path)
                         : mount_path;
    }

    cc::ComponentDefinitionPath child_definition_path = instance.path;
    runtime::Future<CheckedComponent> child_check =
        instantiate(std::move(child_definition_path), child_path, std::move(child_prefix),
                    std::move(child_args), std::move(child_env));
    CheckedComponent checked = co_await std::move(child_check);
    if (builder.child_components().contains(instance.name)) {
      fail(fmt::format("Component {} has multiple child components with the same name: {}",
                       definition_path.debug_string(), instance.name.debug_string()));
    }
    builder.child_components().emplace(instance.name, std::move(checked));
  }

  for (const auto& [mount, reference] : definition.http_mounts) {
    const auto* child = std::get_if<Reference::ChildComponent>(&reference.variant());
    if (child == nullptr) fail("Non-root child component references for HTTP mounts currently unsupported");
    if (!child->attributes.empty()) fail("Child component references with attributes currently unsupported");
    auto checked = builder.child_components().find(child->component);
    if (checked == builder.child_components().end()) {
      fail(fmt::format("HTTP mount {} is invalid: Child component {} not found.",
                       mount.debug_string(), child->component.debug_string()));
    }
    if (!checked->second.http_routes.has_routes()) {
      fail(fmt::format("HTTP mount {} is invalid: Child component {} doesn't have any HTTP routes.",
                       mount.debug_string(), child->component.debug_string()));
    }
    builder.http_routes().mount(mount);
  }

  ResourceExports exports = builder.resolve_exports(file_based_exports(evaluated.functions));
  co_return std::move(builder).finish(std::move(http_prefix), std::move(exports));
}

}  // namespace quorva::model::components
