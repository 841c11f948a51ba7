#include "node_executor/reply_fields.h"

#include <cmath>
#include <limits>

#include "base/json/record.h"

namespace quorva::node_executor::reply {

namespace {

void require_object(const json::Value& value, std::string_view expected) {
  if (!value.is_object()) json::fail_data(json::invalid_type(json::describe(value), expected));
}

}  // namespace

Fields::Fields(const json::Value& value, std::string_view expected,
               std::initializer_list<std::string_view> names)
    : names_(names), values_(names.size(), nullptr) {
  require_object(value, expected);
  for (const json::Member& member : value.as_object()) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != member.key) continue;
      if (values_[i] != nullptr) json::fail_data(json::duplicate_field(member.key));
      values_[i] = &member.value;
      break;
    }
  }
}

const json::Value* Fields::get(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return values_[i];
  }
  return nullptr;
}

const json::Value& Fields::require(std::string_view name) const {
  const json::Value* v = get(name);
  if (v == nullptr) json::fail_data(json::missing_field(name));
  return *v;
}

const json::Value* Fields::get_non_null(std::string_view name) const {
  const json::Value* v = get(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

size_t tag(const json::Value& value, std::string_view expected,
           std::initializer_list<std::string_view> variants) {
  require_object(value, expected);
  const json::Value* found = nullptr;
  for (const json::Member& member : value.as_object()) {
    if (member.key != "type") continue;
    if (found != nullptr) json::fail_data(json::duplicate_field("type"));
    found = &member.value;
  }
  if (found == nullptr) json::fail_data(json::missing_field("type"));
  const std::string name = as_string(*found, "variant identifier");
  size_t i = 0;
  for (std::string_view variant : variants) {
    if (variant == name) return i;
    ++i;
  }
  json::fail_data(json::unknown_variant(name, json::expected_names(variants)));
}

std::string as_string(const json::Value& v, std::string_view expected) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), expected));
  return v.as_string();
}

bool as_bool(const json::Value& v, std::string_view expected) {
  if (!v.is_bool()) json::fail_data(json::invalid_type(json::describe(v), expected));
  return v.as_bool();
}

uint64_t as_unsigned(const json::Value& v, uint64_t max, std::string_view expected) {
  if (!v.is_number() || !v.as_number().is_integer()) {
    json::fail_data(json::invalid_type(json::describe(v), expected));
  }
  const std::optional<uint64_t> n = v.as_number().as_u64();
  if (!n || *n > max) json::fail_data(json::invalid_value(json::describe(v), expected));
  return *n;
}

double as_f64(const json::Value& v) {
  if (!v.is_number()) json::fail_data(json::invalid_type(json::describe(v), "f64"));
  return v.as_number().as_double();
}

uint64_t millis_to_micros(double millis) {
  const double micros = millis * 1000.0;
  if (!(micros > 0)) return 0;  // negative, zero or NaN
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (micros >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(micros);
}

}  // namespace quorva::node_executor::reply
