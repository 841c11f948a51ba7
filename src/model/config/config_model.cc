#include "model/config/config_model.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "common/components/component_id.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/auth/auth.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::model::config {

namespace {

using common::components::ComponentId;

// The application modules of the root: every row but the system ones.
runtime::Future<std::vector<modules::ModuleMetadataPtr>> application_modules(
    database::Transaction& tx) {
  std::vector<modules::ModuleMetadataPtr> rows =
      co_await modules::ModuleModel(tx).get_all_metadata(ComponentId::root());
  std::vector<modules::ModuleMetadataPtr> out;
  out.reserve(rows.size());
  for (modules::ModuleMetadataPtr& row : rows) {
    if (!(*row)->path.is_system()) out.push_back(std::move(row));
  }
  co_return out;
}

// The default record, with the stored providers unless the modules hold the auth config.
runtime::Future<ConfigMetadata> config_record(database::Transaction& tx,
                                              const std::vector<modules::ModuleMetadataPtr>& mods) {
  ConfigMetadata config;
  bool has_auth_config = false;
  for (const modules::ModuleMetadataPtr& m : mods) {
    if ((*m)->path.as_str() == "auth.config.js") has_auth_config = true;
  }
  if (!has_auth_config) {
    for (auto& doc : co_await auth::AuthInfoModel(tx).get()) {
      config.auth_info.push_back(std::move(doc).into_value());
    }
  }
  co_return config;
}

runtime::Future<std::optional<UdfConfig>> stored_udf_config(database::Transaction& tx) {
  auto row = co_await UdfConfigModel(tx, modules::component_namespace(ComponentId::root())).get();
  if (!row) co_return std::nullopt;
  co_return (*row)->value();
}

void require_admin(database::Transaction& tx) {
  if (!database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("get_config"));
  }
}

}  // namespace

runtime::Future<ConfigWithModuleSource> ConfigModel::get_with_module_source(
    storage::StoragePtr modules_storage) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::config::ConfigModel::get_with_module_source");
  require_admin(tx_);
  std::vector<modules::ModuleMetadataPtr> mods = co_await application_modules(tx_);
  ConfigWithModuleSource out;
  if (!mods.empty()) {
    std::optional<source_packages::SourcePackagePtr> latest =
        co_await source_packages::SourcePackageModel(
            tx_, modules::component_namespace(ComponentId::root()))
            .get_latest();
    if (!latest) throw errors::Error("No source package for existing modules");
    source_packages::DownloadedPackage package =
        co_await source_packages::download_package(modules_storage, (*latest)->value());
    std::map<sync_types::CanonicalizedModulePath, ModuleConfig> by_path;
    for (const modules::ModuleMetadataPtr& m : mods) {
      const sync_types::CanonicalizedModulePath& path = (*m)->path;
      auto entry = package.find(path);
      if (entry == package.end()) throw errors::Error("Module source does not exist");
      ModuleConfig module = entry->second;
      module.environment = (*m)->environment;
      if (!by_path.emplace(path, std::move(module)).second) {
        throw errors::Error(fmt::format("Duplicate application module at {}", path.as_str()));
      }
    }
    out.modules.reserve(by_path.size());
    for (auto& [_, module] : by_path) out.modules.push_back(std::move(module));
  }
  out.config = co_await config_record(tx_, mods);
  out.udf_config = co_await stored_udf_config(tx_);
  co_return out;
}

runtime::Future<ConfigWithModuleMetadata> ConfigModel::get_with_module_metadata() {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::config::ConfigModel::get_with_module_metadata");
  require_admin(tx_);
  ConfigWithModuleMetadata out;
  out.modules = co_await application_modules(tx_);
  out.config = co_await config_record(tx_, out.modules);
  out.udf_config = co_await stored_udf_config(tx_);
  co_return out;
}

}  // namespace quorva::model::config
