// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/scheduling.h"

#include <utility>

#include "application/admin.h"
#include "application/audit_logging.h"
#include "application/cancel_jobs.h"
#include "common/component_refs/component_id_text.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "database/bootstrap_model/table_replacement.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/parse.h"
#include "model/modules/module_model.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::local_backend::scheduling {

namespace http = common::http;
namespace cc = common::components;
namespace audit_events = model::deployment_audit_log::audit_events;
using common::identity::Identity;

namespace {

std::optional<uint64_t> read_optional_u64_at(json::Reader& r, const json::PathStep& step) {
  return json::at_step(step, [&]() -> std::optional<uint64_t> {
    if (json::read_null_if_present(r)) return std::nullopt;
    return json::read_int<uint64_t>(r, "u64");
  });
}

[[noreturn]] void refuse(const char* tag, const char* message) {
  throw errors::into_error(
      errors::ErrorMetadata::bad_request(errors::ErrorText(tag), errors::ErrorText(message)));
}

}  // namespace

CancelJobRequest CancelJobRequest::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"id", "componentId"};
  static constexpr size_t kRequired[] = {0};
  CancelJobRequest out;
  read_record(r, step, "struct CancelJobRequest", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 0) {
                  out.id = read_string_at(r, at);
                } else {
                  out.component_id = read_optional_string_at(r, at);
                }
              });
  return out;
}

CancelAllJobsRequest CancelAllJobsRequest::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"componentId", "componentPath", "udfPath",
                                                 "startNextTs", "endNextTs"};
  CancelAllJobsRequest out;
  read_record(r, step, "struct CancelAllJobsRequest", kFields, {},
              [&](size_t field, const json::PathStep& at) {
                switch (field) {
                  case 0:
                    out.component_id = read_optional_string_at(r, at);
                    break;
                  case 1:
                    out.component_path = read_optional_string_at(r, at);
                    break;
                  case 2:
                    out.udf_path = read_optional_string_at(r, at);
                    break;
                  case 3:
                    out.start_next_ts = read_optional_u64_at(r, at);
                    break;
                  default:
                    out.end_next_ts = read_optional_u64_at(r, at);
                }
              });
  return out;
}

DeleteScheduledFunctionsTableRequest DeleteScheduledFunctionsTableRequest::read(
    json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"componentId"};
  DeleteScheduledFunctionsTableRequest out;
  read_record(r, step, "struct DeleteScheduledFunctionsTableRequest", kFields, {},
              [&](size_t, const json::PathStep& at) {
                out.component_id = read_optional_string_at(r, at);
              });
  return out;
}

runtime::Future<http::Response> cancel_job(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  CancelJobRequest body = (co_await http::extract_json<CancelJobRequest>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteData);
  const cc::ComponentId component = parse_component_id(body.component_id);

  auto action = [&body, component](database::Transaction& tx)
      -> runtime::Future<application::Audited<bool>> {
    cc::ComponentPath path = application::requested_component_path(tx, component);
    const value::TableNamespace ns = model::modules::component_namespace(component);
    const value::ResolvedDocumentId id =
        parse_document_id(body.id, tx.table_mapping().namespace_view(ns),
                          model::scheduled_jobs::ScheduledJobsTable::table_name());
    std::optional<std::string> function_path;
    if (auto row = co_await tx.get(id)) {
      function_path = model::scheduled_jobs::ScheduledJobMetadata::from_object(row->value())
                          .path.udf_path.to_string();
    }
    co_await model::scheduled_jobs::SchedulerModel(tx, ns).cancel(id);
    application::AuditLogEvents events{{audit_events::CancelScheduledFunction{
        cc::serialize_to_string(component), std::move(path), body.id, std::move(function_path)}}};
    co_return application::Audited<bool>{true, std::move(events)};
  };
  (void)co_await application::execute_with_audit_log_events_and_occ_retries(
      state.application.database(), application::audit_log_sender(state.application),
      std::move(identity), std::move(metadata), database::WriteSource::system("cancel_job"),
      action);
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> cancel_all_jobs(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  CancelAllJobsRequest body = (co_await http::extract_json<CancelAllJobsRequest>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteData);

  application::CancelAllJobsScope scope;
  if (body.udf_path) {
    try {
      scope.function = sync_types::CanonicalizedUdfPath::from_str(*body.udf_path);
    } catch (const errors::Error&) {
      refuse("InvaildUdfPath", "CancelAllJobs requires an optional canonicalized UdfPath");
    }
  }
  scope.component = parse_component_id(body.component_id);
  if (body.udf_path) scope.function_component = cc::ComponentPath::deserialize(body.component_path);
  constexpr uint64_t kMaxTs = (uint64_t{1} << 63) - 1;
  if (body.start_next_ts) {
    if (*body.start_next_ts > kMaxTs) {
      refuse("InvalidStartNextTs", "start_next_ts must be a valid timestamp");
    }
    scope.start = sync_types::Timestamp::from_u64(*body.start_next_ts);
  }
  if (body.end_next_ts) {
    if (*body.end_next_ts > kMaxTs) refuse("InvalidEndNextTs", "end_next_ts must be a valid timestamp");
    scope.end = sync_types::Timestamp::from_u64(*body.end_next_ts);
  }
  (void)co_await application::cancel_all_jobs(
      state.application.database(), application::audit_log_sender(state.application),
      std::move(identity), std::move(metadata), std::move(scope));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> delete_scheduled_functions_table(LocalAppState state,
                                                                 http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  DeleteScheduledFunctionsTableRequest body =
      (co_await http::extract_json<DeleteScheduledFunctionsTableRequest>(request)).value;
  const cc::ComponentId component = parse_component_id(body.component_id);
  require_operation(state, identity, keybroker::DeploymentOp::WriteData);

  database::Transaction tx = co_await state.application.begin(identity);
  cc::ComponentPath path = application::requested_component_path(tx, component);
  const value::TableNamespace ns = model::modules::component_namespace(component);
  co_await database::bootstrap_model::replace_with_empty_table(
      tx, ns, *database::erased_system_table<model::scheduled_jobs::ScheduledJobsTable>());
  co_await database::bootstrap_model::replace_with_empty_table(
      tx, ns, *database::erased_system_table<model::scheduled_jobs::ScheduledJobArgsTable>());
  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events{
      {audit_events::DeleteScheduledJobsTable{cc::serialize_to_string(component), std::move(path)}}};
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), std::move(metadata),
      database::WriteSource::system("delete_scheduled_jobs_table"));
  co_return http::Response(http::Status::ok);
}

void add_routes(http::Router& routes, const LocalAppState& state) {
  routes.post("/cancel_all_jobs",
              [state](http::Request& request) { return cancel_all_jobs(state, request); });
  routes.post("/cancel_job", [state](http::Request& request) { return cancel_job(state, request); });
}

}  // namespace quorva::local_backend::scheduling
