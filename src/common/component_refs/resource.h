#pragma once
// Component resources: what a reference in a component definition resolves to, and their stored
// form.
//
// `Resource`: `Value` (a document value), `Function` (a function named by its component path and
// canonical function path) or `ResolvedSystemUdf` (a system function bound to its component's id
// and path). Copies are deep.
//
// `SerializedResource`: the stored form, an object tagged by "type":
//   {"type": "value", "value": <compact internal-form JSON text of the value, as a string>}
//   {"type": "function", "path": {"component": <path text>, "udfPath": <canonical path text>}}
// A `ResolvedSystemUdf` is stored like a function named by path (its component id is dropped),
// so it reads back as `Function`.
//
// Named resources (the arguments of a component instance record): in a document value, Null (no
// list) or an Array of [name, resource] pairs in list order; in JSON, an object from names to
// resources with the names in ascending byte order.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/component_refs/function_paths.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::common::components {

class SerializedResource;

class Resource {
 public:
  enum class Kind : uint8_t { Value, Function, ResolvedSystemUdf };
  using Variant = std::variant<value::QuorvaValue, CanonicalizedComponentFunctionPath,
                               ResolvedComponentFunctionPath>;

  Resource(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // "value": the text is read as one whole JSON text in the internal form of values; "function":
  // the stored path is converted. Failures of either step are thrown as they are.
  static Resource try_from(const SerializedResource& s);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  const value::QuorvaValue* value() const { return std::get_if<value::QuorvaValue>(&v_); }
  const CanonicalizedComponentFunctionPath* function() const {
    return std::get_if<CanonicalizedComponentFunctionPath>(&v_);
  }
  const ResolvedComponentFunctionPath* resolved_system_udf() const {
    return std::get_if<ResolvedComponentFunctionPath>(&v_);
  }

  // The variant name, then the payload's debug form in parentheses.
  std::string debug_string() const;

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  Variant v_;
};

class SerializedResource {
 public:
  struct Value {
    std::string value;  // compact internal-form JSON text
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Function {
    SerializedComponentFunctionPath path;
    friend bool operator==(const Function&, const Function&) = default;
  };
  using Variant = std::variant<Value, Function>;

  SerializedResource() = default;  // an empty value text; readers need a default
  SerializedResource(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // Cannot fail for a valid value (the internal-form writer does not fail).
  static SerializedResource try_from(const Resource& r);

  const Variant& variant() const { return v_; }

  // Compact JSON, "type" first, then "value" or "path".
  void write_json(json::Writer& w) const;
  std::string serialize() const;
  json::Value to_json() const;
  // Reads a JSON tree with the stored form's rules (`Serde` below). Refusals are the JSON
  // reader's data errors, with `step`'s path recorded, so an enclosing reader (a resource tree,
  // a checked component's arguments) reports where the resource that failed stands.
  static SerializedResource from_json(const json::Value& j, const json::PathStep& step = {});
  // Reads one whole JSON text. Syntax errors and a key repeated in one object fail in the JSON
  // reader ("duplicate field `{}`" and the like, with line and column).
  static SerializedResource from_json_text(std::string_view text);

  friend bool operator==(const SerializedResource&, const SerializedResource&) = default;

 private:
  Variant v_;
};

using NamedResources = std::vector<std::pair<std::string, SerializedResource>>;
using ResourceMap = std::map<std::string, SerializedResource>;

// Writes the field `field` of an object being built: Null without a list, else the Array of
// [name, resource] pairs. A bad field name or an oversized string fails as the value model says.
void serialize_named_resources(value::serde::SerializeMap& object, std::string_view field,
                               const std::optional<NamedResources>& resources);
// The same field value on its own.
value::QuorvaValue named_resources_to_value(const std::optional<NamedResources>& resources);
// Reads the Array of pairs (in order; names are not checked and may repeat). Packed values are
// read in place with `value::from_view<NamedResources>(view)`, which applies the same rules.
NamedResources named_resources_from_value(const value::QuorvaValue& v);

// JSON object from names to resources, names in ascending byte order.
json::Value resource_map_to_json(const ResourceMap& resources);
// Reads such an object from a tree (a later equal name replaces the earlier entry).
ResourceMap resource_map_from_json(const json::Value& j, const json::PathStep& step = {});
// Reads such an object from one whole JSON text: a later equal name replaces the earlier one,
// while a key repeated inside one resource fails. Errors carry the position and the path of the
// member that failed.
ResourceMap resource_map_from_json_text(std::string_view text);

}  // namespace quorva::common::components

namespace quorva::value {

// The stored form through the generic serializer (document values, packed values, JSON trees).
// Reading takes an object (the "type" tag in any position, the variant's field read once, other
// keys skipped) or an array of the tag and the variant's field, with the messages:
//   "invalid type: {}, expected internally tagged enum SerializedResource" (any other kind),
//   "missing field `type`", "duplicate field `type`", "unknown variant `{}`, expected `value` or
//   `function`", the format's refusal of a tag that is not text, "missing field `value`" /
//   "missing field `path`", "duplicate field `value`" / "duplicate field `path`",
//   "invalid length 0, expected struct variant SerializedResource::Value with 1 element" (or
//   ::Function), "invalid length {n}, expected 1 element in sequence" and
//   "invalid type: {}, expected a string" for a value text that is not text.
template <>
struct Serde<common::components::SerializedResource> {
  static void serialize(const common::components::SerializedResource& v, serde::Serializer& s);
  static common::components::SerializedResource deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value
