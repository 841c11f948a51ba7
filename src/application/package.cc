// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Source packages of the facade: packing modules into an archive in module storage, and the
// analysis of modules in the function runner.
#include <utility>

#include "application/application.h"
#include "application/metrics.h"
#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/source_packages/archive.h"
#include "storage/storage.h"

namespace quorva::application {

namespace {

constexpr std::string_view kTarget = "application";

}  // namespace

runtime::Future<model::source_packages::SourcePackage> Application::upload_package(
    const std::vector<model::config::ModuleConfig>& modules,
    std::optional<std::pair<model::source_packages::ExternalDepsPackageId,
                            model::external_packages::ExternalDepsPackage>>
        external_deps_package,
    std::optional<model::source_packages::NodeVersion> node_version) const {
  log::info(kTarget, "Uploading package with {} modules to Storage", modules.size());
  model::source_packages::ModulePackage package;
  for (const model::config::ModuleConfig& m : modules) {
    package.emplace(m.path.canonicalize(), &m);
  }
  if (package.size() < modules.size()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "CanonicalizationConflict", "Multiple modules canonicalize to the same name."));
  }
  std::optional<model::source_packages::ExternalDepsPackageId> external_id;
  std::optional<common::types::ObjectKey> external_key;
  if (external_deps_package.has_value()) {
    external_id = external_deps_package->first;
    external_key = std::move(external_deps_package->second.storage_key);
  }
  model::source_packages::UploadedPackage uploaded =
      co_await model::source_packages::upload_package(*runtime_, package,
                                                      application_storage_.modules, external_key);
  log::info(kTarget, "Upload of {} successful", storage::debug_string(uploaded.storage_key));
  log::info(kTarget, "Source package size: {}", uploaded.package_size.to_string());
  metrics::log_source_package_size_bytes_total(uploaded.package_size.zipped_size_bytes,
                                               uploaded.package_size.unzipped_size_bytes);
  co_return model::source_packages::SourcePackage{std::move(uploaded.storage_key), uploaded.sha256,
                                                  std::move(external_id), uploaded.package_size,
                                                  node_version};
}

runtime::Future<function_runner::AnalyzeResult> Application::analyze(
    model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
    model::source_packages::SourcePackage source_package,
    function_runner::EnvironmentVariables environment_variables,
    function_runner::EnvironmentVariables system_env_vars) const {
  // The deployment's variables replace the overrides of the canonical URLs.
  co_return co_await runner_->analyze(std::move(udf_config), std::move(modules),
                                      std::move(source_package), std::move(system_env_vars),
                                      std::move(environment_variables));
}

}  // namespace quorva::application
