#pragma once
// The bodies of the tasks on which the application runs actions ("run_action") and HTTP actions
// ("run_http_action"). A task owns everything its run needs, runs it through the dispatcher and
// sends the outcome over a one-shot channel to whoever still waits. Nobody waiting is not an
// error: an undelivered action outcome is dropped, an undelivered HTTP-action error is logged and
// reported to the error tracker (its client has gone and would otherwise never hear of it).
#include <memory>
#include <variant>

#include "application/application_function_runner/application_function_runner.h"
#include "base/error/error.h"
#include "common/component_refs/function_paths.h"
#include "common/execution_context/request_context.h"
#include "common/functions/function_caller.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "sync_types/serialized_args.h"
#include "udf/http_action.h"

namespace quorva::application {

// What a run task answers: the dispatcher's result, or the error its run failed with.
template <typename T>
using TaskOutcome = std::variant<T, errors::Error>;
using ActionTaskOutcome = TaskOutcome<application_function_runner::ActionRunResult>;
using HttpActionTaskOutcome = TaskOutcome<udf::HttpActionResult>;

struct ActionTask {
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner;
  common::execution_context::RequestContext request;
  common::components::PublicFunctionPath path;
  sync_types::SerializedArgs args;
  common::identity::Identity identity;
  common::functions::FunctionCaller caller;
  runtime::OneShotSender<ActionTaskOutcome> sender;

  runtime::Future<void> run();
};

struct HttpActionTask {
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner;
  common::execution_context::RequestContext request;
  udf::HttpActionRequest http_request;
  udf::HttpActionResponseStreamer response_streamer;
  common::identity::Identity identity;
  common::functions::FunctionCaller caller;
  runtime::OneShotSender<HttpActionTaskOutcome> sender;

  runtime::Future<void> run();
};

}  // namespace quorva::application
