// The runner as a running action's way back into the server: the entry points of every callback
// and the bodies of the three that call functions (queries, mutations, actions).
//
// An entry point does no work when called: it hands back the pending call, whose body runs when
// the caller awaits it and is abandoned (with whatever it has not committed) when the caller
// drops it. The three function calls open their span at the moment they are called, as a child
// of the caller's current span, and keep it for as long as the pending call lives.

// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "application/application_function_runner/application_function_runner.h"
#include "common/tracing/span.h"

namespace quorva::application::application_function_runner {

namespace {

using common::execution_context::ExecutionContext;
using common::tracing::Span;
using runtime::Future;

constexpr const char* kExecuteQuerySpan =
    "<application::application_function_runner::ApplicationFunctionRunner<_> as "
    "udf::action_callbacks::ActionCallbacks>::execute_query";
constexpr const char* kExecuteMutationSpan =
    "<application::application_function_runner::ApplicationFunctionRunner<_> as "
    "udf::action_callbacks::ActionCallbacks>::execute_mutation";
constexpr const char* kExecuteActionSpan =
    "<application::application_function_runner::ApplicationFunctionRunner<_> as "
    "udf::action_callbacks::ActionCallbacks>::execute_action";

// The span lives in the pending call's frame: from the call until the pending call is dropped.
template <typename T>
Future<T> traced(Span span, Future<T> body) {
  (void)span;
  co_return co_await std::move(body);
}

// The caller of a function that a running action calls: the action itself, carrying its
// scheduled job on.
FunctionCaller action_caller(const ExecutionContext& context) {
  return FunctionCaller::Action{context.parent_scheduled_job, context.execution_id};
}

template <typename Return, typename Error>
ActionCallResult call_result(std::variant<Return, Error> result) {
  if (auto* value = std::get_if<Return>(&result)) return std::move(value->value);
  return std::move(std::get<Error>(result).error);
}

Future<value::DeveloperDocumentId> new_file_entry_id(
    Future<std::pair<common::components::ComponentPath, value::DeveloperDocumentId>> body) {
  auto [component_path, id] = co_await std::move(body);
  co_return id;
}

}  // namespace

// ---- Entry points ------------------------------------------------------------------------------

Future<udf::FunctionResult> ApplicationFunctionRunner::execute_query(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  return traced(Span::enter_with_local_parent(kExecuteQuerySpan),
                execute_query_body(std::move(identity), std::move(path), std::move(args),
                                   std::move(context)));
}

Future<udf::FunctionResult> ApplicationFunctionRunner::execute_mutation(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  return traced(Span::enter_with_local_parent(kExecuteMutationSpan),
                execute_mutation_body(std::move(identity), std::move(path), std::move(args),
                                      std::move(context)));
}

Future<udf::FunctionResult> ApplicationFunctionRunner::execute_action(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  return traced(Span::enter_with_local_parent(kExecuteActionSpan),
                execute_action_body(std::move(identity), std::move(path), std::move(args),
                                    std::move(context)));
}

Future<std::optional<std::string>> ApplicationFunctionRunner::storage_get_url(
    Identity identity, common::components::ComponentId component,
    model::file_storage::types::FileStorageId storage_id) {
  return storage_get_url_body(std::move(identity), component, std::move(storage_id));
}

Future<void> ApplicationFunctionRunner::storage_delete(
    Identity identity, common::components::ComponentId component,
    model::file_storage::types::FileStorageId storage_id) {
  return storage_delete_body(std::move(identity), component, std::move(storage_id));
}

Future<std::optional<udf::ComponentFileEntry>> ApplicationFunctionRunner::storage_get_file_entry(
    Identity identity, common::components::ComponentId component,
    model::file_storage::types::FileStorageId storage_id) {
  return storage_get_file_entry_body(std::move(identity), component, std::move(storage_id));
}

Future<value::DeveloperDocumentId> ApplicationFunctionRunner::storage_store_file_entry(
    Identity identity, common::components::ComponentId component,
    model::file_storage::types::FileStorageEntry entry) {
  return new_file_entry_id(
      storage_store_file_entry_body(std::move(identity), component, std::move(entry)));
}

Future<value::DeveloperDocumentId> ApplicationFunctionRunner::schedule_job(
    Identity identity, common::components::ComponentId scheduling_component,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
    runtime::UnixTimestamp scheduled_ts, ExecutionContext context) {
  return schedule_job_body(std::move(identity), scheduling_component, std::move(path),
                           std::move(args), scheduled_ts, std::move(context));
}

Future<void> ApplicationFunctionRunner::cancel_job(Identity identity,
                                                   value::DeveloperDocumentId job_id) {
  return cancel_job_body(std::move(identity), job_id);
}

Future<udf::VectorSearchResponse> ApplicationFunctionRunner::vector_search(Identity identity,
                                                                           json::Value request) {
  return vector_search_body(std::move(identity), std::move(request));
}

Future<CanonicalizedComponentFunctionPath> ApplicationFunctionRunner::lookup_function_handle(
    Identity identity, common::components::FunctionHandle handle) {
  return lookup_function_handle_body(std::move(identity), std::move(handle));
}

Future<common::components::FunctionHandle> ApplicationFunctionRunner::create_function_handle(
    Identity identity, CanonicalizedComponentFunctionPath path) {
  return create_function_handle_body(std::move(identity), std::move(path));
}

// ---- Calls of functions ------------------------------------------------------------------------
//
// The callee runs as an execution of its own through the ordinary path of its kind (logged and
// counted there), under the calling action's identity and request, with the action as its
// caller; only its value or its JavaScript error travels back.

Future<ActionCallResult> ApplicationFunctionRunner::execute_query_body(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  // Each call reads the newest snapshot at the moment it is made, so a query called after an
  // awaited mutation sees it.
  const common::types::RepeatableTimestamp ts = database_.now_ts_for_reads();
  QueryRunReturn ran =
      co_await run_query_at_ts(RequestContext::of(context), std::move(path), std::move(args),
                               std::move(identity), ts, std::nullopt, action_caller(context));
  co_return std::move(ran.result);
}

Future<ActionCallResult> ApplicationFunctionRunner::execute_mutation_body(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  // No request identifier: a mutation called from an action is not deduplicated.
  MutationResult ran = co_await retry_mutation(RequestContext::of(context), std::move(path),
                                               std::move(args), std::move(identity), std::nullopt,
                                               action_caller(context), std::nullopt);
  co_return call_result(std::move(ran));
}

Future<ActionCallResult> ApplicationFunctionRunner::execute_action_body(
    Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
    ExecutionContext context) {
  ActionRunResult ran =
      co_await run_action(RequestContext::of(context), std::move(path), std::move(args),
                          std::move(identity), action_caller(context));
  co_return call_result(std::move(ran));
}

}  // namespace quorva::application::application_function_runner
