#include "common/functions/udf_type.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/components/text_forms.h"

namespace quorva::common::functions {

std::string_view to_string(UdfType t) {
  switch (t) {
    case UdfType::Query:
      return "Query";
    case UdfType::Mutation:
      return "Mutation";
    case UdfType::Action:
      return "Action";
    case UdfType::HttpAction:
      return "HttpAction";
  }
  return "";
}

std::string_view snake_case_name(UdfType t) {
  switch (t) {
    case UdfType::Query:
      return "query";
    case UdfType::Mutation:
      return "mutation";
    case UdfType::Action:
      return "action";
    case UdfType::HttpAction:
      return "http_action";
  }
  return "query";
}

UdfType udf_type_from_str(std::string_view text) {
  if (text == "Query" || text == "query") return UdfType::Query;
  if (text == "Mutation" || text == "mutation") return UdfType::Mutation;
  if (text == "Action" || text == "action") return UdfType::Action;
  if (text == "HttpAction" || text == "httpAction" || text == "http_action" ||
      text == "HttpEndpoint" || text == "httpEndpoint") {
    return UdfType::HttpAction;
  }
  throw errors::Error(
      fmt::format("Expected UdfType, got {}", common::components::quote_text(text)));
}

std::string_view json_name(UdfType t) {
  switch (t) {
    case UdfType::Query:
      return "query";
    case UdfType::Mutation:
      return "mutation";
    case UdfType::Action:
      return "action";
    case UdfType::HttpAction:
      return "httpAction";
  }
  return "";
}

json::Value to_json(UdfType t) { return json::Value(json_name(t)); }

UdfTypeJson to_udf_type_json(UdfType t) { return static_cast<UdfTypeJson>(t); }

json::Value to_json(UdfTypeJson t) { return json::Value(to_string(static_cast<UdfType>(t))); }

namespace {
constexpr std::string_view kEnvironments[] = {"isolate", "node", "invalid"};
}

std::string_view to_string(ModuleEnvironment e) { return kEnvironments[static_cast<size_t>(e)]; }

std::string_view debug_name(ModuleEnvironment e) {
  switch (e) {
    case ModuleEnvironment::Isolate:
      return "Isolate";
    case ModuleEnvironment::Node:
      return "Node";
    case ModuleEnvironment::Invalid:
      return "Invalid";
  }
  return "";
}

ModuleEnvironment module_environment_from_str(std::string_view text) {
  for (size_t i = 0; i < std::size(kEnvironments); ++i) {
    if (text == kEnvironments[i]) return static_cast<ModuleEnvironment>(i);
  }
  throw errors::Error(fmt::format("Invalid environment {}", text));
}

json::Value to_json(ModuleEnvironment e) { return json::Value(to_string(e)); }

namespace {

ModuleEnvironment environment_named(std::string_view name) {
  for (size_t i = 0; i < std::size(kEnvironments); ++i) {
    if (name == kEnvironments[i]) return static_cast<ModuleEnvironment>(i);
  }
  json::fail_data(json::unknown_variant(name, json::expected_names(kEnvironments)));
}

}  // namespace

ModuleEnvironment module_environment_from_json(const json::Value& j) {
  if (j.is_string()) return environment_named(j.as_string());
  if (j.is_object() && j.as_object().size() == 1) {
    const json::Member& m = j.as_object()[0];
    ModuleEnvironment e = environment_named(m.key);
    if (!m.value.is_null()) json::fail_data(json::invalid_type(json::describe(m.value), "unit"));
    return e;
  }
  // Neither a name nor a one-member object: what the streaming reader says of such a value.
  throw errors::Error(json::JsonError(json::ErrorCategory::kSyntax, "expected value"));
}

json::Value to_json(const std::optional<ModuleEnvironments>& list) {
  if (!list) return json::Value(nullptr);
  json::Array out;
  out.reserve(list->size());
  for (const auto& [path, env] : *list) {
    out.push_back(json::Value(json::Array{json::Value(path), to_json(env)}));
  }
  return json::Value(std::move(out));
}

std::optional<ModuleEnvironments> module_environments_from_json(const json::Value& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) json::fail_data(json::invalid_type(json::describe(j), "a sequence"));
  ModuleEnvironments out;
  for (const json::Value& pair : j.as_array()) {
    if (!pair.is_array()) {
      json::fail_data(json::invalid_type(json::describe(pair), "a tuple of size 2"));
    }
    const json::Array& items = pair.as_array();
    if (items.size() < 2) json::fail_data(json::invalid_length(items.size(), "a tuple of size 2"));
    if (items.size() > 2) {
      throw errors::Error(json::JsonError(json::ErrorCategory::kSyntax, "trailing characters"));
    }
    if (!items[0].is_string()) {
      json::fail_data(json::invalid_type(json::describe(items[0]), "a string"));
    }
    out.emplace_back(items[0].as_string(), module_environment_from_json(items[1]));
  }
  return out;
}

std::string_view debug_name(AllowedVisibility v) {
  return v == AllowedVisibility::PublicOnly ? "PublicOnly" : "All";
}

}  // namespace quorva::common::functions
