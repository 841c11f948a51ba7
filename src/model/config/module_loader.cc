#include "model/config/module_loader.h"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::model::config {

runtime::Future<std::optional<FullModuleSourcePtr>> ModuleLoader::get_module(
    database::Transaction& tx, common::components::ComponentId component,
    sync_types::CanonicalizedModulePath path) {
  std::optional<modules::ModuleMetadataPtr> module =
      co_await modules::ModuleModel(tx).get_metadata(component, std::move(path));
  if (!module) co_return std::nullopt;
  source_packages::SourcePackagePtr package =
      co_await source_packages::SourcePackageModel(tx, modules::component_namespace(component))
          .get((**module)->source_package_id);
  co_return co_await get_module_with_metadata(std::move(*module), std::move(package));
}

runtime::Future<FullModuleSourcePtr> UncachedModuleLoader::get_module_with_metadata(
    std::shared_ptr<const common::document::ParsedDocument<modules::ModuleMetadata>> module,
    std::shared_ptr<const common::document::ParsedDocument<source_packages::SourcePackage>>
        source_package) {
  source_packages::DownloadedPackage package =
      co_await source_packages::download_package(modules_storage_, source_package->value());
  auto it = package.find(module->value().path);
  if (it == package.end()) {
    throw errors::Error(fmt::format("Missing module source {}", module->id().display()));
  }
  co_return std::make_shared<const FullModuleSource>(
      FullModuleSource{it->second.source, it->second.source_map});
}

}  // namespace quorva::model::config
