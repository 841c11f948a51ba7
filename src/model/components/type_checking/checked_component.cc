#include "model/components/type_checking/checked_component.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "model/components/type_checking/type_checker.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using cc::Reference;

const sync_types::CanonicalizedModulePath& http_module_path() {
  static const sync_types::CanonicalizedModulePath path =
      sync_types::CanonicalizedModulePath::from_str("http.js");
  return path;
}

}  // namespace

CheckedHttpRoutes CheckedHttpRoutes::make(const EvaluatedComponentDefinition& definition) {
  CheckedHttpRoutes out;
  auto it = definition.functions.find(http_module_path());
  if (it != definition.functions.end() && it->second.http_routes) {
    std::vector<common::functions::HttpActionRoute> routes;
    routes.reserve(it->second.http_routes->size());
    for (const modules::AnalyzedHttpRoute& r : it->second.http_routes->routes()) {
      routes.push_back(r.route);
    }
    out.http_module_routes = std::move(routes);
  }
  return out;
}

void CheckedHttpRoutes::mount(const HttpMountPath& mount) {
  if (http_module_routes) {
    for (const common::functions::HttpActionRoute& route : *http_module_routes) {
      if (route.overlaps_with_mount(mount.as_str())) {
        throw errors::into_error(typecheck_error(fmt::format(
            "HTTP mount {} is invalid: Overlap with existing prefix route", mount.debug_string())));
      }
    }
  }
  if (!mounts.insert(mount).second) {
    throw errors::into_error(typecheck_error(fmt::format(
        "HTTP mount {} is invalid: Overlap with previously mounted route", mount.debug_string())));
  }
}

bool CheckedHttpRoutes::has_routes() const {
  return (http_module_routes && !http_module_routes->empty()) || !mounts.empty();
}

CheckedComponentBuilder::CheckedComponentBuilder(const cc::ComponentDefinitionPath& definition_path,
                                                 const cc::ComponentPath& component_path,
                                                 const EvaluatedComponentDefinition& definition,
                                                 ResourceArgs args, cc::EnvBindingMap env)
    : http_routes_(CheckedHttpRoutes::make(definition)),
      definition_path_(definition_path),
      component_path_(component_path),
      definition_(definition),
      args_(std::move(args)),
      env_(std::move(env)) {}

ResourceTree CheckedComponentBuilder::resolve(const Reference& reference) const {
  auto unresolved = [&] {
    return errors::into_error(typecheck_error(
        fmt::format("Component {} has an unresolved export: {}", definition_path_.debug_string(),
                    reference.debug_string())));
  };
  if (const auto* arg = std::get_if<Reference::ComponentArgument>(&reference.variant())) {
    if (arg->attributes.size() != 1) {
      throw errors::into_error(typecheck_error("Nested argument references currently unsupported"));
    }
    auto it = args_.find(arg->attributes.front());
    if (it == args_.end()) throw unresolved();
    return ResourceTree(it->second);
  }
  if (const auto* fn = std::get_if<Reference::Function>(&reference.variant())) {
    auto module = definition_.functions.find(fn->path.module());
    if (module == definition_.functions.end()) throw unresolved();
    for (const modules::AnalyzedFunction& f : module->second.functions) {
      if (f.name() == fn->path.function_name()) {
        return ResourceTree(cc::Resource(cc::CanonicalizedComponentFunctionPath{
            component_path_, fn->path}));
      }
    }
    throw unresolved();
  }
  if (const auto* child = std::get_if<Reference::ChildComponent>(&reference.variant())) {
    auto found = child_components_.find(child->component);
    if (found == child_components_.end()) throw unresolved();
    const ResourceExports* current = &found->second.exports;
    for (size_t i = 0; i < child->attributes.size(); ++i) {
      auto it = current->find(child->attributes[i]);
      if (it == current->end()) throw unresolved();
      if (const cc::Resource* leaf = it->second.leaf()) {
        if (i + 1 != child->attributes.size()) throw errors::Error("Unexpected component reference");
        return ResourceTree(*leaf);
      }
      current = it->second.branch();
    }
    return ResourceTree(*current);
  }
  throw errors::into_error(
      typecheck_error("CurrentSystemUdfInComponent reference currently unsupported"));
}

ResourceExports CheckedComponentBuilder::resolve_exports(const ExportsTree& exports) const {
  ResourceExports out;
  for (const auto& [name, node] : exports) {
    if (const Reference* leaf = node.leaf()) {
      out.emplace(name, resolve(*leaf));
    } else {
      out.emplace(name, ResourceTree(resolve_exports(*node.branch())));
    }
  }
  return out;
}

CheckedComponent CheckedComponentBuilder::finish(std::optional<std::string> http_prefix,
                                                 ResourceExports exports) && {
  return CheckedComponent{definition_path_,
                          component_path_,
                          std::move(http_prefix),
                          std::move(args_),
                          std::move(env_),
                          std::move(child_components_),
                          std::move(http_routes_),
                          std::move(exports)};
}

}  // namespace quorva::model::components
