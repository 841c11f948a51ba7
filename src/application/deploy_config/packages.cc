// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The packages of a push: the external dependency package of its Node modules (reused when one
// of the newest was built from the same dependencies), and the source packages of the app and
// of every component definition.
#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "application/application.h"
#include "application/deploy_config/types.h"
#include "application/metrics.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/async_semaphore.h"
#include "common/runtime/join_both.h"
#include "common/runtime/join_set.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application {

namespace {

using common::components::ComponentDefinitionPath;
using model::config::ModuleConfig;
using model::external_packages::ExternalDepsPackage;
using model::source_packages::ExternalDepsPackageId;
using model::source_packages::SourcePackage;

constexpr std::string_view kTarget = "application";

using ComponentUpload = std::pair<ComponentDefinitionPath, SourcePackage>;
using ExternalDeps = std::optional<std::pair<ExternalDepsPackageId, ExternalDepsPackage>>;

// What the app's branch of `upload_packages` yields.
struct AppUpload {
  ExternalDeps external_deps;
  SourcePackage package;
  // The changed function modules, then the restored ones.
  std::vector<ModuleConfig> functions;
};

// The permits of one push's uploads. A value of 0 would let nothing start: it runs as 1.
size_t upload_permits() {
  const size_t permits = common::knobs::APPLICATION_MAX_CONCURRENT_UPLOADS.get();
  if (permits > 0) return permits;
  static std::once_flag warned;
  std::call_once(warned, [] {
    log::warn(kTarget,
              "APPLICATION_MAX_CONCURRENT_UPLOADS is 0, which would let no upload start; "
              "uploading one package at a time");
  });
  return 1;
}

// One permit of the limiter, held until it goes out of scope (also when the task is aborted).
class Permit {
 public:
  static runtime::Future<Permit> acquire(std::shared_ptr<runtime::AsyncSemaphore> limiter) {
    co_await limiter->acquire();
    co_return Permit(std::move(limiter));
  }
  Permit(Permit&& other) noexcept : limiter_(std::move(other.limiter_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (limiter_) limiter_->release();
  }

 private:
  explicit Permit(std::shared_ptr<runtime::AsyncSemaphore> limiter)
      : limiter_(std::move(limiter)) {}
  std::shared_ptr<runtime::AsyncSemaphore> limiter_;
};

std::vector<ModuleConfig> copies(const model::components::ModuleRefs& refs) {
  // The sources are shared, not copied.
  std::vector<ModuleConfig> out;
  out.reserve(refs.size());
  for (const ModuleConfig& m : refs) out.push_back(m);
  return out;
}

runtime::Future<ComponentUpload> upload_component(Application app,
                                                  std::shared_ptr<runtime::AsyncSemaphore> limiter,
                                                  ComponentDefinitionPath definition_path,
                                                  std::vector<ModuleConfig> modules) {
  Permit permit = co_await Permit::acquire(std::move(limiter));
  // Component packages carry neither a dependency package nor a Node version.
  SourcePackage package = co_await app.upload_package(modules, std::nullopt, std::nullopt);
  co_return ComponentUpload(std::move(definition_path), std::move(package));
}

// Every component upload, in the order they finish; the first failure ends the collection.
runtime::Future<std::vector<ComponentUpload>> collect_uploads(
    runtime::JoinSet<ComponentUpload>& uploads, size_t expected) {
  std::vector<ComponentUpload> out;
  out.reserve(expected);
  while (std::optional<runtime::TaskOutcome<ComponentUpload>> next = co_await uploads.join_next()) {
    if (next->is_canceled()) throw errors::Error("An upload_package task was cancelled");
    if (next->is_error()) std::rethrow_exception(next->error());
    out.push_back(std::move(next->value()));
  }
  co_return out;
}

errors::Error conflict(std::string_view tag, std::string_view message) {
  return errors::into_error(errors::ErrorMetadata::conflict(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::string(message))));
}

}  // namespace

runtime::Future<std::pair<model::source_packages::ExternalDepsPackageId,
                          model::external_packages::ExternalDepsPackage>>
Application::build_external_node_deps(std::vector<common::functions::NodeDependency> deps) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application::build_external_node_deps");
  std::optional<std::pair<model::source_packages::ExternalDepsPackageId,
                          model::external_packages::ExternalDepsPackage>>
      cached;
  {
    // Only read: released without a commit.
    database::Transaction tx = co_await begin(Identity::system());
    std::vector<common::functions::NodeDependency> wanted = deps;
    cached = co_await model::external_packages::ExternalPackagesModel(tx).get_cached_package_match(
        std::move(wanted));
  }
  if (cached.has_value()) {
    log::info(kTarget, "Cache hit for external deps package!");
    metrics::log_external_deps_package(true);
    co_return std::move(*cached);
  }
  metrics::log_external_deps_package(false);
  log::info(kTarget, "Cache miss for external deps package, running build_deps...");

  std::vector<common::functions::NodeDependency> to_build = deps;
  node_executor::BuildDepsResult built = co_await runner_->build_deps(std::move(to_build));
  if (auto* thrown = std::get_if<errors::JsError>(&built)) {
    std::string text = thrown->to_string();
    throw errors::Error(std::move(*thrown))
        .context(errors::ErrorMetadata::bad_request(
            "InvalidExternalModules",
            fmt::format("Loading the pushed modules encountered the following error:\n{}", text)));
  }
  auto& package = std::get<node_executor::BuiltDependencies>(built);
  // The list as requested, repeated names and all.
  model::external_packages::ExternalDepsPackage record{std::move(package.key), package.sha256,
                                                       std::move(deps), package.package_size};
  model::source_packages::ExternalDepsPackageId id = co_await _upload_external_deps_package(record);
  co_return std::make_pair(std::move(id), std::move(record));
}

