#include "application/application.h"

#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"

namespace quorva::application {

namespace {
constexpr std::string_view kTarget = "application";
}  // namespace

// ---- Worker handles ---------------------------------------------------------------------------

void TaskHandle::shutdown() const {
  std::lock_guard lock(state_->mu);
  if (state_->handle) state_->handle->shutdown();
}

bool TaskHandle::is_empty() const {
  std::lock_guard lock(state_->mu);
  return state_->handle == nullptr;
}

runtime::Future<void> OptionalTaskHandle::shutdown_and_join() const {
  std::unique_ptr<runtime::SpawnHandle> handle;
  {
    std::lock_guard lock(state_->mu);
    handle = std::move(state_->handle);
  }
  if (!handle) co_return;
  handle->shutdown();
  try {
    co_await handle->join();
  } catch (const errors::Error& e) {
    // Cancelled by the shutdown: stopped. Any other end is the task's failure.
    const auto* join = e.find<runtime::JoinError>();
    if (join == nullptr || !join->is_canceled()) throw;
  }
}

bool OptionalTaskHandle::is_empty() const {
  std::lock_guard lock(state_->mu);
  return state_->handle == nullptr;
}

// ---- The record ------------------------------------------------------------------------------

Application::Application(
    runtime::RuntimePtr runtime, database::Database database,
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_log::FunctionExecutionLog function_log,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
    ApplicationStorage application_storage,
    std::shared_ptr<usage_tracking::UsageCounter> usage_tracking,
    std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger,
    std::shared_ptr<usage_limits::UsageMeter> usage_meter, keybroker::KeyBroker key_broker,
    DeploymentMetadata deployment_metadata, WorkerHandles worker_handles,
    function_log::LogVisibilityPtr log_visibility,
    std::set<common::env_vars::EnvVarName> system_env_var_names,
    std::shared_ptr<authentication::ApplicationAuth> app_auth,
    std::shared_ptr<log_streaming::LogManagerClient> log_manager_client,
    std::shared_ptr<AuditLogClient> audit_log_client,
    std::shared_ptr<http_client::CachedHttpClient> cached_http_client)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      runner_(std::move(runner)),
      function_log_(std::move(function_log)),
      file_storage_(std::move(file_storage)),
      application_storage_(std::move(application_storage)),
      usage_tracking_(std::move(usage_tracking)),
      usage_event_logger_(std::move(usage_event_logger)),
      usage_meter_(std::move(usage_meter)),
      key_broker_(std::move(key_broker)),
      deployment_metadata_(std::move(deployment_metadata)),
      worker_handles_(std::move(worker_handles)),
      log_visibility_(std::move(log_visibility)),
      system_env_var_names_(std::move(system_env_var_names)),
      app_auth_(std::move(app_auth)),
      log_manager_client_(std::move(log_manager_client)),
      audit_log_client_(std::move(audit_log_client)),
      cached_http_client_(std::move(cached_http_client)) {}

}  // namespace quorva::application
