#include "model/components/type_checking/json/checked_component_json.h"

#include "common/bootstrap_model/components/definition/json_form.h"
#include "model/components/types/json_records.h"
#include "value/json_text_serde.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using common::functions::SerializedHttpActionRoute;

constexpr std::string_view kComponentRecord = "struct SerializedCheckedComponent";
constexpr std::string_view kComponentFields[] = {
    "definitionPath",  "componentPath", "httpPrefix", "args", "env",
    "childComponents", "httpRoutes",    "exports"};
constexpr std::string_view kRoutesRecord = "struct SerializedCheckedHttpRoutes";
constexpr std::string_view kRoutesFields[] = {"httpModuleRoutes", "mounts"};
constexpr std::string_view kTreeEnum = "internally tagged enum SerializedResourceTree";

// A name map: an object of names to values; a name given twice keeps the later value.

void write_json(json::Writer& w, const cc::SerializedResource& resource) { resource.write_json(w); }
// Environment bindings are written by their own module's `write_json`, found by lookup.

template <typename T>
void write_name_map(json::Writer& w, const std::map<std::string, T>& map) {
  w.begin_object();
  for (const auto& [name, value] : map) {
    w.key(name);
    write_json(w, value);
  }
  w.end_object();
}

cc::SerializedResource read_resource(json::Reader& r, const json::PathStep& step) {
  return value::read_json<cc::SerializedResource>(r, step);
}

std::optional<std::string> read_optional_string(json::Reader& r, const json::PathStep& step) {
  return at(step, [&]() -> std::optional<std::string> {
    if (json::read_null_if_present(r)) return std::nullopt;
    return json::read_string(r);
  });
}

SerializedResourceTree read_tree_variant(json::Reader& r, const json::PathStep& step, bool branch) {
  if (branch) {
    SerializedResourceTree::Branch out;
    out.children = read_map<SerializedResourceTree>(r, step, read_resource_tree_json);
    return out;
  }
  return SerializedResourceTree::Leaf{read_resource(r, step)};
}

bool tree_tag(json::Reader& r, const json::PathStep& step) {
  return at(step, [&] {
    std::string tag = json::read_string(r);
    if (tag == "branch") return true;
    if (tag == "leaf") return false;
    r.fail_data(json::unknown_variant(tag, json::expected_names({"branch", "leaf"})));
  });
}

}  // namespace

// ---- typed to stored and back

SerializedCheckedHttpRoutes SerializedCheckedHttpRoutes::try_from(const CheckedHttpRoutes& routes) {
  SerializedCheckedHttpRoutes out;
  if (routes.http_module_routes) {
    std::vector<SerializedHttpActionRoute> list;
    list.reserve(routes.http_module_routes->size());
    for (const common::functions::HttpActionRoute& route : *routes.http_module_routes) {
      list.push_back(route.to_serialized());
    }
    out.http_module_routes = std::move(list);
  }
  for (const HttpMountPath& mount : routes.mounts) out.mounts.push_back(mount.as_str());
  return out;
}

CheckedHttpRoutes SerializedCheckedHttpRoutes::into_checked() const {
  CheckedHttpRoutes out;
  if (http_module_routes) {
    std::vector<common::functions::HttpActionRoute> list;
    list.reserve(http_module_routes->size());
    for (const SerializedHttpActionRoute& route : *http_module_routes) {
      list.push_back(common::functions::HttpActionRoute::try_from(route));
    }
    out.http_module_routes = std::move(list);
  }
  for (const std::string& mount : mounts) out.mounts.insert(HttpMountPath::from_str(mount));
  return out;
}

SerializedResourceTree SerializedResourceTree::try_from(const ResourceTree& tree) {
  if (const cc::Resource* leaf = tree.leaf()) return Leaf{cc::SerializedResource::try_from(*leaf)};
  Branch out;
  for (const auto& [name, child] : *tree.branch()) {
    out.children.emplace(name.as_str(), try_from(child));
  }
  return out;
}

ResourceTree SerializedResourceTree::into_tree() const {
  if (const Leaf* l = leaf()) return ResourceTree(cc::Resource::try_from(l->resource));
  ResourceTree::Branch out;
  for (const auto& [name, child] : branch()->children) {
    sync_types::PathComponent key = sync_types::PathComponent::from_str(name);
    out.insert_or_assign(std::move(key), child.into_tree());
  }
  return ResourceTree(std::move(out));
}

