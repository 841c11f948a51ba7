#pragma once
// The type-checked component tree of a push: one `CheckedComponent` per component instance from
// the app's root down, with its arguments, its environment bindings, its HTTP routes and mounts
// and its resolved exports; and the builder that fills one instance's routes and exports while the
// type checker walks the tree.
//
// Invariants of a tree the type checker builds: every child's `component_path` is its parent's
// followed by the child's key; every export leaf is a `Function` resource of the instance's own
// component path. Trees read back from JSON are checked field by field only.
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/reference.h"
#include "common/component_refs/resource.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "common/functions/http_action_route.h"
#include "model/components/file_based_routing.h"
#include "model/components/types/evaluated_definition.h"
#include "sync_types/identifier.h"
#include "sync_types/module_path.h"

namespace quorva::model::components {

using common::components::HttpMountPath;

struct CheckedHttpRoutes {
  // The routes of the definition's "http.js" in declared order; absent without that module or
  // without a route list in its analysis.
  std::optional<std::vector<common::functions::HttpActionRoute>> http_module_routes;
  // Where children's routes are mounted in this instance.
  std::set<HttpMountPath> mounts;

  // The definition's own routes, no mounts.
  static CheckedHttpRoutes make(const EvaluatedComponentDefinition& definition);
  // Adds `mount`. TypecheckError "HTTP mount {} is invalid: Overlap with existing prefix route"
  // when a prefix route of this instance is mounted at exactly that path; "... Overlap with
  // previously mounted route" when the path is mounted already. A prefix of another mount path is
  // accepted.
  void mount(const HttpMountPath& mount);
  // Whether there is anything to mount into a parent: a non-empty route list or a mount.
  bool has_routes() const;

  friend bool operator==(const CheckedHttpRoutes&, const CheckedHttpRoutes&) = default;
};

class ResourceTree {
 public:
  using Branch = std::map<sync_types::PathComponent, ResourceTree>;
  using Leaf = common::components::Resource;

  ResourceTree(Branch b) : v_(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  ResourceTree(Leaf l) : v_(std::move(l)) {}    // NOLINT(google-explicit-constructor)

  const Branch* branch() const { return std::get_if<Branch>(&v_); }
  const Leaf* leaf() const { return std::get_if<Leaf>(&v_); }
  Branch* branch() { return std::get_if<Branch>(&v_); }
  Leaf* leaf() { return std::get_if<Leaf>(&v_); }

  friend bool operator==(const ResourceTree&, const ResourceTree&) = default;

 private:
  std::variant<Branch, Leaf> v_;
};

using ResourceExports = std::map<sync_types::PathComponent, ResourceTree>;
using ResourceArgs = std::map<sync_types::Identifier, common::components::Resource>;

struct CheckedComponent {
  common::components::ComponentDefinitionPath definition_path;
  common::components::ComponentPath component_path;
  // Where the instance's routes are served; absent when it is not mounted. For the root, its
  // definition's prefix.
  std::optional<std::string> http_prefix;
  ResourceArgs args;
  common::components::EnvBindingMap env;
  std::map<common::components::ComponentName, CheckedComponent> child_components;
  CheckedHttpRoutes http_routes;
  ResourceExports exports;

  friend bool operator==(const CheckedComponent&, const CheckedComponent&) = default;
};

// What one instance collects while it is checked. The referenced path and definition must outlive
// the builder.
class CheckedComponentBuilder {
 public:
  CheckedComponentBuilder(const common::components::ComponentDefinitionPath& definition_path,
                          const common::components::ComponentPath& component_path,
                          const EvaluatedComponentDefinition& definition, ResourceArgs args,
                          common::components::EnvBindingMap env);

  CheckedHttpRoutes& http_routes() { return http_routes_; }
  const ResourceArgs& args() const { return args_; }
  const common::components::EnvBindingMap& env() const { return env_; }
  std::map<common::components::ComponentName, CheckedComponent>& child_components() {
    return child_components_;
  }

  // What `reference` denotes in this instance: an argument (exactly one attribute, else
  // TypecheckError "Nested argument references currently unsupported"), a function of the
  // definition's modules (any visibility), or an export of a checked child (attributes followed
  // through its exports; a leaf reached with attributes left is the internal "Unexpected component
  // reference"). A system-function reference is TypecheckError "CurrentSystemUdfInComponent
  // reference currently unsupported"; anything not found is TypecheckError "Component {} has an
  // unresolved export: {}".
  ResourceTree resolve(const common::components::Reference& reference) const;
  // Every leaf of `exports` resolved, keys kept; the first failure is thrown.
  ResourceExports resolve_exports(const ExportsTree& exports) const;

  // The instance, its fields moved out of the builder.
  CheckedComponent finish(std::optional<std::string> http_prefix, ResourceExports exports) &&;

 private:
  CheckedHttpRoutes http_routes_;
  const common::components::ComponentDefinitionPath& definition_path_;
  const common::components::ComponentPath& component_path_;
  const EvaluatedComponentDefinition& definition_;
  ResourceArgs args_;
  common::components::EnvBindingMap env_;
  std::map<common::components::ComponentName, CheckedComponent> child_components_;
};

}  // namespace quorva::model::components
