#include "common/component_refs/function_paths.h"

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log/log.h"
#include "common/component_refs/component_id_text.h"
#include "common/component_refs/read_helpers.h"
#include "value/serde_error.h"

namespace quorva::common::components {

CanonicalizedComponentFunctionPath CanonicalizedComponentFunctionPath::try_from(
    const SerializedComponentFunctionPath& s) {
  ComponentPath component = ComponentPath::from_str(s.component);
  return CanonicalizedComponentFunctionPath{std::move(component),
                                            sync_types::CanonicalizedUdfPath::from_str(s.udf_path)};
}

SerializedComponentFunctionPath CanonicalizedComponentFunctionPath::to_serialized() const {
  return SerializedComponentFunctionPath{component.to_string(), udf_path.to_string()};
}

std::string CanonicalizedComponentFunctionPath::debug_str() const {
  if (!component.is_root()) {
    log::warn("common::components::function_paths",
              "ComponentFunctionPath::debug_str called on non-root path");
  }
  return udf_path.to_string();
}

std::string CanonicalizedComponentFunctionPath::debug_string() const {
  return "CanonicalizedComponentFunctionPath { component: " + component.debug_string() +
         ", udf_path: " + udf_path.to_string() + " }";
}

uint64_t CanonicalizedComponentFunctionPath::heap_size() const {
  return component.names().capacity() * sizeof(ComponentName) + component.names_heap_bytes() +
         udf_path.heap_size();
}

std::string ResolvedComponentFunctionPath::debug_string() const {
  return "ResolvedComponentFunctionPath { component: " + components::debug_string(component) +
         ", udf_path: " + udf_path.to_string() +
         ", component_path: " + component_path.debug_string() + " }";
}

ExportPath ExportPath::from_str(std::string_view text) {
  return ExportPath{sync_types::CanonicalizedUdfPath::from_str(text)};
}

std::vector<sync_types::PathComponent> ExportPath::components() const {
  // A parsed module path holds only ordinary components (no root, "." or ".."), each checked
  // again here as a path component.
  std::vector<sync_types::PathComponent> out = path.module().strip().components();
  out.emplace_back(path.function_name());
  return out;
}

std::string ExportPath::debug_string() const {
  return "ExportPath { path: " + path.to_string() + " }";
}

CanonicalizedComponentFunctionPath PublicFunctionPath::for_logging() const {
  if (const auto* c = component()) return *c;
  if (const auto* r = resolved_component()) return r->for_logging();
  return CanonicalizedComponentFunctionPath{ComponentPath::root(), udf_path()};
}

const sync_types::CanonicalizedUdfPath& PublicFunctionPath::udf_path() const {
  return std::visit(
      [](const auto& p) -> const sync_types::CanonicalizedUdfPath& {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ExportPath>) {
          return p.path;
        } else {
          return p.udf_path;
        }
      },
      v_);
}

std::string PublicFunctionPath::debug_string() const {
  switch (kind()) {
    case Kind::RootExport:
      return "RootExport(" + root_export()->debug_string() + ")";
    case Kind::Component:
      return "Component(" + component()->debug_string() + ")";
    case Kind::ResolvedComponent:
      return "ResolvedComponent(" + resolved_component()->debug_string() + ")";
  }
  return {};
}

uint64_t PublicFunctionPath::heap_size() const {
  if (const auto* c = component()) return c->heap_size();
  return udf_path().heap_size();
}

void SerializedComponentFunctionPath::write_json(json::Writer& w) const {
  w.begin_object().key("component").string(component).key("udfPath").string(udf_path).end_object();
}

json::Value SerializedComponentFunctionPath::to_json() const {
  json::Object o;
  o.push_back("component", json::Value(component));
  o.push_back("udfPath", json::Value(udf_path));
  return json::Value(std::move(o));
}

SerializedComponentFunctionPath SerializedComponentFunctionPath::from_json(const json::Value& j) {
  value::serde::JsonValueDeserializer d(j);
  return value::Serde<SerializedComponentFunctionPath>::deserialize(d);
}

}  // namespace quorva::common::components

namespace quorva::value {

using common::components::SerializedComponentFunctionPath;
namespace read_detail = common::components::read_detail;

namespace {

constexpr std::string_view kStructName = "SerializedComponentFunctionPath";

class PathVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "struct " + std::string(kStructName); }

  void visit_map(serde::MapAccess& map) override {
    bool seen[2] = {false, false};
    while (serde::Deserializer* k = map.next_key()) {
      read_detail::TextVisitor key("a field name");
      k->deserialize_identifier(key);
      int field = key.text == "component" ? 0 : key.text == "udfPath" ? 1 : -1;
      if (field < 0) {
        serde::skip(map.next_value());
        continue;
      }
      if (seen[field]) de::fail_custom(json::duplicate_field(key.text));
      seen[field] = true;
      (field == 0 ? out.component : out.udf_path) = read_string(map.next_value());
    }
    if (!seen[0]) de::fail_custom(json::missing_field("component"));
    if (!seen[1]) de::fail_custom(json::missing_field("udfPath"));
  }

  void visit_seq(serde::SeqAccess& seq) override {
    std::string expected = "struct " + std::string(kStructName) + " with 2 elements";
    serde::Deserializer* d = seq.next_element();
    if (d == nullptr) de::fail_custom(json::invalid_length(0, expected));
    out.component = read_string(*d);
    d = seq.next_element();
    if (d == nullptr) de::fail_custom(json::invalid_length(1, expected));
    out.udf_path = read_string(*d);
    if (size_t rest = read_detail::skip_rest(seq); rest > 0) {
      de::fail_custom(json::invalid_length(2 + rest, "2 elements in sequence"));
    }
  }

  SerializedComponentFunctionPath out;

 private:
  static std::string read_string(serde::Deserializer& d) {
    read_detail::TextVisitor v("a string");
    d.deserialize_string(v);
    return std::move(v.text);
  }
};

}  // namespace

void Serde<SerializedComponentFunctionPath>::serialize(const SerializedComponentFunctionPath& v,
                                                       serde::Serializer& s) {
  auto m = s.serialize_struct(kStructName, 2);
  m->serialize_field("component", serde::Str(v.component));
  m->serialize_field("udfPath", serde::Str(v.udf_path));
  m->end();
}

SerializedComponentFunctionPath Serde<SerializedComponentFunctionPath>::deserialize(
    serde::Deserializer& d) {
  PathVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::value
