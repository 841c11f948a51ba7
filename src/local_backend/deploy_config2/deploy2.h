#pragma once
// The staged push endpoints, POST under /api/deploy2 (in the push layers: MAX_PUSH_BYTES over
// the decoded body, compressed bodies decoded):
//   start_push              StartPushRequest  -> the start-push answer
//   evaluate_push           StartPushRequest  -> {"schemaChange": ...}, nothing written
//   evaluate_schema         StartPushRequest  -> the per-component schema prediction
//   wait_for_schema         WaitForSchemaRequest -> the schema status (after at most "timeoutMs",
//                           10000 by default)
//   finish_push             FinishPushRequest -> the finish diff (an empty one in a dry run)
//   report_push_completed   ReportPushCompletedRequest -> null; the spans are logged at debug
// The server keeps nothing between the steps: what the finish step needs comes back in its body.
//
// Each endpoint reads its body, resolves the body's "adminKey" and requires the `Deploy`
// operation before any other work. A push body that cannot become a project configuration is
// BadRequest "InvalidConfig" with the failure's text. Failures of the pipeline in start_push,
// evaluate_push and finish_push keep their code and tag, their message prefixed "Hit an error
// while pushing: "; the other endpoints pass failures on unchanged.
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend::deploy_config2 {

runtime::Future<common::http::Response> start_push(LocalAppState state,
                                                   common::http::Request& request);
runtime::Future<common::http::Response> evaluate_push(LocalAppState state,
                                                      common::http::Request& request);
runtime::Future<common::http::Response> evaluate_schema(LocalAppState state,
                                                        common::http::Request& request);
runtime::Future<common::http::Response> wait_for_schema(LocalAppState state,
                                                        common::http::Request& request);
runtime::Future<common::http::Response> finish_push(LocalAppState state,
                                                    common::http::Request& request);
runtime::Future<common::http::Response> report_push_completed_handler(
    LocalAppState state, common::http::Request& request);

// The six routes above, paths relative to /api.
void add_deploy2_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::deploy_config2
