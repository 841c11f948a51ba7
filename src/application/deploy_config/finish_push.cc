// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The last step of a staged push: make the deployment match the start step's answer in one
// transaction with one audit event. The client carried that answer between the steps; the
// environment it was evaluated against is checked again here, since it may have changed since.
#include <fmt/format.h>

#include <map>
#include <utility>

#include "application/admin.h"
#include "application/application.h"
#include "application/audit_logging.h"
#include "application/deploy_config/push_types.h"
#include "application/deploy_config/types.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/auth/auth.h"
#include "model/deployment_audit_log/push_diffs.h"
#include "model/components/config/component_config.h"
#include "model/components/config/definition_config.h"
#include "model/environment_variables/environment_variables.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application {

namespace {

namespace cc = common::components;
namespace mc = model::components;
namespace sp = model::source_packages;

constexpr const char* kFinishPushWriteSource = "finish_push";

using DownloadedPackages = std::map<cc::ComponentDefinitionPath, sp::DownloadedPackage>;

// The environment the push was evaluated against must still be the deployment's, and the root
// must find every variable it requires, each valid.
runtime::Future<void> check_environment(database::Transaction& tx,
                                        const deploy_config::StartPushResponse& start_push) {
  std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue> current =
      co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all();
  if (current != start_push.environment_variables) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "RaceDetected", "Environment variables have changed during push"));
  }
  auto root = start_push.analysis.find(cc::ComponentDefinitionPath());
  if (root == start_push.analysis.end()) co_return;
  const cc::ComponentDefinitionMetadata& definition = root->second.definition;
  std::vector<std::string> missing;
  for (std::string& name : definition.required_env_var_names()) {
    bool set = false;
    for (const auto& [present, value] : current) {
      if (present.as_str() == name) {
        set = true;
        break;
      }
    }
    if (!set) missing.push_back(std::move(name));
  }
  if (!missing.empty()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "MissingEnvironmentVariables",
        fmt::format("Required environment variables are not set: {}. Set them in the Quorva "
                    "dashboard or CLI before pushing.",
                    fmt::join(missing, ", "))));
  }
  validate_env_var_values(current, definition.env_vars);
}

runtime::Future<std::optional<sp::NodeVersion>> latest_node_version(database::Transaction& tx) {
  std::optional<sp::SourcePackagePtr> latest =
      co_await sp::SourcePackageModel(tx, value::TableNamespace::global()).get_latest();
  if (!latest) co_return std::nullopt;
  co_return (*latest)->value().node_version;
}

runtime::Future<Audited<deploy_config::FinishPushDiff>> finish_push_body(
    database::Transaction& tx, const deploy_config::StartPushResponse& start_push,
    const DownloadedPackages& downloaded,
    const std::optional<model::deployment_audit_log::PushMessage>& message) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("finish_push_tx");
  co_await check_environment(tx, start_push);

  std::vector<common::auth::AuthInfo> providers = start_push.app_auth;
  model::auth::AuthDiff auth_diff = co_await model::auth::AuthInfoModel(tx).put(std::move(providers));
  const std::optional<sp::NodeVersion> previous_version = co_await latest_node_version(tx);

  mc::DefinitionsDiff definitions =
      co_await mc::ComponentDefinitionConfigModel(tx).apply_component_definitions_diff(
          start_push.analysis, start_push.component_definition_packages, downloaded);
  mc::ComponentDiffs component_diffs = co_await mc::ComponentConfigModel(tx).apply_component_tree_diff(
      start_push.app, std::move(definitions.udf_configs_by_definition), start_push.schema_change,
      std::move(definitions.modules_by_definition));
  const std::optional<sp::NodeVersion> next_version = co_await latest_node_version(tx);

  model::deployment_audit_log::PushComponentDiffs push_diffs{auth_diff, component_diffs, message,
                                                             std::nullopt};
  if (previous_version != next_version) {
    push_diffs.node_version_diff = sp::NodeVersionDiff{previous_version, next_version};
  }
  DeploymentAuditLogEvent event =
      DeploymentAuditLogEvent::push_config_with_components(std::move(push_diffs));
  deploy_config::FinishPushDiff diff{std::move(auth_diff), std::move(definitions.definition_diffs),
                                     std::move(component_diffs)};
  co_return Audited<deploy_config::FinishPushDiff>{std::move(diff), AuditLogEvents{std::move(event)}};
}

}  // namespace

runtime::Future<deploy_config::FinishPushDiff> Application::finish_push(
    Identity identity, deploy_config::StartPushResponse start_push, RequestMetadata request_metadata,
    std::optional<model::deployment_audit_log::PushMessage> message) const {
  // Once, outside the retries: an attempt only re-runs the transaction.
  DownloadedPackages downloaded;
  for (const auto& [path, package] : start_push.component_definition_packages) {
    downloaded.emplace(path,
                       co_await sp::download_package(application_storage_.modules, package));
  }

  auto attempt = [&](database::Transaction& tx) -> runtime::Future<Audited<deploy_config::FinishPushDiff>> {
    co_return co_await ::quorva::application::insert_deployment_audit_log_events(
        tx, request_metadata, [&](database::Transaction& t) {
          return finish_push_body(t, start_push, downloaded, message);
        });
  };
  // A push is not accounted as function usage.
  std::shared_ptr<database::FunctionUsageTracker> usage;
  std::optional<database::OccRetryResult<Audited<deploy_config::FinishPushDiff>>> committed;
  try {
    committed = co_await database_.execute_with_retries(
        std::move(identity), common::knobs::FINISH_PUSH_MAX_OCC_FAILURES.get(),
        sync_types::Backoff(database::kOccInitialBackoff, database::kOccMaxBackoff), usage,
        [](const errors::Error& e) { return errors::is_occ(e); },
        database::WriteSource::system(kFinishPushWriteSource), attempt);
  } catch (const errors::Error& e) {
    std::optional<errors::OccInfo> info = errors::occ_info(e);
    if (info && info->write_source == kFinishPushWriteSource) {
      throw errors::Error(e).context(errors::ErrorMetadata::bad_request(
          "ConcurrentPush",
          "Are you running multiple `npx quorva dev` processes in the same directory?"));
    }
    throw;
  }
  send_committed_audit_log_events(audit_log_sender(*this), committed->value.second, committed->ts);
  co_return std::move(committed->value.first);
}

}  // namespace quorva::application
