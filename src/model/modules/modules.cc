#include "model/modules/modules.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::modules {

value::Sha256Digest hash_module_source(const ModuleSource& source,
                                       std::optional<std::string_view> source_map) {
  value::Sha256 hasher;
  hasher.write(source.as_str());
  if (source_map.has_value()) hasher.write(*source_map);
  return hasher.finalize();
}

ModuleMetadata ModuleMetadata::from_serialized(SerializedModuleMetadata s) {
  sync_types::CanonicalizedModulePath path =
      sync_types::ModulePath::from_str(s.path).assume_canonicalized();
  source_packages::SourcePackageId package =
      source_packages::SourcePackageId::from_str(s.source_package_id);
  common::functions::ModuleEnvironment environment =
      common::functions::module_environment_from_str(s.environment);
  std::optional<AnalyzedModule> analysis;
  if (s.analyze_result.has_value())
    analysis = AnalyzedModule::try_from(std::move(*s.analyze_result));
  value::Sha256Digest digest = value::Sha256Digest::from_base64(s.sha256);
  return ModuleMetadata{std::move(path), package, environment, std::move(analysis), digest};
}

SerializedModuleMetadata ModuleMetadata::to_serialized() const {
  SerializedModuleMetadata s;
  s.path = path.as_str();
  s.source_package_id = source_package_id.to_string();
  s.environment = std::string(common::functions::to_string(environment));
  if (analyze_result.has_value()) s.analyze_result = analyze_result->to_serialized();
  s.sha256 = sha256.as_base64();
  return s;
}

value::QuorvaObject ModuleMetadata::to_object() const { return value::to_object(to_serialized()); }

bool ModuleMetadata::matches_module_contents(const ModuleMetadata& other) const {
  if (path.is_system() != other.path.is_system() || path.is_deps() != other.path.is_deps() ||
      path.is_http() != other.path.is_http() || path.is_cron() != other.path.is_cron()) {
    return false;
  }
  if (!(path == other.path)) return false;
  if (analyze_result.has_value() != other.analyze_result.has_value()) return false;
  if (analyze_result.has_value() && !(*analyze_result == *other.analyze_result)) return false;
  if (environment != other.environment) return false;
  return sha256 == other.sha256;
}

std::optional<AnalyzedFunction> ModuleMetadata::find_analyzed_function(
    const sync_types::CanonicalizedUdfPath& udf_path) const {
  if (udf_path.module().is_deps()) return std::nullopt;
  if (!analyze_result.has_value()) {
    throw errors::Error(fmt::format("Expected analyze result for {}", udf_path.to_string()));
  }
  for (const AnalyzedFunction& f : analyze_result->functions) {
    if (f.name().as_str() == udf_path.function_name().as_str()) return f;
  }
  return std::nullopt;
}

const value::FieldPath& PATH_FIELD() {
  static const value::FieldPath path = builtin_field("path");
  return path;
}

const database::SystemIndex<ModulesTable>& MODULE_INDEX_BY_PATH() {
  static const auto index = database::SystemIndex<ModulesTable>::builtin("by_path", {PATH_FIELD()});
  return index;
}

const sync_types::CanonicalizedModulePath& HTTP_MODULE_PATH() {
  static const sync_types::CanonicalizedModulePath path =
      sync_types::CanonicalizedModulePath::from_str("http.js");
  return path;
}

value::TableName ModulesTable::table_name() {
  static const value::TableName name = builtin_table_name("_modules");
  return name;
}

std::vector<database::SystemIndex<ModulesTable>> ModulesTable::indexes() {
  return {MODULE_INDEX_BY_PATH()};
}

}  // namespace quorva::model::modules
