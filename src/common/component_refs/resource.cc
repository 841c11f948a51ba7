#include "common/component_refs/resource.h"

#include "common/component_refs/read_helpers.h"
#include "value/serde_error.h"
#include "value/value_json.h"
#include "value/value_serde.h"

namespace quorva::common::components {

Resource Resource::try_from(const SerializedResource& s) {
  if (const auto* v = std::get_if<SerializedResource::Value>(&s.variant())) {
    return Resource(value::json_deserialize(v->value));
  }
  const auto& f = std::get<SerializedResource::Function>(s.variant());
  return Resource(CanonicalizedComponentFunctionPath::try_from(f.path));
}

std::string Resource::debug_string() const {
  switch (kind()) {
    case Kind::Value:
      return "Value(" + value()->debug_string() + ")";
    case Kind::Function:
      return "Function(" + function()->debug_string() + ")";
    case Kind::ResolvedSystemUdf:
      return "ResolvedSystemUdf(" + resolved_system_udf()->debug_string() + ")";
  }
  return {};
}

SerializedResource SerializedResource::try_from(const Resource& r) {
  switch (r.kind()) {
    case Resource::Kind::Value:
      return SerializedResource(Value{value::json_serialize(*r.value())});
    case Resource::Kind::Function:
      return SerializedResource(Function{r.function()->to_serialized()});
    case Resource::Kind::ResolvedSystemUdf:
      // Stored like a function named by path: the component id is not kept.
      return SerializedResource(Function{r.resolved_system_udf()->for_logging().to_serialized()});
  }
  return SerializedResource(Value{});
}

void SerializedResource::write_json(json::Writer& w) const {
  w.begin_object();
  if (const auto* v = std::get_if<Value>(&v_)) {
    w.key("type").string("value").key("value").string(v->value);
  } else {
    w.key("type").string("function").key("path");
    std::get<Function>(v_).path.write_json(w);
  }
  w.end_object();
}

std::string SerializedResource::serialize() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

json::Value SerializedResource::to_json() const {
  json::Object o;
  if (const auto* v = std::get_if<Value>(&v_)) {
    o.push_back("type", json::Value("value"));
    o.push_back("value", json::Value(v->value));
  } else {
    o.push_back("type", json::Value("function"));
    o.push_back("path", std::get<Function>(v_).path.to_json());
  }
  return json::Value(std::move(o));
}

SerializedResource SerializedResource::from_json(const json::Value& j, const json::PathStep& step) {
  return json::at_step(step, [&] {
    try {
      value::serde::JsonValueDeserializer d(j);
      return value::Serde<SerializedResource>::deserialize(d);
    } catch (errors::Error& e) {
      if (json::find_json_error(e) != nullptr) throw;
      json::fail_data(e.display());
    }
  });
}

SerializedResource SerializedResource::from_json_text(std::string_view text) {
  return from_json(json::parse(text));
}

void serialize_named_resources(value::serde::SerializeMap& object, std::string_view field,
                               const std::optional<NamedResources>& resources) {
  object.serialize_field(field, value::Item<std::optional<NamedResources>>(resources));
}

value::QuorvaValue named_resources_to_value(const std::optional<NamedResources>& resources) {
  return value::to_value(resources);
}

NamedResources named_resources_from_value(const value::QuorvaValue& v) {
  return value::from_value<NamedResources>(v);
}

json::Value resource_map_to_json(const ResourceMap& resources) {
  json::Object o;
  o.reserve(resources.size());
  for (const auto& [name, resource] : resources) o.push_back(name, resource.to_json());
  return json::Value(std::move(o));
}

ResourceMap resource_map_from_json(const json::Value& j, const json::PathStep& step) {
  if (!j.is_object()) json::fail_data(json::invalid_type(json::describe(j), "a map"));
  ResourceMap out;
  for (const auto& member : j.as_object()) {
    out.insert_or_assign(member.key,
                         SerializedResource::from_json(member.value, step.name(member.key)));
  }
  return out;
}

ResourceMap resource_map_from_json_text(std::string_view text) {
  // The outer object keeps the last of two equal names; objects inside a resource refuse a
  // repeated key while the tree is built.
  json::Reader r(text);
  json::expect_object(r, "a map");
  ResourceMap out;
  json::PathStep root;
  std::string key;
  while (r.next_member(key)) {
    json::PathStep at = root.name(key);
    SerializedResource resource = json::at_step(at, [&] {
      json::Value tree = r.read_value();
      try {
        return SerializedResource::from_json(tree);
      } catch (errors::Error& e) {
        // Give the refusal the reader's position (the end of the member's value).
        const json::JsonError* je = json::find_json_error(e);
        if (je == nullptr || je->line() != 0) throw;
        r.fail_data(je->message());
      }
    });
    out.insert_or_assign(key, std::move(resource));
  }
  r.finish();
  return out;
}

}  // namespace quorva::common::components