SerializedCheckedComponent SerializedCheckedComponent::try_from(const CheckedComponent& c) {
  SerializedCheckedComponent out;
  out.definition_path = c.definition_path.to_string();
  out.component_path = c.component_path.to_string();
  out.http_prefix = c.http_prefix;
  for (const auto& [name, resource] : c.args) {
    out.args.emplace(name.as_str(), cc::SerializedResource::try_from(resource));
  }
  for (const auto& [name, binding] : c.env) out.env.emplace(name.as_str(), binding.to_serialized());
  for (const auto& [name, child] : c.child_components) {
    out.child_components.emplace(name.as_str(), try_from(child));
  }
  out.http_routes = SerializedCheckedHttpRoutes::try_from(c.http_routes);
  for (const auto& [name, tree] : c.exports) {
    out.exports.emplace(name.as_str(), SerializedResourceTree::try_from(tree));
  }
  return out;
}

CheckedComponent SerializedCheckedComponent::into_checked() const {
  CheckedComponent out;
  out.definition_path = cc::ComponentDefinitionPath::from_str(definition_path);
  out.component_path = cc::ComponentPath::from_str(component_path);
  out.http_prefix = http_prefix;
  for (const auto& [name, resource] : args) {
    sync_types::Identifier key = sync_types::Identifier::from_str(name);
    out.args.insert_or_assign(std::move(key), cc::Resource::try_from(resource));
  }
  for (const auto& [name, binding] : env) {
    sync_types::Identifier key = sync_types::Identifier::from_str(name);
    out.env.insert_or_assign(std::move(key), cc::EnvBinding::try_from(binding));
  }
  for (const auto& [name, child] : child_components) {
    cc::ComponentName key = cc::ComponentName::from_str(name);
    out.child_components.insert_or_assign(std::move(key), child.into_checked());
  }
  out.http_routes = http_routes.into_checked();
  for (const auto& [name, tree] : exports) {
    sync_types::PathComponent key = sync_types::PathComponent::from_str(name);
    out.exports.insert_or_assign(std::move(key), tree.into_tree());
  }
  return out;
}

// ---- writing

