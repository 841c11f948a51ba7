#include "model/components/types/definition_configs.h"

#include <fmt/format.h>

#include <utility>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/json_text_serde.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using config::ModuleConfig;

constexpr std::string_view kAppRecord = "struct AppDefinitionConfigJson";
// "functions" is the older name of "changedModules": both fill the same member.
constexpr std::string_view kAppFields[] = {
    "definition", "dependencies",          "schema",          "changedModules",
    "functions",  "unchangedModuleHashes", "udfServerVersion"};

std::optional<config::ModuleJson> read_optional_module(json::Reader& r,
                                                       const json::PathStep& step) {
  if (json::at_step(step, [&] { return json::read_null_if_present(r); })) return std::nullopt;
  return value::read_json<config::ModuleJson>(r, step);
}

std::set<cc::ComponentDefinitionPath> definition_paths(const std::vector<std::string>& texts) {
  std::set<cc::ComponentDefinitionPath> out;
  for (const std::string& text : texts) out.insert(cc::ComponentDefinitionPath::from_str(text));
  return out;
}

std::optional<ModuleConfig> optional_module(std::optional<config::ModuleJson> json) {
  if (!json.has_value()) return std::nullopt;
  return ModuleConfig::try_from(std::move(*json));
}

std::vector<ModuleConfig> module_list(std::vector<config::ModuleJson> jsons) {
  std::vector<ModuleConfig> out;
  out.reserve(jsons.size());
  for (config::ModuleJson& json : jsons) out.push_back(ModuleConfig::try_from(std::move(json)));
  return out;
}

// The parser's own message, as an error of this system.
semver::Version parse_version(const std::string& text) {
  try {
    return semver::Version::parse(text);
  } catch (const semver::ParseError& e) {
    throw errors::Error(e.what());
  }
}

}  // namespace

AppDefinitionConfigJson AppDefinitionConfigJson::read(json::Reader& r, const json::PathStep& step) {
  AppDefinitionConfigJson out;
  json::at_step(step, [&] { json::expect_object(r, kAppRecord); });
  json::StructReader fields(r, kAppFields);
  bool has_changed_modules = false;
  while (auto f = json::at_step(step, [&] { return fields.next(); })) {
    const std::string key = fields.key();
    const json::PathStep member = step.name(key);
    switch (*f) {
      case 0:
        out.definition = read_optional_module(r, member);
        break;
      case 1:
        out.dependencies = value::read_json<std::vector<std::string>>(r, member);
        break;
      case 2:
        out.schema = read_optional_module(r, member);
        break;
      case 3:
      case 4:
        if (has_changed_modules) {
          json::at_step(step, [&] { r.fail_data(json::duplicate_field("changedModules")); });
        }
        has_changed_modules = true;
        out.changed_modules = value::read_json<std::vector<config::ModuleJson>>(r, member);
        break;
      case 5:
        out.unchanged_module_hashes =
            value::read_json<std::vector<config::ModuleHashJson>>(r, member);
        break;
      default:
        out.udf_server_version = json::at_step(member, [&] { return json::read_string(r); });
        break;
    }
  }
  json::at_step(step, [&] {
    fields.require(1);
    if (!has_changed_modules) r.fail_data(json::missing_field("changedModules"));
    fields.require(6);
  });
  return out;
}

ComponentDefinitionConfigJson ComponentDefinitionConfigJson::read(json::Reader& r,
                                                                  const json::PathStep& step) {
  return value::read_json<ComponentDefinitionConfigJson>(r, step);
}

AppDefinitionConfig AppDefinitionConfig::try_from(AppDefinitionConfigJson json) {
  AppDefinitionConfig out;
  out.definition = optional_module(std::move(json.definition));
  out.dependencies = definition_paths(json.dependencies);
  out.schema = optional_module(std::move(json.schema));
  out.functions = module_list(std::move(json.changed_modules));
  out.udf_server_version = parse_version(json.udf_server_version);
  out.unchanged_module_hashes.reserve(json.unchanged_module_hashes.size());
  for (config::ModuleHashJson& hash : json.unchanged_module_hashes) {
    out.unchanged_module_hashes.push_back(config::ModuleHashConfig::try_from(std::move(hash)));
  }
  return out;
}

ComponentDefinitionConfig ComponentDefinitionConfig::try_from(ComponentDefinitionConfigJson json) {
  std::vector<ModuleConfig> functions = module_list(std::move(json.functions));
  for (const ModuleConfig& module : functions) {
    if (module.environment == common::functions::ModuleEnvironment::Node) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "NodeActionsNotSupported",
          fmt::format("Node actions are not supported in components. Remove `\"use node;\" from {}",
                      module.path.as_str())));
    }
  }
  cc::ComponentDefinitionPath definition_path =
      cc::ComponentDefinitionPath::from_str(json.definition_path);
  ModuleConfig definition = ModuleConfig::try_from(std::move(json.definition));
  std::set<cc::ComponentDefinitionPath> dependencies = definition_paths(json.dependencies);
  std::optional<ModuleConfig> schema = optional_module(std::move(json.schema));
  semver::Version version = parse_version(json.udf_server_version);
  return ComponentDefinitionConfig{std::move(definition_path), std::move(definition),
                                   std::move(dependencies),    std::move(schema),
                                   std::move(functions),       std::move(version)};
}

ModuleRefs AppDefinitionConfig::all_modules(
    const std::vector<config::ModuleConfig>& functions) const {
  ModuleRefs out;
  out.reserve(functions.size() + 2);
  if (definition) out.emplace_back(*definition);
  if (schema) out.emplace_back(*schema);
  for (const config::ModuleConfig& m : functions) out.emplace_back(m);
  return out;
}

ModuleRefs ComponentDefinitionConfig::modules() const {
  ModuleRefs out;
  out.reserve(functions.size() + 2);
  out.emplace_back(definition);
  if (schema) out.emplace_back(*schema);
  for (const config::ModuleConfig& m : functions) out.emplace_back(m);
  return out;
}

}  // namespace quorva::model::components
