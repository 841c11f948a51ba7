#pragma once
// An OpenAPI 3.1 document held as JSON members in their order, built by a server's route groups
// and merged into the document a server publishes.
//
// A route group describes its operations in a `Document` of its own (only `paths`, `components`
// and `tags` matter there); the published document starts from its fixed description (`info`,
// `servers`, fixed schemas) and merges each group's fragment in turn. The written form keeps the
// usual member order: "openapi", "info", "servers", "paths", "components", "tags"; empty
// "servers", "components" and "tags" are left out, "paths" is always written.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quorva::openapi {

class Document {
 public:
  Document() = default;

  // "info": {"title", "description", "license": {"name"}, "version"}; an empty description or
  // licence name is left out.
  Document& info(std::string title, std::string version, std::string description = {},
                 std::string license_name = {});
  // A server; `variables` is the "variables" object (left out when empty).
  Document& server(std::string url, std::string description, json::Object variables = {});
  // An operation under `path` and `method` (lower-case: "get", "post", ...). A second operation
  // at the same path and method replaces the first.
  Document& operation(std::string path, std::string method, json::Value operation);
  // A component entry: `section` is "schemas", "securitySchemes", ...; an entry already present
  // under the name is replaced.
  Document& component(std::string section, std::string name, json::Value value);
  // A tag object ({"name": ..., "description": ...}), unless one with the name is present.
  Document& tag(std::string name, std::string description = {});

  // Adds `other`'s servers and tags that are not present yet (compared by URL, by name), its
  // paths (operations of a path present are added to that path) and its component entries.
  // This document's "openapi" and "info" stay.
  Document& merge(const Document& other);

  // Whether the document has a components section.
  bool has_components() const { return !components_.empty(); }
  const json::Object& paths() const { return paths_; }
  const json::Object& components() const { return components_; }

  json::Value to_json() const;
  // The pretty-printed JSON text (json::to_pretty_string).
  std::string to_pretty_json() const;

 private:
  json::Object info_;
  std::vector<json::Value> servers_;
  json::Object paths_;
  json::Object components_;
  std::vector<json::Value> tags_;
};

// A reference object to a component schema: {"$ref": "#/components/schemas/{name}"}, with the
// description beside it when one is given.
json::Value schema_ref(std::string_view name, std::string description = {});

}  // namespace quorva::openapi
