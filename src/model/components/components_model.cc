#include "model/components/components_model.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/component_refs/component_id_text.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/components/file_based_routing.h"
#include "model/modules/module_model.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using cc::Reference;
using cc::Resource;

constexpr std::string_view kLogTarget = "model::components";

errors::Error invalid_reference(std::string msg) {
  return errors::into_error(errors::ErrorMetadata::bad_request("InvalidReference", std::move(msg)));
}

std::string attributes_debug(const std::vector<sync_types::PathComponent>& attributes) {
  std::string out = "[";
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ", ";
    out += attributes[i].debug_string();
  }
  return out + "]";
}

}  // namespace

runtime::Future<Resource> ComponentsModel::resolve(cc::ComponentId current,
                                                   std::optional<sync_types::UdfPath> current_udf,
                                                   Reference reference) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::ComponentsModel<'_, _>::resolve::{{closure}}");
  const database::ComponentRegistry& registry = tx_.component_registry();
  if (const auto* arg = std::get_if<Reference::ComponentArgument>(&reference.variant())) {
    if (arg->attributes.size() != 1) {
      throw errors::Error("Nested component argument references unsupported");
    }
    auto record =
        co_await database::bootstrap_model::BootstrapComponentsModel(tx_).load_component(current);
    if (!record && !current.is_root()) {
      throw invalid_reference(fmt::format("Component {} not found", cc::debug_string(current)));
    }
    const auto* child =
        record ? std::get_if<cc::ComponentType::ChildComponent>(&(*record)->component_type.v)
               : nullptr;
    if (child == nullptr) throw invalid_reference("Can't use an argument reference in the app");
    auto it = child->args.find(arg->attributes.front());
    if (it == child->args.end()) {
      throw invalid_reference(
          fmt::format("Component argument '{}' not found", arg->attributes.front().as_str()));
    }
    co_return it->second;
  }
  if (const auto* fn = std::get_if<Reference::Function>(&reference.variant())) {
    std::optional<cc::ComponentPath> path = registry.get_component_path(current, tx_.reads());
    if (!path) throw errors::Error(fmt::format("component {} missing", cc::debug_string(current)));
    co_return Resource(cc::CanonicalizedComponentFunctionPath{std::move(*path), fn->path});
  }
  if (const auto* ch = std::get_if<Reference::ChildComponent>(&reference.variant())) {
    std::optional<value::DeveloperDocumentId> parent_id = cc::developer_id_of(current);
    if (!parent_id) {
      database::ComponentDocument root = registry.component_in_parent(std::nullopt, tx_.reads());
      if (!root) throw errors::Error("Missing root component");
      parent_id = root->id().developer_id;
    }
    database::ComponentDocument child =
        registry.component_in_parent(std::make_pair(*parent_id, ch->component), tx_.reads());
    if (!child) {
      throw invalid_reference(
          fmt::format("Child component {} not found", ch->component.debug_string()));
    }
    cc::ComponentId child_id = cc::component_id_from_developer_id(child->id().developer_id);
    std::vector<sync_types::PathComponent> attributes = ch->attributes;
    std::optional<Resource> exported = co_await resolve_export(child_id, std::move(attributes));
    if (!exported) {
      throw invalid_reference(fmt::format("Child component {} does not export {}",
                                          child->value().debug_string(),
                                          attributes_debug(ch->attributes)));
    }
    co_return std::move(*exported);
  }
  const auto& sys = std::get<Reference::CurrentSystemUdfInComponent>(reference.variant());
  if (!current.is_root()) {
    throw invalid_reference("CurrentSystemUdfInComponent only available in root component");
  }
  if (!current_udf)
    throw invalid_reference("CurrentSystemUdfInComponent must be called from a UDF");
  if (!current_udf->module().is_system()) {
    throw invalid_reference("CurrentSystemUdfInComponent must be called from a system UDF");
  }
  cc::ComponentId target = cc::component_id_from_developer_id(sys.component_id);
  std::optional<cc::ComponentPath> path = registry.get_component_path(target, tx_.reads());
  // The id comes from the caller (the dashboard names the component): one that names no
  // component is the caller's error.
  if (!path) throw invalid_reference(fmt::format("component {} missing", cc::debug_string(target)));
  co_return Resource(
      cc::ResolvedComponentFunctionPath{target, current_udf->canonicalize(), std::move(*path)});
}

