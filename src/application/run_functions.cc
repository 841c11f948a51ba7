// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Mutations, actions and HTTP actions through the facade.
#include <utility>

#include "application/action_tasks.h"
#include "application/application.h"
#include "application/function_runs.h"
#include "common/errors/js_error.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"

namespace quorva::application {

using application_function_runner::ActionError;
using application_function_runner::ActionReturn;
using application_function_runner::ActionRunResult;
using application_function_runner::MutationResult;
using application_function_runner::MutationRunError;
using application_function_runner::MutationRunReturn;
using common::functions::FunctionCaller;

bool runs_action_on_own_task(const FunctionCaller& caller) {
  switch (caller.kind()) {
    case FunctionCaller::Kind::SyncWorker:
    case FunctionCaller::Kind::HttpApi:
    case FunctionCaller::Kind::Tester:
    case FunctionCaller::Kind::HttpEndpoint:
      return true;
    case FunctionCaller::Kind::Cron:
    case FunctionCaller::Kind::Scheduler:
    case FunctionCaller::Kind::Action:
      return false;
  }
  return false;
}

runtime::Future<RedactedMutationResult> FunctionRuns::mutation_udf(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
    FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) const {
  const bool redact = co_await should_redact(identity, caller);
  const common::execution_context::RequestId request_id = request.request_id;
  std::optional<errors::Error> failure;
  try {
    MutationResult ran = co_await runner_->retry_mutation(
        std::move(request), std::move(path), std::move(args), std::move(identity),
        std::move(mutation_identifier), std::move(caller), mutation_queue_length);
    if (auto* returned = std::get_if<MutationRunReturn>(&ran)) {
      co_return RedactedMutationReturn{
          .value = std::move(returned->value),
          .log_lines = RedactedLogLines::from_log_lines(returned->log_lines, redact),
          .ts = returned->ts,
      };
    }
    MutationRunError& thrown = std::get<MutationRunError>(ran);
    co_return RedactedMutationError{
        .error = RedactedJsError(std::move(thrown.error), redact, request_id),
        .log_lines = RedactedLogLines::from_log_lines(thrown.log_lines, redact),
    };
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (!errors::is_deterministic_user_error(*failure)) throw std::move(*failure);
  co_return RedactedMutationError{
      .error =
          RedactedJsError(errors::JsError::from_error(std::move(*failure)), redact, request_id),
      .log_lines = {},
  };
}

runtime::Future<RedactedActionResult> FunctionRuns::action_udf(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    FunctionCaller caller) const {
  const bool redact = co_await should_redact(identity, caller);
  const common::execution_context::RequestId request_id = request.request_id;
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application<_>::action_udf::actions_future");
  std::optional<ActionRunResult> ran;
  if (!runs_action_on_own_task(caller)) {
    ran.emplace(co_await runner_->run_action(std::move(request), std::move(path), std::move(args),
                                             std::move(identity), std::move(caller)));
  } else {
    // The run goes on when the caller stops waiting (a client that disconnects).
    auto [sender, receiver] = runtime::oneshot<ActionTaskOutcome>();
    auto task = std::make_shared<ActionTask>(ActionTask{
        .runner = runner_,
        .request = std::move(request),
        .path = std::move(path),
        .args = std::move(args),
        .identity = std::move(identity),
        .caller = std::move(caller),
        .sender = std::move(sender),
    });
    runtime_->spawn_background(runtime::task_names::kRunAction,
                               [task]() -> runtime::Future<void> { co_await task->run(); });
    std::optional<ActionTaskOutcome> outcome = co_await receiver.recv();
    if (!outcome.has_value())
      throw errors::Error("run_action one shot sender dropped prematurely?");
    if (auto* error = std::get_if<errors::Error>(&*outcome)) throw std::move(*error);
    ran.emplace(std::move(std::get<ActionRunResult>(*outcome)));
  }
  if (auto* returned = std::get_if<ActionReturn>(&*ran)) {
    co_return RedactedActionReturn{
        .value = std::move(returned->value),
        .log_lines = RedactedLogLines::from_log_lines(returned->log_lines, redact),
    };
  }
  ActionError& thrown = std::get<ActionError>(*ran);
  co_return RedactedActionError{
      .error = RedactedJsError(std::move(thrown.error), redact, request_id),
      .log_lines = RedactedLogLines::from_log_lines(thrown.log_lines, redact),
  };
}

runtime::Future<void> FunctionRuns::http_action_udf(
    udf::HttpActionRequest request, udf::HttpActionResponseStreamer response_streamer,
    common::identity::Identity identity, common::execution_context::RequestContext request_context,
    FunctionCaller caller) const {
  const bool redact = co_await should_redact(identity, caller);
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application<_>::http_action_udf::http_actions_future");
  auto [sender, receiver] = runtime::oneshot<HttpActionTaskOutcome>();
  auto task = std::make_shared<HttpActionTask>(HttpActionTask{
      .runner = runner_,
      .request = std::move(request_context),
      .http_request = std::move(request),
      .response_streamer = response_streamer,
      .identity = std::move(identity),
      .caller = std::move(caller),
      .sender = std::move(sender),
  });
  runtime_->spawn_background(runtime::task_names::kRunHttpAction,
                             [task]() -> runtime::Future<void> { co_await task->run(); });
  std::optional<HttpActionTaskOutcome> outcome = co_await receiver.recv();
  if (!outcome.has_value()) {
    throw errors::Error("run_http_action one shot sender dropped prematurely?");
  }
  if (auto* error = std::get_if<errors::Error>(&*outcome)) throw std::move(*error);
  udf::HttpActionResult& result = std::get<udf::HttpActionResult>(*outcome);
  auto* thrown = std::get_if<errors::JsError>(&result);
  if (thrown == nullptr) co_return;
  // The action failed: the client gets the redacted error as the response, under a request id of
  // its own that the server's logs can be searched for.
  RedactedJsError redacted(std::move(*thrown), redact,
                           common::execution_context::RequestId::new_id(*runtime_));
  for (udf::HttpActionResponsePart& part : std::move(redacted).to_http_response_parts()) {
    if (response_streamer.send_part(std::move(part)).has_value()) {
      throw errors::Error("Failed to send the HTTP action's error response: the client has gone");
    }
  }
}

// ---- The application's members -----------------------------------------------------------------

runtime::Future<RedactedMutationResult> Application::mutation_udf(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity,
    std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
    FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.mutation_udf(std::move(request), std::move(path), std::move(args),
                                       std::move(identity), std::move(mutation_identifier),
                                       std::move(caller), mutation_queue_length);
}

runtime::Future<RedactedActionResult> Application::action_udf(RequestContext request,
                                                              PublicFunctionPath path,
                                                              sync_types::SerializedArgs args,
                                                              Identity identity,
                                                              FunctionCaller caller) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.action_udf(std::move(request), std::move(path), std::move(args),
                                     std::move(identity), std::move(caller));
}

runtime::Future<void> Application::http_action_udf(
    udf::HttpActionRequest http_request, udf::HttpActionResponseStreamer response_streamer,
    Identity identity, RequestContext request, FunctionCaller caller) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_await runs.http_action_udf(std::move(http_request), std::move(response_streamer),
                                std::move(identity), std::move(request), std::move(caller));
}

}  // namespace quorva::application
