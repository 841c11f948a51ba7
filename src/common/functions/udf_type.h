#pragma once
// What kind a function is, where its module runs and which functions a call may reach.
//
// - `UdfType`: Query, Mutation, Action, HttpAction. Text form (stored records of analysed
//   functions): "Query", "Mutation", "Action", "HttpAction"; JSON value (function-type key of log
//   events): "query", "mutation", "action", "httpAction".
// - `UdfTypeJson`: the same four kinds, written in function execution events as "Query",
//   "Mutation", "Action", "HttpAction".
// - `ModuleEnvironment`: Isolate, Node, Invalid; text and JSON "isolate", "node", "invalid".
// - `AllowedVisibility`: PublicOnly, All (part of the key of cached query results).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace quorva::common::functions {

enum class UdfType : uint8_t { Query, Mutation, Action, HttpAction };

std::string_view to_string(UdfType t);
// Accepts "Query"/"query", "Mutation"/"mutation", "Action"/"action" and "HttpAction",
// "httpAction", "http_action", "HttpEndpoint", "httpEndpoint"; anything else throws
// "Expected UdfType, got {}" with the text quoted.
UdfType udf_type_from_str(std::string_view text);
// "query", "mutation", "action", "httpAction".
std::string_view json_name(UdfType t);
// "query", "mutation", "action", "http_action": metric labels and log-stream source types.
std::string_view snake_case_name(UdfType t);
json::Value to_json(UdfType t);

enum class UdfTypeJson : uint8_t { Query, Mutation, Action, HttpAction };
UdfTypeJson to_udf_type_json(UdfType t);
// "Query", "Mutation", "Action", "HttpAction".
json::Value to_json(UdfTypeJson t);

enum class ModuleEnvironment : uint8_t { Isolate, Node, Invalid };

// "isolate", "node", "invalid".
std::string_view to_string(ModuleEnvironment e);
// "Isolate", "Node", "Invalid".
std::string_view debug_name(ModuleEnvironment e);
// Exactly one of the three texts, else "Invalid environment {}" with the text as given.
ModuleEnvironment module_environment_from_str(std::string_view text);
json::Value to_json(ModuleEnvironment e);
// A JSON string naming an environment, or an object whose only member is named after one and
// holds null. Unknown names fail with "unknown variant `{}`, expected one of `isolate`, `node`,
// `invalid`"; a member value other than null with "invalid type: {}, expected unit"; any other
// value with the syntax error "expected value".
ModuleEnvironment module_environment_from_json(const json::Value& j);

using ModuleEnvironments = std::vector<std::pair<std::string, ModuleEnvironment>>;
// An array of [module path, environment] pairs, or null without a list. A short pair fails with
// "invalid length {}, expected a tuple of size 2", a longer one with "trailing characters".
json::Value to_json(const std::optional<ModuleEnvironments>& list);
std::optional<ModuleEnvironments> module_environments_from_json(const json::Value& j);

enum class AllowedVisibility : uint8_t { PublicOnly, All };
// "PublicOnly", "All".
std::string_view debug_name(AllowedVisibility v);

}  // namespace quorva::common::functions
