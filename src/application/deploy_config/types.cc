#include "application/deploy_config/types.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/components/types/json_records.h"
#include "value/json_text_serde.h"
#include "value/value_json.h"

namespace quorva::application::deploy_config {

namespace {

namespace cc = common::components;
namespace mc = model::components;
namespace sp = model::source_packages;

constexpr std::string_view kRequestRecord = "struct StartPushRequest";
constexpr std::string_view kRequestFields[] = {
    "adminKey",         "functions",   "appDefinition", "componentDefinitions",
    "nodeDependencies", "nodeVersion", "dryRun",        "forCodegen"};

constexpr std::string_view kResponseRecord = "struct SerializedStartPushResponse";
constexpr std::string_view kResponseFields[] = {"environmentVariables",
                                                "externalDepsId",
                                                "componentDefinitionPackages",
                                                "appAuth",
                                                "analysis",
                                                "app",
                                                "schemaChange"};

}  // namespace

// ---- the request

StartPushRequest StartPushRequest::read(json::Reader& r, const json::PathStep& step) {
  StartPushRequest out;
  json::at_step(step, [&] { json::expect_object(r, kRequestRecord); });
  json::StructReader fields(r, kRequestFields);
  while (auto f = json::at_step(step, [&] { return fields.next(); })) {
    const std::string key = fields.key();
    const json::PathStep member = step.name(key);
    switch (*f) {
      case 0:
        out.admin_key = json::at_step(member, [&] { return json::read_string(r); });
        break;
      case 1:
        out.functions = json::at_step(member, [&] { return json::read_string(r); });
        break;
      case 2:
        out.app_definition = mc::AppDefinitionConfigJson::read(r, member);
        break;
      case 3:
        out.component_definitions =
            value::read_json<std::vector<mc::ComponentDefinitionConfigJson>>(r, member);
        break;
      case 4:
        out.node_dependencies = value::read_json<std::vector<NodeDependencyJson>>(r, member);
        break;
      case 5:
        out.node_version = value::read_json<std::optional<std::string>>(r, member);
        break;
      case 6:
        out.dry_run = json::at_step(member, [&] { return json::read_bool(r); });
        break;
      default:
        out.for_codegen = json::at_step(member, [&] { return json::read_bool(r); });
        break;
    }
  }
  json::at_step(step, [&] {
    for (size_t required = 0; required < 5; ++required) fields.require(required);
  });
  return out;
}

ProjectConfig StartPushRequest::into_project_config() && {
  ProjectConfig out;
  if (node_version.has_value()) {
    const sp::NodeVersion version = sp::node_version_from_str(*node_version);
    if (version == sp::NodeVersion::V18) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "NodeVersionNotSupported",
          "Node 18 is no longer supported. Upgrade to a newer Node version"));
    }
    out.node_version = version;
  }
  out.config.functions = std::move(functions);
  out.app_definition = mc::AppDefinitionConfig::try_from(std::move(app_definition));
  out.component_definitions.reserve(component_definitions.size());
  for (mc::ComponentDefinitionConfigJson& definition : component_definitions) {
    out.component_definitions.push_back(
        mc::ComponentDefinitionConfig::try_from(std::move(definition)));
  }
  out.node_dependencies.reserve(node_dependencies.size());
  for (NodeDependencyJson& dependency : node_dependencies) {
    out.node_dependencies.push_back(common::functions::NodeDependency{
        std::move(dependency.name), std::move(dependency.version)});
  }
  out.dry_run = dry_run;
  out.for_codegen = for_codegen;
  return out;
}

// ---- the start-push answer

StartPushResponse StartPushResponse::try_from(SerializedStartPushResponse s) {
  StartPushResponse out;
  for (const auto& [name, value] : s.environment_variables) {
    out.environment_variables.insert_or_assign(common::env_vars::EnvVarName::from_str(name),
                                               common::env_vars::EnvVarValue::from_str(value));
  }
  if (s.external_deps_id.has_value()) {
    out.external_deps_id = sp::ExternalDepsPackageId::from_str(*s.external_deps_id);
  }
  for (const auto& [path, package] : s.component_definition_packages) {
    cc::ComponentDefinitionPath definition_path = cc::ComponentDefinitionPath::from_str(path);
    value::QuorvaObject row = value::object_from_internal_json(package);
    out.component_definition_packages.insert_or_assign(
        std::move(definition_path),
        sp::SourcePackage::from_serialized(
            value::from_value<sp::SerializedSourcePackage>(value::QuorvaValue(std::move(row)))));
  }
  out.app_auth.reserve(s.app_auth.size());
  for (common::auth::SerializedAuthInfo& info : s.app_auth) {
    out.app_auth.push_back(common::auth::AuthInfo::from_serialized(std::move(info)));
  }
  for (auto& [path, definition] : s.analysis) {
    cc::ComponentDefinitionPath definition_path = cc::ComponentDefinitionPath::from_str(path);
    out.analysis.insert_or_assign(
        std::move(definition_path),
        mc::EvaluatedComponentDefinition::try_from(std::move(definition)));
  }
  out.app = s.app.into_checked();
  out.schema_change = s.schema_change.to_schema_change();
  return out;
}

