#pragma once
// The JSON form of the checked component tree, as the start of a staged push hands it to the
// command-line tool (under "app") and the finish step reads it back.
//
// SerializedCheckedComponent, keys in written order:
//   "definitionPath" string; "componentPath" string ("" for the root); "httpPrefix" string|null;
//   "args" {name: resource}; "env" {name: binding} (missing: empty; null refused);
//   "childComponents" {name: SerializedCheckedComponent}; "httpRoutes" SerializedCheckedHttpRoutes;
//   "exports" {name: SerializedResourceTree}
// SerializedCheckedHttpRoutes: "httpModuleRoutes" [route]|null; "mounts" [string] (ascending)
// SerializedResourceTree, tagged by "type" (written first): "branch" with "children" {name: node},
//   "leaf" with "resource" (a stored resource)
// Name maps are written in ascending byte order of their names; read back, a name given twice
// keeps its later value. Records refuse a key given twice ("duplicate field `{}`") and a missing
// required key ("missing field `{}`"), skip unknown keys, and take an array of their values in
// key order too (a tree node as an array that starts with its tag).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/serialized_records.h"
#include "common/component_refs/resource.h"
#include "common/functions/http_action_route.h"
#include "model/components/type_checking/checked_component.h"

namespace quorva::model::components {

struct SerializedCheckedHttpRoutes {
  std::optional<std::vector<common::functions::SerializedHttpActionRoute>> http_module_routes;
  std::vector<std::string> mounts;

  static SerializedCheckedHttpRoutes try_from(const CheckedHttpRoutes& routes);
  // Routes first (a method that is not routable fails), then the mount paths (sorted, a repeat
  // kept once).
  CheckedHttpRoutes into_checked() const;

  friend bool operator==(const SerializedCheckedHttpRoutes&,
                         const SerializedCheckedHttpRoutes&) = default;
};

class SerializedResourceTree {
 public:
  struct Branch {
    std::map<std::string, SerializedResourceTree> children;
    // Defined below, once SerializedResourceTree is complete: destroying, copying and comparing
    // the children needs it, and clang asks for those as soon as the variant names Branch.
    Branch();
    Branch(const Branch&);
    Branch(Branch&&) noexcept;
    Branch& operator=(const Branch&);
    Branch& operator=(Branch&&) noexcept;
    ~Branch();
    friend bool operator==(const Branch&, const Branch&);
  };
  struct Leaf {
    common::components::SerializedResource resource;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };

  SerializedResourceTree(Branch b) : v_(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  SerializedResourceTree(Leaf l) : v_(std::move(l)) {}    // NOLINT(google-explicit-constructor)

  const Branch* branch() const { return std::get_if<Branch>(&v_); }
  const Leaf* leaf() const { return std::get_if<Leaf>(&v_); }

  // A value resource whose value has no JSON text fails.
  static SerializedResourceTree try_from(const ResourceTree& tree);
  // Names by the path component rule, resources converted; the first failure is thrown.
  ResourceTree into_tree() const;

  friend bool operator==(const SerializedResourceTree&, const SerializedResourceTree&) = default;

 private:
  std::variant<Branch, Leaf> v_;
};

inline SerializedResourceTree::Branch::Branch() = default;
inline SerializedResourceTree::Branch::Branch(const Branch&) = default;
inline SerializedResourceTree::Branch::Branch(Branch&&) noexcept = default;
inline SerializedResourceTree::Branch& SerializedResourceTree::Branch::operator=(const Branch&) =
    default;
inline SerializedResourceTree::Branch& SerializedResourceTree::Branch::operator=(
    Branch&&) noexcept = default;
inline SerializedResourceTree::Branch::~Branch() = default;
inline bool operator==(const SerializedResourceTree::Branch& a,
                       const SerializedResourceTree::Branch& b) {
  return a.children == b.children;
}

struct SerializedCheckedComponent {
  std::string definition_path;
  std::string component_path;
  std::optional<std::string> http_prefix;
  std::map<std::string, common::components::SerializedResource> args;
  std::map<std::string, common::components::SerializedEnvBinding> env;
  std::map<std::string, SerializedCheckedComponent> child_components;
  SerializedCheckedHttpRoutes http_routes;
  std::map<std::string, SerializedResourceTree> exports;

  // Field by field in this order, children depth first; the first failure is thrown unchanged.
  static SerializedCheckedComponent try_from(const CheckedComponent& component);
  // The same order, each name checked by its rule before its value; fields are not compared
  // with each other (a child's path with its place, the mounts with the children).
  CheckedComponent into_checked() const;

  friend bool operator==(const SerializedCheckedComponent&,
                         const SerializedCheckedComponent&) = default;
};

void write_json(json::Writer& w, const SerializedCheckedComponent& c);
void write_json(json::Writer& w, const SerializedCheckedHttpRoutes& r);
void write_json(json::Writer& w, const SerializedResourceTree& t);
std::string to_json_text(const SerializedCheckedComponent& c);

// Read the value at the reader's position; failures are JSON data errors carrying their path
// below `step`. The reader's depth limit counts every level.
SerializedCheckedComponent read_checked_component_json(json::Reader& r, const json::PathStep& step);
SerializedCheckedHttpRoutes read_checked_http_routes_json(json::Reader& r,
                                                          const json::PathStep& step);
SerializedResourceTree read_resource_tree_json(json::Reader& r, const json::PathStep& step);
// One whole text.
SerializedCheckedComponent checked_component_from_json_text(std::string_view text);

}  // namespace quorva::model::components
