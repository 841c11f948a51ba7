#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment::json_fields {

json::Value parse(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = 128;
  return json::parse(text, options);
}

const json::Object& object(const json::Value& v, std::string_view expected) {
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), expected));
  return v.as_object();
}

const json::Value& required(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) json::fail_data(json::missing_field(key));
  return *v;
}

const json::Value* optional(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

uint64_t u64(const json::Value& v) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    if (auto u = n.as_u64(); u && n.kind() == json::NumberKind::kUnsigned) return *u;
    if (n.kind() == json::NumberKind::kSigned) {
      json::fail_data(json::invalid_value(json::describe_number(n), "u64"));
    }
  }
  json::fail_data(json::invalid_type(json::describe(v), "u64"));
}

bool boolean(const json::Value& v) {
  if (!v.is_bool()) json::fail_data(json::invalid_type(json::describe(v), "a boolean"));
  return v.as_bool();
}

double f64(const json::Value& v) {
  if (!v.is_number()) json::fail_data(json::invalid_type(json::describe(v), "f64"));
  return v.as_number().as_double();
}

const std::string& string(const json::Value& v, std::string_view expected) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), expected));
  return v.as_string();
}

size_t variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  size_t i = 0;
  for (auto v : variants) {
    if (v == name) return i;
    ++i;
  }
  json::fail_data(json::unknown_variant(name, json::expected_names(variants)));
}

}  // namespace quorva::segment::json_fields
