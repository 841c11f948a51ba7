#include "udf/access.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "common/version/deprecation_threshold.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "model/backend_state/backend_state.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"

namespace quorva::udf {

namespace {

using common::components::PublicFunctionPath;
using common::functions::AllowedVisibility;
using common::functions::UdfType;
using common::identity::Identity;
using keybroker::DeploymentOp;

bool is_public_caller(const Identity& identity) {
  return std::holds_alternative<Identity::User>(identity.variant()) ||
         std::holds_alternative<Identity::Unknown>(identity.variant());
}

std::pair<common::components::ComponentPath, sync_types::CanonicalizedUdfPath> component_and_path(
    const PublicFunctionPath& path) {
  if (const auto* e = path.root_export())
    return {common::components::ComponentPath::root(), e->path};
  if (const auto* c = path.component()) return {c->component, c->udf_path};
  const auto* r = path.resolved_component();
  return {r->component_path, r->udf_path};
}

DeploymentOp internal_op(UdfType t) {
  switch (t) {
    case UdfType::Query:
      return DeploymentOp::RunInternalQueries;
    case UdfType::Mutation:
      return DeploymentOp::RunInternalMutations;
    case UdfType::Action:
    case UdfType::HttpAction:
      return DeploymentOp::RunInternalActions;
  }
  return DeploymentOp::RunInternalActions;
}

std::string unsupported_version_message() {
  const semver::Version& t = common::version::DEPRECATION_THRESHOLD().npm.unsupported;
  return fmt::format(
      "Quorva functions at or below version {}.{}.{} are no longer supported. Update your Quorva "
      "npm package and then push your functions again with `npx quorva deploy` or `npx quorva "
      "dev`.",
      t.major, t.minor, t.patch);
}

}  // namespace

CheckFailure VisibilityInfo::check_access(AllowedVisibility allowed, const Identity& identity,
                                          UdfType udf_type, const PublicFunctionPath& path) const {
  if (std::holds_alternative<Identity::ActingUser>(identity.variant())) {
    keybroker::require_operation(identity, DeploymentOp::ActAsUser);
  }
  const bool is_public = is_public_caller(identity);
  if (is_system) {
    if (is_public) return missing_or_internal_error(path);
    return std::nullopt;
  }
  if (allowed == AllowedVisibility::All) return std::nullopt;
  if (!visibility) throw errors::Error("No visibility found for analyzed function");
  if (*visibility == model::modules::Visibility::Internal) {
    if (is_public) return missing_or_internal_error(path);
    keybroker::require_operation(identity, internal_op(udf_type));
    return std::nullopt;
  }
  if (component.is_root()) return std::nullopt;
  if (is_public) return missing_or_internal_error(path);
  keybroker::require_operation(
      identity, udf_type == UdfType::Query ? DeploymentOp::ViewData : DeploymentOp::WriteData);
  return std::nullopt;
}

errors::JsError missing_or_internal_error(const PublicFunctionPath& path) {
  auto [component, udf_path] = component_and_path(path);
  std::string component_part =
      component.is_root() ? std::string() : fmt::format(" in '{}'", component.to_string());
  std::string msg = fmt::format("Could not find public function for '{}'{}.",
                                udf_path.strip().to_string(), component_part);
  if (common::knobs::UDF_404_ON_BAD_PATH.get()) {
    throw errors::into_error(
        errors::ErrorMetadata::not_found("FunctionPathNotFound", std::move(msg)));
  }
  return errors::JsError(std::move(msg));
}

bool should_block_path(const common::components::ResolvedComponentFunctionPath& path) {
  if (!path.component.is_root()) return false;
  return path.udf_path.to_string().starts_with("betterAuth/");
}

const semver::Version& MIN_NPM_VERSION_FOR_BETTER_AUTH() {
  static const semver::Version v{1, 28, 2, {}, {}};
  return v;
}

runtime::Future<std::variant<semver::Version, errors::JsError>> udf_version(
    const common::components::ResolvedComponentFunctionPath& path, database::Transaction& tx) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("udf::validation::udf_version::{{closure}}");
  model::config::UdfConfigModel configs(tx, model::modules::component_namespace(path.component));
  auto config = co_await configs.get();
  if (config) {
    const semver::Version& version = (**config)->server_version;
    if (version > common::version::DEPRECATION_THRESHOLD().npm.unsupported) co_return version;
    co_return errors::JsError(unsupported_version_message());
  }
  auto module = co_await model::modules::ModuleModel(tx).get_metadata_for_function_by_id(path);
  if (module) {
    const model::modules::ModuleMetadata& m = (*module)->value();
    if (!m.analyze_result || m.find_analyzed_function(path.udf_path).has_value()) {
      co_return errors::JsError(unsupported_version_message());
    }
  }
  co_return missing_or_internal_error(PublicFunctionPath(path));
}

runtime::Future<CheckFailure> fail_while_not_running(database::Transaction& tx) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "udf::validation::fail_while_not_running::{{closure}}");
  auto state = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  if (state->value().is_paused()) {
    co_return errors::JsError(
        "Cannot run functions while this deployment is paused. Resume the deployment in the "
        "dashboard settings to allow functions to run.");
  }
  if (state->value().is_usage_limit_disabled()) {
    co_return errors::JsError(
        "This deployment has been disabled because it exceeded a configured usage limit. Update "
        "or disable the usage limit in the Quorva dashboard in deployment settings to resume "
        "function execution.");
  }
  co_return std::nullopt;
}

}  // namespace quorva::udf