runtime::Future<std::optional<Resource>> ComponentsModel::resolve_export(
    cc::ComponentId component, std::vector<sync_types::PathComponent> attributes) {
  sync_types::CanonicalizedUdfPath path = export_to_udf_path(attributes);
  auto module = co_await modules::ModuleModel(tx_).get_metadata(component, path.module());
  if (!module || !(*module)->value().analyze_result) co_return std::nullopt;
  bool exported = false;
  for (const modules::AnalyzedFunction& f : (*module)->value().analyze_result->functions) {
    if (f.name() == path.function_name() && f.visibility() == modules::Visibility::Public) {
      exported = true;
      break;
    }
  }
  if (!exported) co_return std::nullopt;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  Reference own(Reference::Variant(Reference::Function{std::move(path)}));
  co_return co_await resolve(component, std::nullopt, std::move(own));
}

runtime::Future<cc::CanonicalizedComponentFunctionPath> ComponentsModel::resolve_public_export_path(
    cc::ExportPath path) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::ComponentsModel<'_, _>::resolve_public_export_path::{{closure}}");
  auto in_root = [&] {
    return cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::root(), path.path};
  };
  database::bootstrap_model::BootstrapComponentsModel bootstrap(tx_);
  auto definition = co_await bootstrap.load_definition(cc::ComponentDefinitionId::root());
  if (!definition) co_return in_root();
  // Walk the exports tree along the path; a name it does not hold is a root function.
  const std::map<sync_types::PathComponent, cc::ComponentExport>* branch =
      &(*definition)->value().exports;
  const cc::ComponentExport* node = nullptr;
  for (const sync_types::PathComponent& c : path.components()) {
    if (branch == nullptr) co_return in_root();
    auto it = branch->find(c);
    if (it == branch->end()) co_return in_root();
    node = &it->second;
    branch = node->branch();
  }
  if (node == nullptr || node->leaf() == nullptr) throw errors::Error("Expected a function");
  Reference leaf = *node->leaf();
  Resource resource = co_await resolve(cc::ComponentId::root(), std::nullopt, std::move(leaf));
  const auto* function = resource.function();
  if (function == nullptr) throw errors::Error("Expected a function");
  co_return *function;
}

runtime::Future<std::map<Reference, Resource>> ComponentsModel::preload_resources(
    cc::ComponentId component) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::ComponentsModel<'_, _>::preload_resources::{{closure}}");
  std::map<Reference, Resource> out;
  auto record =
      co_await database::bootstrap_model::BootstrapComponentsModel(tx_).load_component(component);
  if (!record && !component.is_root()) {
    throw invalid_reference(fmt::format("Component {} not found", cc::debug_string(component)));
  }
  const database::ComponentRegistry& registry = tx_.component_registry();
  std::optional<cc::ComponentPath> path = registry.get_component_path(component, tx_.reads());
  if (!path) throw errors::Error(fmt::format("component {} missing", cc::debug_string(component)));

  if (record) {
    if (const auto* child =
            std::get_if<cc::ComponentType::ChildComponent>(&(*record)->component_type.v)) {
      for (const auto& [name, resource] : child->args) {
        out.insert_or_assign(Reference(Reference::ComponentArgument{{name}}), resource);
      }
    }
  }

  // Own functions, public and internal.
  std::vector<modules::ModuleMetadataPtr> own =
      co_await modules::ModuleModel(tx_).get_all_metadata(component);
  for (const modules::ModuleMetadataPtr& module : own) {
    const modules::ModuleMetadata& m = **module;
    if (m.path.is_system() || !m.analyze_result) continue;
    for (const modules::AnalyzedFunction& f : m.analyze_result->functions) {
      sync_types::CanonicalizedUdfPath udf(m.path, f.name());
      out.insert_or_assign(Reference(Reference::Function{udf}),
                           Resource(cc::CanonicalizedComponentFunctionPath{*path, udf}));
    }
  }

  // What the direct children export, one level deep.
  std::map<cc::ComponentName, cc::ComponentId> children = co_await component_children(component);
  for (const auto& [name, child_id] : children) {
    std::map<std::vector<sync_types::PathComponent>, Resource> exported =
        co_await preload_exported_resources(child_id);
    for (auto& [export_path, resource] : exported) {
      out.insert_or_assign(Reference(Reference::ChildComponent{name, export_path}),
                           std::move(resource));
    }
  }
  co_return out;
}

