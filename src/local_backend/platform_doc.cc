#include "local_backend/platform_doc.h"

#include <utility>

namespace quorva::local_backend::platform_doc {

json::Value security() {
  json::Array out;
  for (const char* scheme : {"Deploy Key", "OAuth Team Token", "Team Token", "OAuth Project Token"}) {
    json::Object one;
    one.push_back(scheme, json::Array{});
    out.emplace_back(std::move(one));
  }
  return out;
}

json::Value json_ok(json::Value schema) {
  return json::Object{
      {"200", json::Object{{"description", ""},
                           {"content", json::Object{{"application/json",
                                                     json::Object{{"schema", std::move(schema)}}}}}}}};
}

json::Value empty_ok() { return json::Object{{"200", json::Object{{"description", ""}}}}; }

json::Value json_body(json::Value schema) {
  return json::Object{
      {"content",
       json::Object{{"application/json", json::Object{{"schema", std::move(schema)}}}}},
      {"required", true}};
}

json::Value operation(std::string tag, std::string operation_id, std::string summary,
                      std::string description, json::Value responses, json::Object extra) {
  json::Object op;
  op.push_back("tags", json::Array{std::move(tag)});
  op.push_back("summary", std::move(summary));
  op.push_back("description", std::move(description));
  op.push_back("operationId", std::move(operation_id));
  for (auto& [key, value] : extra) op.push_back(key, value);
  op.push_back("responses", std::move(responses));
  op.push_back("security", security());
  return op;
}

}  // namespace quorva::local_backend::platform_doc