runtime::Future<model::source_packages::ExternalDepsPackageId>
Application::_upload_external_deps_package(
    model::external_packages::ExternalDepsPackage package) const {
  database::Transaction tx = co_await begin(Identity::system());
  model::source_packages::ExternalDepsPackageId id =
      co_await model::external_packages::ExternalPackagesModel(tx).put(std::move(package));
  (void)co_await commit(std::move(tx),
                        database::WriteSource::system("upload_exteral_deps_package"));
  co_return id;
}

runtime::Future<UploadedPackages> Application::upload_packages(
    const deploy_config::ProjectConfig& config) const {
  auto span =
      common::tracing::Span::enter_with_local_parent("application::Application::upload_packages");
  auto limiter = std::make_shared<runtime::AsyncSemaphore>(upload_permits());

  // The component uploads start at once, each waiting for its permit.
  runtime::JoinSet<ComponentUpload> uploads;
  for (const model::components::ComponentDefinitionConfig& definition :
       config.component_definitions) {
    uploads.spawn("upload_package", upload_component(*this, limiter, definition.definition_path,
                                                     copies(definition.modules())));
  }
  const size_t component_count = config.component_definitions.size();

  auto app_branch = [&]() -> runtime::Future<AppUpload> {
    try {
      Permit permit = co_await Permit::acquire(limiter);
      ExternalDeps external_deps;
      if (!config.node_dependencies.empty()) {
        external_deps = co_await build_external_node_deps(config.node_dependencies);
      }
      std::vector<ModuleConfig> functions = config.app_definition.functions;
      if (!config.app_definition.unchanged_module_hashes.empty()) {
        std::vector<ModuleConfig> restored =
            co_await restore_unchanged_modules(config.app_definition.unchanged_module_hashes);
        for (ModuleConfig& m : restored) functions.push_back(std::move(m));
      }
      std::vector<ModuleConfig> modules = copies(config.app_definition.all_modules(functions));
      ExternalDeps for_package = external_deps;
      SourcePackage package =
          co_await upload_package(modules, std::move(for_package), config.node_version);
      co_return AppUpload{std::move(external_deps), std::move(package), std::move(functions)};
    } catch (...) {
      // The collector then ends at once instead of waiting for uploads nobody wants.
      uploads.abort_all();
      throw;
    }
  };
  auto [app, components] =
      co_await runtime::try_join_both(app_branch(), collect_uploads(uploads, component_count));
  ExternalDeps& external_deps = app.external_deps;
  SourcePackage& app_package = app.package;

  model::source_packages::PackageSize total = app_package.package_size;
  if (external_deps.has_value()) total = total + external_deps->second.package_size;
  for (const ComponentUpload& upload : components) total = total + upload.second.package_size;
  total.verify_size();

  UploadedPackages uploaded;
  std::map<ComponentDefinitionPath, SourcePackage>& packages =
      uploaded.component_definition_packages;
  packages.emplace(ComponentDefinitionPath(), std::move(app_package));
  for (ComponentUpload& upload : components) {
    if (!packages.emplace(std::move(upload.first), std::move(upload.second)).second) {
      throw errors::Error(
          "Condition failed: `component_definition_packages.insert(definition_path, "
          "component_pkg).is_none()`");
    }
  }
  if (external_deps.has_value()) uploaded.external_deps_id = external_deps->first;
  uploaded.app_modules = std::move(app.functions);
  co_return uploaded;
}

runtime::Future<std::vector<ModuleConfig>> Application::restore_unchanged_modules(
    const std::vector<model::config::ModuleHashConfig>& unchanged) const {
  const common::components::ComponentId root = common::components::ComponentId::root();
  std::optional<model::source_packages::SourcePackagePtr> latest;
  std::map<sync_types::CanonicalizedModulePath, model::modules::ModuleMetadataPtr> rows;
  {
    database::Transaction tx = co_await begin(Identity::system());
    // The newest of the packages the app's modules point to.
    latest =
        co_await model::source_packages::SourcePackageModel(tx, value::TableNamespace::global())
            .get_latest();
    for (model::modules::ModuleMetadataPtr& row :
         co_await model::modules::ModuleModel(tx).get_all_metadata(root)) {
      sync_types::CanonicalizedModulePath path = (*row)->path;
      rows.insert_or_assign(std::move(path), std::move(row));
    }
    (void)std::move(tx).into_token();
  }
  if (!latest.has_value()) {
    throw errors::Error("Failed to download source package for root component.");
  }
  model::source_packages::DownloadedPackage downloaded =
      co_await model::source_packages::download_package(application_storage_.modules,
                                                        (**latest).value());
  std::vector<ModuleConfig> restored;
  restored.reserve(unchanged.size());
  for (const model::config::ModuleHashConfig& hash : unchanged) {
    const sync_types::CanonicalizedModulePath path = hash.path;
    auto module = downloaded.find(path);
    if (module == downloaded.end()) {
      throw conflict("MissingExistingModule", "Could not find existing unchanged module.");
    }
    auto row = rows.find(path);
    if (row == rows.end()) {
      throw conflict("MissingExistingModuleMetadata", "Missing metadata for existing module.");
    }
    if ((*row->second)->sha256 != hash.sha256) {
      throw conflict("ExistingModuleHashConflict", "Existing module hash does not match.");
    }
    if ((*row->second)->environment != hash.environment) {
      throw conflict("ExistingModuleEnvConflict", "Existing module environment does not match.");
    }
    restored.push_back(module->second);
  }
  co_return restored;
}

}  // namespace quorva::application
