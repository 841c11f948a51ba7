// The operation and schema descriptions of the public function-call API, merged into the public
// OpenAPI document that the main port serves.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "local_backend/public_api.h"

namespace quorva::local_backend {

namespace {

using openapi::schema_ref;

json::Value type(std::string_view name) { return json::Object{{"type", std::string(name)}}; }

json::Value string_or_null() { return json::Object{{"type", json::Array{"string", "null"}}}; }

json::Value array_of(json::Value items) {
  return json::Object{{"type", "array"}, {"items", std::move(items)}};
}

json::Value status_of(std::string_view status) {
  return json::Object{{"type", "string"}, {"enum", json::Array{std::string(status)}}};
}

// An object schema with its properties in order and the names of the required ones.
json::Value object(std::vector<std::pair<std::string, json::Value>> properties,
                   std::initializer_list<std::string_view> required, std::string description = {}) {
  json::Object props;
  for (auto& [name, schema] : properties) props.push_back(name, std::move(schema));
  json::Array names;
  for (std::string_view name : required) names.emplace_back(std::string(name));
  json::Object o;
  o.push_back("type", "object");
  if (!description.empty()) o.push_back("description", std::move(description));
  if (!names.empty()) o.push_back("required", std::move(names));
  o.push_back("properties", std::move(props));
  return o;
}

json::Value udf_response_schema() {
  json::Value success = object({{"value", schema_ref("Value")},
                                {"logLines", array_of(type("string"))},
                                {"status", status_of("success")}},
                               {"value", "status"});
  json::Value error = object(
      {{"errorMessage", type("string")},
       {"errorData", json::Object{{"oneOf", json::Array{type("null"), schema_ref("Value")}}}},
       {"logLines", array_of(type("string"))},
       {"status", status_of("error")}},
      {"errorMessage", "status"});
  return json::Object{{"oneOf", json::Array{std::move(success), std::move(error)}}};
}

// Every schema an operation may name, by name.
json::Value schema(std::string_view name) {
  if (name == "UdfPostRequest") {
    return object(
        {{"path", type("string")}, {"args", type("object")}, {"format", string_or_null()}},
        {"path", "args"});
  }
  if (name == "UdfPostWithTsRequest") {
    return object({{"path", type("string")},
                   {"args", type("object")},
                   {"ts", schema_ref("SerializedTs")},
                   {"format", string_or_null()}},
                  {"path", "args", "ts"});
  }
  if (name == "UdfPostRequestArgsOnly") {
    return object({{"args", type("object")}, {"format", string_or_null()}}, {"args"});
  }
  if (name == "UdfPostRequestWithComponent") {
    return object({{"componentPath", string_or_null()},
                   {"path", type("string")},
                   {"args", type("object")},
                   {"format", string_or_null()}},
                  {"path", "args"},
                  "This struct should only be used for endpoints that allow calling functions\n"
                  "inside components. Requires admin key.");
  }
  if (name == "QueryBatchArgs") {
    return object({{"queries", array_of(schema_ref("UdfPostRequest"))}}, {"queries"});
  }
  if (name == "QueryBatchResponse") {
    return object({{"results", array_of(schema_ref("UdfResponse"))}}, {"results"});
  }
  if (name == "Ts") return object({{"ts", schema_ref("SerializedTs")}}, {"ts"});
  if (name == "SerializedTs") return type("string");
  if (name == "Value") return json::Object{};
  return udf_response_schema();  // "UdfResponse"
}

struct Parameter {
  std::string name;
  std::string in;
  bool required;
  std::string description;
};

struct Operation {
  std::string path;
  std::string method;
  std::string id;
  std::string summary;
  std::string description;
  std::vector<Parameter> parameters;
  std::optional<std::string> request_body;
  std::string response;
  std::vector<std::string> schemas;  // what the operation places in the components
};

json::Value json_content(std::string_view schema_name) {
  return json::Object{{"application/json", json::Object{{"schema", schema_ref(schema_name)}}}};
}

json::Value operation_json(const Operation& op) {
  json::Object o;
  o.push_back("summary", op.summary);
  o.push_back("description", op.description);
  o.push_back("operationId", op.id);
  if (!op.parameters.empty()) {
    json::Array params;
    for (const Parameter& p : op.parameters) {
      params.push_back(json::Object{{"name", p.name},
                                    {"in", p.in},
                                    {"description", p.description},
                                    {"required", p.required},
                                    {"schema", type("string")}});
    }
    o.push_back("parameters", std::move(params));
  }
  if (op.request_body) {
    o.push_back("requestBody",
                json::Object{{"content", json_content(*op.request_body)}, {"required", true}});
  }
  o.push_back("responses",
              json::Object{{"200", json::Object{{"description", ""},
                                                {"content", json_content(op.response)}}}});
  return o;
}

}  // namespace

openapi::Document public_api_doc() {
  const std::vector<std::string> post_schemas{"UdfPostRequest", "UdfResponse", "Value"};
  const std::vector<Operation> operations{
      {"/query",
       "get",
       "public_query_get",
       "Execute query (GET)",
       "Execute a query function via GET request.",
       {{"path", "query", true, "Function path"},
        {"args", "query", true, "Function arguments as JSON string"},
        {"format", "query", false, "Response format"}},
       std::nullopt,
       "UdfResponse",
       {"UdfResponse", "Value"}},
      {"/query",
       "post",
       "public_query_post",
       "Execute query (POST)",
       "Execute a query function via POST request.",
       {},
       "UdfPostRequest",
       "UdfResponse",
       post_schemas},
      {"/query_ts",
       "post",
       "public_get_query_ts",
       "Get latest timestamp",
       "Get the latest timestamp for queries.",
       {},
       std::nullopt,
       "Ts",
       {"Ts", "SerializedTs"}},
      {"/query_at_ts",
       "post",
       "public_query_at_ts_post",
       "Execute query at timestamp",
       "Execute a query function at a specific timestamp.",
       {},
       "UdfPostWithTsRequest",
       "UdfResponse",
       {"UdfPostWithTsRequest", "SerializedTs", "UdfResponse", "Value"}},
      {"/query_batch",
       "post",
       "public_query_batch_post",
       "Execute query batch",
       "Execute multiple query functions in a batch.",
       {},
       "QueryBatchArgs",
       "QueryBatchResponse",
       {"QueryBatchArgs", "UdfPostRequest", "QueryBatchResponse", "UdfResponse", "Value"}},
      {"/mutation",
       "post",
       "public_mutation_post",
       "Execute mutation",
       "Execute a mutation function.",
       {},
       "UdfPostRequest",
       "UdfResponse",
       post_schemas},
      {"/action",
       "post",
       "public_action_post",
       "Execute action",
       "Execute an action function.",
       {},
       "UdfPostRequest",
       "UdfResponse",
       post_schemas},
      {"/function",
       "post",
       "public_function_post",
       "Execute any function",
       "Execute a query, mutation, or action function by name.",
       {},
       "UdfPostRequestWithComponent",
       "UdfResponse",
       {"UdfPostRequestWithComponent", "UdfResponse", "Value"}},
      {"/run/{*functionIdentifier}",
       "post",
       "public_function_post_with_path",
       "Execute function by URL path",
       "Execute a query, mutation, or action function by path in URL.",
       {{"functionIdentifier", "path", true, "Function path like messages/list"}},
       "UdfPostRequestArgsOnly",
       "UdfResponse",
       {"UdfPostRequestArgsOnly", "UdfResponse", "Value"}},
  };
  openapi::Document doc;
  for (const Operation& op : operations) {
    doc.operation(op.path, op.method, operation_json(op));
    for (const std::string& name : op.schemas) doc.component("schemas", name, schema(name));
  }
  return doc;
}

}  // namespace quorva::local_backend
