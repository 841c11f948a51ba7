#include "local_backend/openapi.h"

#include <string>
#include <utility>

namespace quorva::local_backend {

namespace {

constexpr std::string_view kLicense = "LicenseRef-Quorva";
constexpr std::string_view kDeployKeyDocs = "https://docs.quorva.dev/management-api/deploy-keys";
constexpr std::string_view kOAuthDocs = "https://docs.quorva.dev/management-api/oauth";

json::Value string_enum(std::initializer_list<std::string_view> values) {
  json::Array out;
  for (std::string_view v : values) out.emplace_back(std::string(v));
  return out;
}

// The "Included" member of a selection union: a default for the entries not listed, and the
// listed entries as further properties of the inner selection type.
json::Value included(std::string description, std::string other_description,
                     std::string_view entries, std::string entries_description) {
  json::Object o;
  o.push_back("type", "object");
  if (!description.empty()) o.push_back("description", std::move(description));
  o.push_back("title", "Included");
  o.push_back("required", json::Array{"_other"});
  o.push_back("properties",
              json::Object{{"_other", openapi::schema_ref("InclusionDefault",
                                                          std::move(other_description))}});
  o.push_back("additionalProperties", openapi::schema_ref(entries, std::move(entries_description)));
  return o;
}

json::Value excluded(std::string description) {
  json::Object o;
  o.push_back("oneOf", json::Array{openapi::schema_ref("ExcludedTag", std::move(description))});
  o.push_back("title", "Excluded");
  return o;
}

json::Value selection_union(json::Value included_member, json::Value excluded_member) {
  return json::Object{
      {"oneOf", json::Array{std::move(included_member), std::move(excluded_member)}}};
}

json::Value string_schema(json::Value values, std::string title, std::string description) {
  json::Object o;
  o.push_back("type", "string");
  if (!description.empty()) o.push_back("description", std::move(description));
  o.push_back("enum", std::move(values));
  if (!title.empty()) o.push_back("title", std::move(title));
  return o;
}

// The streaming export's selection types: no operation's schemas reach them, so the platform
// document lists them itself.
void selection_schemas(openapi::Document& doc) {
  doc.component("schemas", "ComponentSelection",
                selection_union(
                    included("Export some of this component's tables.",
                             "Whether tables not explicitly listed are exported", "TableSelection",
                             "Set of tables to include/exclude in sync within the component.\n\n"
                             "Mapping from the table name to the inclusion/exclusion."),
                    excluded("Exclude this component entirely.")));
  doc.component(
      "schemas", "TableSelection",
      selection_union(
          included("", "Whether columns not explicitly listed are exported", "ColumnSelection",
                   "Set of columns to include/exclude in sync within the table.\n\n"
                   "Mapping from the column name to the inclusion/exclusion. `_id`\n"
                   "cannot be excluded."),
          excluded("Exclude this table entirely.")));
  doc.component("schemas", "InclusionDefault",
                string_schema(string_enum({"excluded", "included"}), "", ""));
  doc.component("schemas", "ExcludedTag",
                string_schema(string_enum({"excluded"}), "Excluded",
                              "The literal string `\"excluded\"`, excluding the item entirely."));
  doc.component(
      "schemas", "ColumnSelection",
      string_schema(string_enum({"excluded", "included"}), "", "Whether the column is exported."));
}

json::Value api_key_scheme(std::string description) {
  return json::Object{{"type", "apiKey"},
                      {"in", "header"},
                      {"name", "Authorization"},
                      {"description", std::move(description)}};
}

}  // namespace

openapi::Document DashboardApiDoc::openapi() {
  openapi::Document doc;
  doc.info("Quorva Dashboard HTTP routes", "1.0.0", "Endpoints intended for dashboard use",
           std::string(kLicense));
  doc.server("/api", "Deployment API");
  return doc;
}

openapi::Document PlatformApiDoc::openapi() {
  openapi::Document doc;
  doc.info("Quorva Deployment API", "1.0.0", "Admin API for interacting with deployments.",
           std::string(kLicense));
  doc.server(
      "{deployment-url}/api/v1", "Your Quorva deployment",
      json::Object{{"deployment-url", json::Object{{"default", std::string(kExampleDeploymentUrl)},
                                                   {"description", "Your deployment URL"}}}});
  selection_schemas(doc);
  SecurityAddon::modify(doc);
  return doc;
}

openapi::Document PublicApiDoc::openapi() {
  openapi::Document doc;
  doc.info("Quorva Public HTTP routes", "1.0.0", "Endpoints that require no authentication",
           std::string(kLicense));
  doc.server("/api", "Deployment API");
  return doc;
}

void SecurityAddon::modify(openapi::Document& doc) {
  if (!doc.has_components()) return;
  doc.component("securitySchemes", "Deploy Key",
                api_key_scheme("Deploy keys are used for deployment operations. See [deploy key "
                               "types](" +
                               std::string(kDeployKeyDocs) +
                               ") for more information. Use the `Quorva ` prefix (e.g., `Quorva "
                               "<deploy_key>`)."));
  doc.component(
      "securitySchemes", "OAuth Team Token",
      api_key_scheme("Obtained through a [Quorva OAuth application](" + std::string(kOAuthDocs) +
                     "). Use the `Quorva ` prefix (e.g., `Quorva <oauth_token>`)."));
  doc.component("securitySchemes", "Team Token",
                api_key_scheme("Created in the dashboard under team settings for any team you "
                               "can manage. Use the `Quorva ` prefix (e.g., `Quorva "
                               "<team_token>`)."));
  doc.component(
      "securitySchemes", "OAuth Project Token",
      api_key_scheme("Obtained through a [Quorva OAuth application](" + std::string(kOAuthDocs) +
                     ") with project scope. Use the `Quorva ` prefix (e.g., `Quorva "
                     "<oauth_project_token>`)."));
}

}  // namespace quorva::local_backend
