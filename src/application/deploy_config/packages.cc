// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The packages of a push: the external dependency package of its Node modules (reused when one
// of the newest was built from the same dependencies), and the source packages of the app and
// of every component definition.
#include <fmt/format.h>

#include <utility>

#include "application/application.h"
#include "application/metrics.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::application {

namespace {

constexpr std::string_view kTarget = "application";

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

}  // namespace quorva::application
