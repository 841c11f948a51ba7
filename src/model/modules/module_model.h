#pragma once
// `ModuleModel`: reads and writes a component's `_modules` table inside a transaction that its
// caller lends it. Reads join the transaction's read set; writes go through the system metadata
// model into its write set. The root component's table lies in the global namespace.
//
// `apply` brings a component's rows in line with the complete list of its pushed modules: new
// paths get a row, changed modules have theirs replaced, unchanged ones are left alone (a row whose
// contents match and whose package is older, with the same Node.js version and external
// dependencies, keeps naming its old package), and rows no longer pushed are deleted. Rows under
// `_system` are never written, replaced or deleted. Writing, replacing and deleting rows, and
// reading rows of system paths, are kept to the system identity and the instance admin (Forbidden
// "SystemIdentityRequired").
//
// Also the three user errors with which callers report a module or function that does not exist.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_query.h"
#include "model/config/module_config.h"
#include "model/modules/analyzed_module.h"
#include "model/modules/modules.h"
#include "model/source_packages/types.h"
#include "sync_types/module_path.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::modules {

using ModuleMetadataPtr = std::shared_ptr<const common::document::ParsedDocument<ModuleMetadata>>;
using AnalyzeResults = std::map<sync_types::CanonicalizedModulePath, AnalyzedModule>;

// The namespace of a component's tables: the global one for the root.
value::TableNamespace component_namespace(const common::components::ComponentId& component);

class ModuleModel {
 public:
  explicit ModuleModel(database::Transaction& tx) : tx_(tx) {}

  // Fails, before anything is read or written, with "You cannot push functions under the
  // '_system/' directory." for a pushed system path and with "Two modules of this push have the
  // path {}" for two modules of one canonical path; then, per module in the order given, with
  // "Missing analyze result for module {}" (a non-dependency module without analysis) or
  // "missing source_package_id". Writes already made stay in the transaction.
  runtime::Future<config::ModuleDiff> apply(
      common::components::ComponentId component, std::vector<config::ModuleConfig> modules,
      std::optional<source_packages::SourcePackageId> source_package_id,
      AnalyzeResults analyze_results);

  // The row of `path`, or none; two rows fail with the unique query's message.
  runtime::Future<std::optional<ModuleMetadataPtr>> get_metadata(
      common::components::ComponentId component, sync_types::CanonicalizedModulePath path);
  // Every row in id order, system paths included; no identity check.
  runtime::Future<std::vector<ModuleMetadataPtr>> get_all_metadata(
      common::components::ComponentId component);
  runtime::Future<std::optional<ModuleMetadataPtr>> get_metadata_for_function_by_id(
      common::components::ResolvedComponentFunctionPath path);
  // Whether the transaction has uncommitted writes to the component's `_modules` table (reads no
  // index; records the table-mapping dependency).
  bool has_pending_module(const common::components::ComponentId& component);

  // Writes the row of one module at its canonical `path`: inserted, or replacing the row the path
  // already has (left alone when that row has these contents and an older, compatible package, as
  // `apply` does). Fails with the unauthorized error for "put_module" unless the transaction's
  // identity is an instance admin or the system, with "You cannot push a function under
  // '_system/'" for a system path, and with "AnalyzedModule is required for non-dependency
  // modules" when a module outside `_deps/` comes without analysis; nothing is read first.
  runtime::Future<void> put(common::components::ComponentId component,
                            sync_types::CanonicalizedModulePath path, modules::ModuleSource source,
                            source_packages::SourcePackageId source_package_id,
                            std::optional<std::string> source_map,
                            std::optional<AnalyzedModule> analyze_result,
                            common::functions::ModuleEnvironment environment);

 private:
  runtime::Future<void> put(common::components::ComponentId component,
                            std::optional<value::ResolvedDocumentId> id,
                            sync_types::CanonicalizedModulePath path, modules::ModuleSource source,
                            source_packages::SourcePackageId source_package_id,
                            std::optional<std::string> source_map,
                            std::optional<AnalyzedModule> analyze_result,
                            common::functions::ModuleEnvironment environment);
  runtime::Future<void> put_module_metadata(common::components::ComponentId component,
                                            std::optional<value::ResolvedDocumentId> id,
                                            ModuleMetadata metadata);

  database::Transaction& tx_;
};

// "Couldn't find JavaScript module '{}'. Did you forget to run `npx quorva dev`?" (the path as
// it is).
class ModuleNotFoundError final : public errors::ErrorObjectBase<ModuleNotFoundError> {
 public:
  explicit ModuleNotFoundError(std::string_view path);
  std::string display() const override { return msg; }
  std::string debug_string() const { return "ModuleNotFoundError { msg: " + msg + " }"; }
  std::string msg;
};

// "Couldn't find system module '{}'." (the path quoted, inside the single quotes).
class SystemModuleNotFoundError final : public errors::ErrorObjectBase<SystemModuleNotFoundError> {
 public:
  explicit SystemModuleNotFoundError(std::string_view path);
  std::string display() const override { return msg; }
  std::string debug_string() const { return "SystemModuleNotFoundError { msg: " + msg + " }"; }
  std::string msg;
};

// "Couldn't find {} in module {}." (the name and the path each quoted).
class FunctionNotFoundError final : public errors::ErrorObjectBase<FunctionNotFoundError> {
 public:
  FunctionNotFoundError(std::string_view function_name, std::string_view module_path);
  std::string display() const override { return msg; }
  std::string debug_string() const { return "FunctionNotFoundError { msg: " + msg + " }"; }
  std::string msg;
};

}  // namespace quorva::model::modules
