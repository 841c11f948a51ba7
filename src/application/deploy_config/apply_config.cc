// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The write side of the single-step push: the root component's whole configuration in one
// transaction with its audit event. The protocol carries no components, so the component tree is
// brought back to the bare app afterwards.
#include <utility>

#include "application/application.h"
#include "application/audit_logging.h"
#include "application/deploy_config/environment.h"
#include "application/deploy_config/push_types.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/auth/auth.h"
#include "model/components/config/component_config.h"
#include "model/components/handles/function_handles.h"
#include "model/config/config_diff.h"
#include "model/cron_jobs/cron_model.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application {

namespace {

namespace bm = database::bootstrap_model;
namespace cc = common::components;

constexpr const char* kApplyConfigWriteSource = "apply_config";
// Fixed: the single-step push has no knob for it.
constexpr uint32_t kApplyConfigMaxFailures = 3;

}  // namespace

runtime::Future<std::pair<ConfigMetadataAndSchema, std::vector<DeploymentAuditLogEvent>>>
Application::_apply_config(
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    database::Transaction& tx, ApplyConfigArgs args) const {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("application::Application::_apply_config");
  const value::TableNamespace ns = value::TableNamespace::global();

  std::optional<value::ResolvedDocumentId> schema_id;
  if (args.schema_id) {
    tx.take_table_mapping_dep();
    try {
      schema_id = common::bootstrap_model::parse_schema_id(*args.schema_id, tx.table_mapping(), ns);
    } catch (errors::Error& e) {
      throw std::move(e).context(common::bootstrap_model::invalid_schema_id(*args.schema_id));
    }
  }

  deploy_config::DeploymentEnvironment environment =
      co_await deploy_config::read_deployment_environment(tx);
  std::vector<common::auth::AuthInfo> auth_info = co_await get_evaluated_auth_config(
      std::move(runner), std::move(environment.environment_variables),
      std::move(environment.system_env_var_overrides), std::move(args.auth_module),
      args.config_file);
  model::config::ConfigMetadata config_metadata =
      model::config::ConfigMetadata::from_file(args.config_file, auth_info);

  if (!bm::is_system_or_admin(tx)) {
    throw errors::into_error(bm::unauthorized_error("apply_config"));
  }
  const cc::ComponentId root = cc::ComponentId::root();
  model::config::ConfigDiff diff;
  const model::source_packages::SourcePackageId package_id =
      co_await model::source_packages::SourcePackageModel(tx, ns).put(std::move(args.source_package));
  diff.crons = co_await model::cron_jobs::CronModel(tx, root).apply(args.analyze_results);
  bm::SchemaModel schemas(tx, ns);
  diff.schema = co_await schemas.apply(schema_id);
  auto active = schemas.get_by_state(common::bootstrap_model::SchemaState::active());
  const common::schemas::DatabaseSchema* schema = active ? active->second.get() : nullptr;
  diff.indexes = model::config::ConfigIndexDiff::from_index_diff(
      co_await bm::IndexModel(tx).apply(ns, schema));
  std::optional<model::modules::AnalyzeResults> analysis = args.analyze_results;
  diff.modules = co_await model::modules::ModuleModel(tx).apply(
      root, std::move(args.modules), package_id, std::move(args.analyze_results));
  // The root's function handles follow its modules, as after a staged push.
  co_await model::components::FunctionHandlesModel(tx).apply_config_diff(root, std::move(analysis));
  diff.auth = co_await model::auth::AuthInfoModel(tx).put(auth_info);
  diff.server_version =
      co_await model::config::UdfConfigModel(tx, ns).set(std::move(args.udf_config));

  co_await model::components::ComponentConfigModel(tx).disable_components();

  ConfigMetadataAndSchema result{std::move(config_metadata),
                                 active ? std::optional(*active->second) : std::nullopt};
  std::vector<DeploymentAuditLogEvent> events{DeploymentAuditLogEvent::push_config(std::move(diff))};
  co_return std::pair{std::move(result), std::move(events)};
}

runtime::Future<ConfigMetadataAndSchema> Application::apply_config_with_retries(
    Identity identity, RequestMetadata request_metadata, ApplyConfigArgs args) const {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "application::Application::apply_config_with_retries");
  auto attempt = [&](database::Transaction& tx)
      -> runtime::Future<Audited<ConfigMetadataAndSchema>> {
    co_return co_await ::quorva::application::insert_deployment_audit_log_events(
        tx, request_metadata,
        [&](database::Transaction& t) { return _apply_config(runner_, t, args); });
  };
  auto committed = co_await database_.execute_with_retries(
      std::move(identity), kApplyConfigMaxFailures,
      sync_types::Backoff(database::kOccInitialBackoff, database::kOccMaxBackoff),
      std::shared_ptr<database::FunctionUsageTracker>(),
      [](const errors::Error& e) { return errors::is_occ(e); },
      database::WriteSource::system(kApplyConfigWriteSource), attempt);
  send_committed_audit_log_events(audit_log_sender(*this), committed.value.second, committed.ts);
  co_return std::move(committed.value.first);
}

}  // namespace quorva::application