void write_json(json::Writer& w, const SerializedCheckedHttpRoutes& routes) {
  w.begin_object();
  w.key("httpModuleRoutes");
  if (routes.http_module_routes) {
    w.begin_array();
    for (const SerializedHttpActionRoute& route : *routes.http_module_routes) {
      w.begin_object().key("method").string(route.method).key("path").string(route.path);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.key("mounts").begin_array();
  for (const std::string& mount : routes.mounts) w.string(mount);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const SerializedResourceTree& tree) {
  w.begin_object();
  if (const auto* leaf = tree.leaf()) {
    w.key("type").string("leaf").key("resource");
    leaf->resource.write_json(w);
  } else {
    w.key("type").string("branch").key("children");
    write_name_map(w, tree.branch()->children);
  }
  w.end_object();
}

void write_json(json::Writer& w, const SerializedCheckedComponent& c) {
  w.begin_object();
  w.key("definitionPath").string(c.definition_path);
  w.key("componentPath").string(c.component_path);
  w.key("httpPrefix");
  if (c.http_prefix) {
    w.string(*c.http_prefix);
  } else {
    w.null();
  }
  w.key("args");
  write_name_map(w, c.args);
  w.key("env");
  write_name_map(w, c.env);
  w.key("childComponents");
  write_name_map(w, c.child_components);
  w.key("httpRoutes");
  write_json(w, c.http_routes);
  w.key("exports");
  write_name_map(w, c.exports);
  w.end_object();
}

std::string to_json_text(const SerializedCheckedComponent& c) {
  std::string out;
  json::Writer w(out);
  write_json(w, c);
  return out;
}

// ---- reading

SerializedCheckedHttpRoutes read_checked_http_routes_json(json::Reader& r,
                                                          const json::PathStep& step) {
  SerializedCheckedHttpRoutes out;
  auto read_field = [&](size_t field, const json::PathStep& s) {
    if (field == 0) {
      if (at(s, [&] { return json::read_null_if_present(r); })) {
        out.http_module_routes.reset();
        return;
      }
      std::vector<SerializedHttpActionRoute> routes;
      at(s, [&] { json::expect_array(r, "a sequence"); });
      while (at(s, [&] { return r.next_element(); })) {
        const json::PathStep element = s.index(routes.size());
        routes.push_back(value::read_json<SerializedHttpActionRoute>(r, element));
      }
      out.http_module_routes = std::move(routes);
      return;
    }
    out.mounts.clear();
    at(s, [&] { json::expect_array(r, "a sequence"); });
    while (at(s, [&] { return r.next_element(); })) {
      const json::PathStep element = s.index(out.mounts.size());
      out.mounts.push_back(at(element, [&] { return json::read_string(r); }));
    }
  };
  read_record(r, step, kRoutesRecord, kRoutesFields, {1}, read_field);
  return out;
}

SerializedResourceTree read_resource_tree_json(json::Reader& r, const json::PathStep& step) {
  const json::Kind kind = at(step, [&] { return r.peek(); });
  if (kind == json::Kind::kArray) {
    at(step, [&] { r.begin_array(); });
    if (!at(step, [&] { return r.next_element(); })) {
      at(step, [&] { r.fail_data(json::missing_field("type")); });
    }
    const json::PathStep tag_step = step.index(0);
    const bool branch = tree_tag(r, tag_step);
    if (!at(step, [&] { return r.next_element(); })) {
      at(step, [&] { r.fail_data(json::missing_field(branch ? "children" : "resource")); });
    }
    const json::PathStep value_step = step.index(1);
    SerializedResourceTree out = read_tree_variant(r, value_step, branch);
    if (at(step, [&] { return r.next_element(); })) {
      at(step, [&] { r.fail_data(json::invalid_length(3, "2 elements in sequence")); });
    }
    return out;
  }
  at(step, [&] { json::expect_object(r, kTreeEnum); });
  // The tag may come after the variant's field: a field met before the tag is kept as text and
  // read once the tag is known, under the depth the reader has left at its place.
  std::optional<bool> branch;
  std::optional<SerializedResourceTree> value;
  std::optional<std::string_view> held_children;
  std::optional<std::string_view> held_resource;
  size_t held_depth = 0;
  std::string key;
  while (at(step, [&] { return r.next_member(key); })) {
    const json::PathStep member = step.name(key);
    if (key == "type") {
      if (branch) at(step, [&] { r.fail_data(json::duplicate_field("type")); });
      branch = tree_tag(r, member);
      continue;
    }
    const bool is_children = key == "children";
    if (!is_children && key != "resource") {
      at(member, [&] { r.skip_value(); });
      continue;
    }
    if (branch) {
      if (*branch != is_children) {
        at(member, [&] { r.skip_value(); });
        continue;
      }
      if (value || held_children || held_resource) {
        at(step, [&] { r.fail_data(json::duplicate_field(key)); });
      }
      value = read_tree_variant(r, member, *branch);
      continue;
    }
    std::optional<std::string_view>& held = is_children ? held_children : held_resource;
    if (held) at(step, [&] { r.fail_data(json::duplicate_field(key)); });
    held_depth = r.depth();
    held = at(member, [&] { return r.skip_value(); });
  }
  if (!branch) at(step, [&] { r.fail_data(json::missing_field("type")); });
  if (value) return std::move(*value);
  const std::optional<std::string_view>& held = *branch ? held_children : held_resource;
  const std::string_view field = *branch ? "children" : "resource";
  if (!held) at(step, [&] { r.fail_data(json::missing_field(field)); });
  json::ReadOptions options = r.options();
  options.max_depth = options.max_depth > held_depth ? options.max_depth - held_depth : 0;
  json::Reader inner(*held, options);
  const json::PathStep member = step.name(field);
  return read_tree_variant(inner, member, *branch);
}

SerializedCheckedComponent read_checked_component_json(json::Reader& r,
                                                       const json::PathStep& step) {
  SerializedCheckedComponent out;
  auto read_field = [&](size_t field, const json::PathStep& s) {
    switch (field) {
      case 0:
        out.definition_path = at(s, [&] { return json::read_string(r); });
        break;
      case 1:
        out.component_path = at(s, [&] { return json::read_string(r); });
        break;
      case 2:
        out.http_prefix = read_optional_string(r, s);
        break;
      case 3:
        out.args = read_map<cc::SerializedResource>(r, s, read_resource);
        break;
      case 4:
        out.env = read_map<cc::SerializedEnvBinding>(
            r, s, [](json::Reader& rr, const json::PathStep& ss) {
              return value::read_json<cc::SerializedEnvBinding>(rr, ss);
            });
        break;
      case 5:
        out.child_components =
            read_map<SerializedCheckedComponent>(r, s, read_checked_component_json);
        break;
      case 6:
        out.http_routes = read_checked_http_routes_json(r, s);
        break;
      default:
        out.exports = read_map<SerializedResourceTree>(r, s, read_resource_tree_json);
        break;
    }
  };
  read_record(r, step, kComponentRecord, kComponentFields, {0, 1, 3, 5, 6, 7}, read_field);
  return out;
}

SerializedCheckedComponent checked_component_from_json_text(std::string_view text) {
  json::Reader r(text);
  const json::PathStep root;
  SerializedCheckedComponent out = read_checked_component_json(r, root);
  r.finish();
  return out;
}

}  // namespace quorva::model::components