namespace quorva::value {

using common::components::SerializedComponentFunctionPath;
using common::components::SerializedResource;
namespace read_detail = common::components::read_detail;

namespace {

constexpr std::string_view kEnumName = "SerializedResource";
constexpr std::string_view kTagKey = "type";
constexpr std::array<std::string_view, 2> kTags{"value", "function"};
constexpr std::array<std::string_view, 2> kFields{"value", "path"};

class TagVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "variant identifier"; }
  void visit_str(std::string_view v) override {
    for (size_t i = 0; i < kTags.size(); ++i) {
      if (v == kTags[i]) {
        index = i;
        return;
      }
    }
    de::fail_custom(json::unknown_variant(v, json::expected_names(kTags)));
  }
  size_t index = 0;
};

size_t read_tag(serde::Deserializer& d) {
  TagVisitor v;
  d.deserialize_identifier(v);
  return v.index;
}

SerializedResource read_field(size_t variant, serde::Deserializer& d) {
  if (variant == 0) {
    read_detail::TextVisitor v("a string");
    d.deserialize_string(v);
    return SerializedResource(SerializedResource::Value{std::move(v.text)});
  }
  return SerializedResource(
      SerializedResource::Function{Serde<SerializedComponentFunctionPath>::deserialize(d)});
}

class ResourceVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override {
    return "internally tagged enum " + std::string(kEnumName);
  }

  void visit_map(serde::MapAccess& map) override {
    std::optional<size_t> variant;
    // Fields met before the tag wait here; only they are buffered.
    std::vector<std::pair<std::string, serde::Content>> rest;
    while (serde::Deserializer* k = map.next_key()) {
      read_detail::TextVisitor key("a field name");
      k->deserialize_identifier(key);
      if (key.text == kTagKey) {
        if (variant) de::fail_custom(json::duplicate_field(kTagKey));
        variant = read_tag(map.next_value());
      } else {
        rest.emplace_back(std::move(key.text), map.next_value().deserialize_content());
      }
    }
    if (!variant) de::fail_custom(json::missing_field(kTagKey));
    std::string_view field = kFields[*variant];
    for (const auto& [name, content] : rest) {
      if (name != field) continue;
      if (out) de::fail_custom(json::duplicate_field(field));
      serde::ContentDeserializer d(content);
      out.emplace(read_field(*variant, d));
    }
    if (!out) de::fail_custom(json::missing_field(field));
  }

  void visit_seq(serde::SeqAccess& seq) override {
    serde::Deserializer* first = seq.next_element();
    if (first == nullptr) de::fail_custom(json::missing_field(kTagKey));
    size_t variant = read_tag(*first);
    serde::Deserializer* d = seq.next_element();
    if (d == nullptr) {
      de::fail_custom(json::invalid_length(0, "struct variant " + std::string(kEnumName) +
                                                  (variant == 0 ? "::Value" : "::Function") +
                                                  " with 1 element"));
    }
    out.emplace(read_field(variant, *d));
    if (size_t more = read_detail::skip_rest(seq); more > 0) {
      de::fail_custom(json::invalid_length(1 + more, "1 element in sequence"));
    }
  }

  std::optional<SerializedResource> out;
};

}  // namespace

void Serde<SerializedResource>::serialize(const SerializedResource& v, serde::Serializer& s) {
  auto m = s.serialize_struct(kEnumName, 2);
  if (const auto* value = std::get_if<SerializedResource::Value>(&v.variant())) {
    m->serialize_field(kTagKey, serde::Str("value"));
    m->serialize_field("value", serde::Str(value->value));
  } else {
    m->serialize_field(kTagKey, serde::Str("function"));
    m->serialize_field("path", Item<SerializedComponentFunctionPath>(
                                   std::get<SerializedResource::Function>(v.variant()).path));
  }
  m->end();
}

SerializedResource Serde<SerializedResource>::deserialize(serde::Deserializer& d) {
  ResourceVisitor v;
  d.deserialize_any(v);
  return std::move(*v.out);
}

}  // namespace quorva::value
