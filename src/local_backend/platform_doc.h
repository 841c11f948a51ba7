#pragma once
// What the platform API's OpenAPI entries of every route group share.
#include <string>

#include "base/json/json.h"
#include "base/openapi/openapi.h"

namespace quorva::local_backend::platform_doc {

// The four alternative security requirements of every platform operation, in order.
json::Value security();
// A "200" response with a JSON body of `schema`.
json::Value json_ok(json::Value schema);
// A "200" response without content.
json::Value empty_ok();
// A required JSON request body of `schema`.
json::Value json_body(json::Value schema);
// An operation: tag, summary, description, id, security, then `extra` members, then responses.
json::Value operation(std::string tag, std::string operation_id, std::string summary,
                      std::string description, json::Value responses,
                      json::Object extra = {});

}  // namespace quorva::local_backend::platform_doc
