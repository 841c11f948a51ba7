#pragma once
// Stopping scheduled functions (`WriteData`, empty 200 bodies):
//   - POST cancel_job {"id", "componentId"}: one job, by its `_scheduled_jobs` id, with one
//     "cancel_scheduled_function" event; committed as "cancel_job", conflicts retried;
//   - POST cancel_all_jobs {"componentId", "componentPath", "udfPath", "startNextTs",
//     "endNextTs"}: every open job of the component (of one function when "udfPath" is given,
//     whose component path is "componentPath", the root when absent) due in [start, end), in
//     batches of MAX_JOBS_CANCEL_BATCH, each its own commit "application_cancel_all_jobs" with one
//     event when it cancelled any; conflicts retried per batch;
//   - POST delete_scheduled_functions_table {"componentId"} (documented): both scheduled-job
//     tables of the component replaced by empty ones with their indexes, one
//     "delete_scheduled_jobs_table" event, not retried.
// Bodies may be given as arrays of their fields in order; unknown keys are skipped.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/message.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::scheduling {

struct CancelJobRequest {
  std::string id;
  std::optional<std::string> component_id;
  static CancelJobRequest read(json::Reader& r, const json::PathStep& step);
};

struct CancelAllJobsRequest {
  std::optional<std::string> component_id;
  std::optional<std::string> component_path;
  std::optional<std::string> udf_path;
  std::optional<uint64_t> start_next_ts;
  std::optional<uint64_t> end_next_ts;
  static CancelAllJobsRequest read(json::Reader& r, const json::PathStep& step);
};

struct DeleteScheduledFunctionsTableRequest {
  std::optional<std::string> component_id;
  static DeleteScheduledFunctionsTableRequest read(json::Reader& r, const json::PathStep& step);
};

runtime::Future<common::http::Response> cancel_job(LocalAppState state,
                                                   common::http::Request& request);
runtime::Future<common::http::Response> cancel_all_jobs(LocalAppState state,
                                                        common::http::Request& request);
runtime::Future<common::http::Response> delete_scheduled_functions_table(
    LocalAppState state, common::http::Request& request);

// cancel_job and cancel_all_jobs on `routes`.
void add_routes(common::http::Router& routes, const LocalAppState& state);

}  // namespace quorva::local_backend::scheduling