runtime::Future<std::map<cc::ComponentName, cc::ComponentId>> ComponentsModel::component_children(
    cc::ComponentId component) {
  database::bootstrap_model::BootstrapComponentsModel bootstrap(tx_);
  const database::ComponentRegistry& registry = tx_.component_registry();
  std::map<cc::ComponentName, cc::ComponentId> out;
  auto record = co_await bootstrap.load_component(component);
  std::optional<value::DeveloperDocumentId> definition_id;
  if (!component.is_root()) {
    if (!record) throw errors::Error("component missing");
    definition_id = (*record)->definition_id;
  } else {
    database::ComponentDocument root = registry.component_in_parent(std::nullopt, tx_.reads());
    if (!root) co_return out;
    definition_id = root->value().definition_id;
  }
  const cc::ComponentDefinitionId definition_ref =
      cc::component_definition_id_from_developer_id(*definition_id);
  auto definition = co_await bootstrap.load_definition(definition_ref);
  if (!definition) {
    if (component.is_root()) co_return out;
    throw invalid_reference(
        fmt::format("Component definition {} not found", cc::debug_string(definition_ref)));
  }
  if (!record) co_return out;
  const value::DeveloperDocumentId parent = record->id().developer_id;
  for (const cc::ComponentInstantiation& instance : (*definition)->value().child_components) {
    database::ComponentDocument child =
        registry.component_in_parent(std::make_pair(parent, instance.name), tx_.reads());
    if (!child) {
      log::error(kLogTarget, "Missing child component: ({}, {})", parent.debug_string(),
                 instance.name.debug_string());
      continue;
    }
    out.insert_or_assign(instance.name,
                         cc::component_id_from_developer_id(child->id().developer_id));
  }
  co_return out;
}

runtime::Future<std::map<std::vector<sync_types::PathComponent>, Resource>>
ComponentsModel::preload_exported_resources(cc::ComponentId component) {
  std::vector<modules::ModuleMetadataPtr> metadata =
      co_await modules::ModuleModel(tx_).get_all_metadata(component);
  std::map<sync_types::CanonicalizedModulePath, const modules::AnalyzedModule*> analyzed;
  for (const modules::ModuleMetadataPtr& module : metadata) {
    const modules::ModuleMetadata& m = **module;
    if (m.analyze_result) analyzed.emplace(m.path, &*m.analyze_result);
  }
  const ExportsTree tree = file_based_exports(analyzed);

  std::map<std::vector<sync_types::PathComponent>, Resource> out;
  std::vector<std::pair<std::vector<sync_types::PathComponent>, const ExportsTree*>> stack;
  stack.emplace_back(std::vector<sync_types::PathComponent>{}, &tree);
  while (!stack.empty()) {
    auto [prefix, branch] = std::move(stack.back());
    stack.pop_back();
    for (const auto& [name, node] : *branch) {
      std::vector<sync_types::PathComponent> path = prefix;
      path.push_back(name);
      if (const Reference* leaf = node.leaf()) {
        Reference reference = *leaf;
        std::optional<sync_types::UdfPath> no_function;
        Resource resource = co_await resolve(component, no_function, std::move(reference));
        out.insert_or_assign(std::move(path), std::move(resource));
      } else {
        stack.emplace_back(std::move(path), node.branch());
      }
    }
  }
  co_return out;
}

}  // namespace quorva::model::components