SerializedStartPushResponse SerializedStartPushResponse::from(const StartPushResponse& response) {
  SerializedStartPushResponse out;
  for (const auto& [name, value] : response.environment_variables) {
    out.environment_variables.emplace(name.as_str(), value.as_str());
  }
  if (response.external_deps_id.has_value()) {
    out.external_deps_id = response.external_deps_id->to_string();
  }
  for (const auto& [path, package] : response.component_definition_packages) {
    out.component_definition_packages.emplace(
        path.to_string(), value::to_internal_json(value::to_object(package.to_serialized())));
  }
  out.app_auth.reserve(response.app_auth.size());
  for (const common::auth::AuthInfo& info : response.app_auth) {
    out.app_auth.push_back(info.to_serialized());
  }
  for (const auto& [path, definition] : response.analysis) {
    out.analysis.emplace(path.to_string(), definition.to_serialized());
  }
  out.app = mc::SerializedCheckedComponent::try_from(response.app);
  out.schema_change = mc::SerializedSchemaChange::from(response.schema_change);
  return out;
}

void SerializedStartPushResponse::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("environmentVariables").begin_object();
  for (const auto& [name, value] : environment_variables) w.key(name).string(value);
  w.end_object();
  w.key("externalDepsId");
  if (external_deps_id.has_value()) {
    w.string(*external_deps_id);
  } else {
    w.null();
  }
  w.key("componentDefinitionPackages").begin_object();
  for (const auto& [path, package] : component_definition_packages) w.key(path).value(package);
  w.end_object();
  w.key("appAuth").begin_array();
  for (const common::auth::SerializedAuthInfo& info : app_auth) info.write(w);
  w.end_array();
  w.key("analysis").begin_object();
  for (const auto& [path, definition] : analysis) {
    w.key(path);
    mc::write_json(w, definition);
  }
  w.end_object();
  w.key("app");
  mc::write_json(w, app);
  w.key("schemaChange").value(schema_change.to_json());
  w.end_object();
}

std::string SerializedStartPushResponse::to_json_text() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

SerializedStartPushResponse SerializedStartPushResponse::read(json::Reader& r,
                                                              const json::PathStep& step) {
  SerializedStartPushResponse out;
  auto read_field = [&](size_t field, const json::PathStep& s) {
    switch (field) {
      case 0:
        out.environment_variables =
            mc::read_map<std::string>(r, s, [](json::Reader& reader, const json::PathStep& m) {
              return json::at_step(m, [&] { return json::read_string(reader); });
            });
        break;
      case 1:
        out.external_deps_id = value::read_json<std::optional<std::string>>(r, s);
        break;
      case 2:
        out.component_definition_packages =
            mc::read_map<json::Value>(r, s, [](json::Reader& reader, const json::PathStep& m) {
              return json::at_step(m, [&] { return reader.read_value(); });
            });
        break;
      case 3: {
        std::vector<common::auth::SerializedAuthInfo> infos;
        json::at_step(s, [&] { json::expect_array(r, "a sequence"); });
        for (size_t i = 0; json::at_step(s, [&] { return r.next_element(); }); ++i) {
          const json::PathStep element = s.index(i);
          infos.push_back(
              json::at_step(element, [&] { return common::auth::SerializedAuthInfo::read(r); }));
        }
        out.app_auth = std::move(infos);
        break;
      }
      case 4:
        out.analysis = mc::read_map<mc::SerializedEvaluatedComponentDefinition>(
            r, s, mc::read_evaluated_definition_json);
        break;
      case 5:
        out.app = mc::read_checked_component_json(r, s);
        break;
      default:
        out.schema_change = value::read_json<mc::SerializedSchemaChange>(r, s);
        break;
    }
  };
  mc::read_record(r, step, kResponseRecord, kResponseFields, {0, 2, 3, 4, 5, 6}, read_field);
  return out;
}

SerializedStartPushResponse SerializedStartPushResponse::from_json_text(std::string_view text) {
  json::Reader r(text);
  const json::PathStep root;
  SerializedStartPushResponse out = read(r, root);
  r.finish();
  return out;
}

// ---- the finish diff

SerializedFinishPushDiff SerializedFinishPushDiff::try_from(const FinishPushDiff& diff) {
  SerializedFinishPushDiff out;
  out.auth_diff = diff.auth_diff;
  for (const auto& [path, definition_diff] : diff.definition_diffs) {
    out.definition_diffs.emplace(path.to_string(), definition_diff);
  }
  for (const auto& [path, component_diff] : diff.component_diffs) {
    out.component_diffs.emplace(path.to_string(),
                                mc::SerializedComponentDiff::try_from(component_diff));
  }
  return out;
}

json::Value SerializedFinishPushDiff::to_json() const {
  json::Object definitions;
  for (const auto& [path, definition_diff] : definition_diffs) {
    definitions.push_back(path, json::Value(json::Object{}));
  }
  json::Object components;
  for (const auto& [path, component_diff] : component_diffs) {
    components.push_back(path, component_diff.to_json());
  }
  json::Object out;
  out.push_back("authDiff", value::to_json(auth_diff));
  out.push_back("definitionDiffs", json::Value(std::move(definitions)));
  out.push_back("componentDiffs", json::Value(std::move(components)));
  return json::Value(std::move(out));
}

std::string SerializedFinishPushDiff::to_json_text() const { return json::to_string(to_json()); }

// ---- environment variable declarations

void validate_env_var_declarations(const mc::EvaluatedComponentDefinitions& defs) {
  for (const auto& [path, definition] : defs) {
    for (const auto& [name, validator] : definition.definition.env_vars) {
      if (validator.validator.is_string_like_validator()) continue;
      const std::string where = path.to_string().empty()
                                    ? std::string("the app")
                                    : fmt::format("component {}", path.to_string());
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "InvalidEnvVarDeclaration",
          fmt::format("Env var `{}` on {} has a non-string validator. Component env vars must be "
                      "declared with `v.string()`, `v.literal(\"...\")`, or a union of those.",
                      name.as_str(), where)));
    }
  }
}

}  // namespace quorva::application::deploy_config
