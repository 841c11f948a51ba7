#include "isolate/environment/action/action_syscalls.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/environment/action/metadata_syscalls.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "isolate/metrics.h"
#include "keybroker/broker.h"
#include "model/components/auth/propagate_auth.h"
#include "udf/args.h"
#include "vector/query.h"

namespace quorva::isolate::action {

namespace {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::FunctionHandle;
using common::components::PublicFunctionPath;
using common::components::Reference;
using common::identity::Identity;
using common::tracing::Span;
using runtime::Future;

errors::Error bad_request(errors::ErrorText tag, std::string message) {
  return errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

udf::ActionCallbacks& callbacks(TaskExecutor& s) {
  if (!s.services().action_callbacks) {
    throw errors::Error("This action has no way back into the server");
  }
  return *s.services().action_callbacks;
}

// Handed on to nested calls and scheduled jobs.
common::execution_context::ExecutionContext execution_context(TaskExecutor& s) {
  if (!s.services().context.has_value()) {
    throw errors::Error("This action has no execution context");
  }
  return *s.services().context;
}

// The function a call names: by handle (looked up on the server; `name` and `reference` unread),
// else by name or reference, resolved in the action's component.
Future<CanonicalizedComponentFunctionPath> function_target(
    TaskExecutor& s, std::string_view call, const std::optional<std::string>& name,
    const std::optional<std::string>& reference, const std::optional<std::string>& handle_text) {
  if (handle_text.has_value()) {
    FunctionHandle handle =
        with_argument_error(call, [&] { return FunctionHandle::from_str(*handle_text); });
    Identity identity = s.services().identity;
    co_return co_await callbacks(s).lookup_function_handle(std::move(identity), std::move(handle));
  }
  const Reference parsed = parse_name_or_reference(call, name, reference);
  co_return resolve_function(s, parsed);
}

enum class CallKind : uint8_t { Query, Mutation, Action };

Future<JsonString> run_function(TaskExecutor& s, CallKind kind, json::Value raw) {
  const std::string_view call = kind == CallKind::Query      ? "runQuery"
                                : kind == CallKind::Mutation ? "runMutation"
                                                             : "runAction";
  syscall_args::RunFunctionArgs args = with_argument_error(call, [&] {
    switch (kind) {
      case CallKind::Query:
        return syscall_args::read_run_query_args(raw);
      case CallKind::Mutation:
        return syscall_args::read_run_mutation_args(raw);
      case CallKind::Action:
        break;
    }
    return syscall_args::read_run_action_args(raw);
  });
  CanonicalizedComponentFunctionPath path =
      co_await function_target(s, call, args.name, args.reference, args.function_handle);
  const ActionServices& in = s.services();
  // Only root functions called from the root see the caller; an instance admin passes anywhere.
  std::optional<Identity> propagated = model::components::propagate_component_auth(
      in.identity, in.component, path.component.is_root());
  Identity identity = propagated ? std::move(*propagated) : Identity::unknown();
  sync_types::SerializedArgs serialized =
      udf::UdfArgsJson::from_json(args.args).into_serialized_args();
  PublicFunctionPath target(std::move(path));
  common::execution_context::ExecutionContext context = execution_context(s);
  udf::ActionCallbacks& cb = callbacks(s);
  std::optional<udf::FunctionResult> result;
  try {
    switch (kind) {
      case CallKind::Query:
        result.emplace(co_await cb.execute_query(std::move(identity), std::move(target),
                                                 std::move(serialized), std::move(context)));
        break;
      case CallKind::Mutation:
        result.emplace(co_await cb.execute_mutation(std::move(identity), std::move(target),
                                                    std::move(serialized), std::move(context)));
        break;
      case CallKind::Action:
        result.emplace(co_await cb.execute_action(std::move(identity), std::move(target),
                                                  std::move(serialized), std::move(context)));
        break;
    }
  } catch (const errors::Error& e) {
    throw remove_rejected_before_execution(e);
  }
  if (auto* thrown = std::get_if<errors::JsError>(&*result)) throw std::move(*thrown).into_error();
  co_return JsonString::from_packed(std::get<value::JsonPackedValue<value::QuorvaValue>>(*result));
}

Future<JsonString> run_query(TaskExecutor& s, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::runQuery");
  co_return co_await run_function(s, CallKind::Query, std::move(args));
}
Future<JsonString> run_mutation(TaskExecutor& s, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::runMutation");
  co_return co_await run_function(s, CallKind::Mutation, std::move(args));
}
Future<JsonString> run_action(TaskExecutor& s, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::runAction");
  co_return co_await run_function(s, CallKind::Action, std::move(args));
}

Future<JsonString> schedule(TaskExecutor& s, json::Value raw) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::schedule");
  syscall_args::ScheduleArgs args =
      with_argument_error("scheduler", [&] { return syscall_args::read_schedule_args(raw); });
  // The target first: an unresolvable function is reported before a bad time.
  CanonicalizedComponentFunctionPath path =
      co_await function_target(s, "scheduler", args.name, args.reference, args.function_handle);
  const runtime::UnixTimestamp ts =
      with_argument_error("ts", [&] { return runtime::UnixTimestamp::from_secs_f64(args.ts); });
  sync_types::SerializedArgs serialized =
      udf::UdfArgsJson::from_json(args.args).into_serialized_args();
  const ActionServices& in = s.services();
  Identity identity = in.identity;
  common::components::ComponentId component = in.component;
  common::execution_context::ExecutionContext context = execution_context(s);
  const value::DeveloperDocumentId id =
      co_await callbacks(s).schedule_job(std::move(identity), std::move(component), std::move(path),
                                         std::move(serialized), ts, std::move(context));
  co_return JsonString::from_json(id.to_json());
}

Future<JsonString> cancel_job(TaskExecutor& s, json::Value raw) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::cancel_job");
  value::DeveloperDocumentId id = decode_cancel_job(raw);
  Identity identity = s.services().identity;
  co_await callbacks(s).cancel_job(std::move(identity), std::move(id));
  co_return JsonString::null();
}

Future<JsonString> storage_delete(TaskExecutor& s, json::Value raw) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::storageDelete");
  model::file_storage::types::FileStorageId id = decode_storage_delete(raw);
  Identity identity = s.services().identity;
  common::components::ComponentId component = s.services().component;
  co_await callbacks(s).storage_delete(std::move(identity), std::move(component), std::move(id));
  co_return JsonString::null();
}

Future<JsonString> storage_get_url(TaskExecutor& s, json::Value raw) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::storageGetUrl");
  model::file_storage::types::FileStorageId id = decode_storage_get_url(raw);
  Identity identity = s.services().identity;
  common::components::ComponentId component = s.services().component;
  const std::optional<std::string> url = co_await callbacks(s).storage_get_url(
      std::move(identity), std::move(component), std::move(id));
  if (!url.has_value()) co_return JsonString::null();
  co_return JsonString::from_json(json::Value(*url));
}

Future<JsonString> storage_get_metadata(TaskExecutor& s, json::Value raw) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::action::async_syscall::storageGetMetadata");
  model::file_storage::types::FileStorageId id = decode_storage_get_metadata(raw);
  Identity identity = s.services().identity;
  common::components::ComponentId component = s.services().component;
  const std::optional<udf::ComponentFileEntry> found = co_await callbacks(s).storage_get_file_entry(
      std::move(identity), std::move(component), std::move(id));
  std::optional<FileMetadataJson> out;
  if (found.has_value()) {
    const model::file_storage::types::FileStorageEntry& e = found->entry;
    out = FileMetadataJson{e.storage_id.to_string(), e.sha256.as_hex(), e.size, e.content_type};
  }
  co_return JsonString(to_json_text(out));
}

// The argument is not read.
Future<JsonString> storage_generate_upload_url(TaskExecutor& s, json::Value) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::action::async_syscall::storageGenerateUploadUrl");
  const runtime::UnixTimestamp issued = s.rt()->unix_timestamp();
  const ActionServices& in = s.services();
  if (!in.file_storage) throw errors::Error("Upload URLs need the file storage");
  if (!in.key_broker) throw errors::Error("Upload URLs need the key broker");
  SharedOriginOverride& origin = s.origin_override();
  std::string url;
  {
    std::lock_guard lock(origin.mu);
    url = in.file_storage->generate_upload_url_with_origin(origin.url, *in.key_broker, issued,
                                                           in.component);
  }
  co_return JsonString::from_json(json::Value(url));
}

Future<JsonString> vector_search(TaskExecutor& s, json::Value raw) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::action::async_syscall::vectorSearch");
  // Reader errors come back as they are: no argument wrapping here.
  vector::VectorSearchRequest parsed = vector::VectorSearchRequest::from_json(raw);
  vector::VectorSearchJson query = vector::VectorSearchJson::from_json(parsed.query);
  // A script cannot search another component's indexes.
  query.insert_component_id(s.services().component);
  // The server side reads the search itself (index name, vector, limit, filters), not the
  // request around it.
  json::Value request = query.to_json();
  Identity identity = s.services().identity;
  udf::VectorSearchResponse response =
      co_await callbacks(s).vector_search(std::move(identity), std::move(request));
  if (s.services().usage_tracker) s.services().usage_tracker->add(response.usage);
  std::string out = "{\"results\":[";
  for (size_t i = 0; i < response.results.size(); ++i) {
    if (i > 0) out += ',';
    out += response.results[i].to_json();
  }
  out += "]}";
  co_return JsonString(std::move(out));
}

Future<JsonString> create_function_handle(TaskExecutor& s, json::Value raw) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::action::async_syscall::createFunctionHandle");
  syscall_args::CreateFunctionHandleArgs args = with_argument_error("createFunctionHandle", [&] {
    return syscall_args::read_action_create_function_handle_args(raw);
  });
  // A given handle is answered as it stands, neither parsed nor looked up.
  if (args.function_handle.has_value())
    co_return JsonString::from_json(json::Value(*args.function_handle));
  const Reference reference =
      parse_name_or_reference("createFunctionHandle", args.name, args.reference);
  CanonicalizedComponentFunctionPath path = resolve_function(s, reference);
  Identity identity = s.services().identity;
  const FunctionHandle handle =
      co_await callbacks(s).create_function_handle(std::move(identity), std::move(path));
  co_return JsonString::from_json(json::Value(handle.to_string()));
}

Future<JsonString> get_user_identity(TaskExecutor& s, json::Value) {
  co_return user_identity(s.services().identity);
}
Future<JsonString> get_request_metadata(TaskExecutor& s, json::Value) {
  co_return async_syscall_getRequestMetadata(s.services());
}
Future<JsonString> get_function_metadata(TaskExecutor& s, json::Value) {
  co_return async_syscall_getFunctionMetadata(s.services());
}
Future<JsonString> get_deployment_metadata(TaskExecutor& s, json::Value) {
  co_return async_syscall_getDeploymentMetadata(s.services());
}

using Handler = Future<JsonString> (*)(TaskExecutor&, json::Value);

Handler find_handler(std::string_view name) {
  static const std::unordered_map<std::string_view, Handler> kTable = {
      {"1.0/actions/query", &run_query},
      {"1.0/actions/mutation", &run_mutation},
      {"1.0/actions/action", &run_action},
      {"1.0/actions/schedule", &schedule},
      {"1.0/actions/cancel_job", &cancel_job},
      {"1.0/actions/vectorSearch", &vector_search},
      {"1.0/storageDelete", &storage_delete},
      {"1.0/storageGetUrl", &storage_get_url},
      {"1.0/storageGetMetadata", &storage_get_metadata},
      {"1.0/storageGenerateUploadUrl", &storage_generate_upload_url},
      {"1.0/createFunctionHandle", &create_function_handle},
      {"1.0/getUserIdentity", &get_user_identity},
      {"1.0/getRequestMetadata", &get_request_metadata},
      {"1.0/getFunctionMetadata", &get_function_metadata},
      {"1.0/getDeploymentMetadata", &get_deployment_metadata},
  };
  auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second;
}

}  // namespace

CanonicalizedComponentFunctionPath resolve_function(TaskExecutor& executor,
                                                    const Reference& reference) {
  std::optional<common::components::Resource> resource;
  {
    SharedResources& resources = executor.resources();
    std::lock_guard lock(resources.mu);
    auto it = resources.resources.find(reference);
    if (it != resources.resources.end()) resource = it->second;
  }
  if (!resource.has_value()) {
    throw bad_request("InvalidReference",
                      fmt::format("Couldn't resolve {}", reference.evaluation_time_debug_str()));
  }
  if (const value::QuorvaValue* v = resource->value()) {
    throw bad_request("InvalidFunction",
                      fmt::format("Resolved reference {} to {}, not a function",
                                  reference.evaluation_time_debug_str(), v->display()));
  }
  if (const CanonicalizedComponentFunctionPath* f = resource->function()) return *f;
  throw errors::Error("actions cannot call functions by component id");
}

Future<std::string> TaskExecutor::run_async_syscall(std::string name, json::Value args) {
  const runtime::Instant start = rt_->monotonic_now();
  // Dropped unfinished (a refusal, or the run ending first) it records status "error".
  metrics::StatusTimer timer = async_syscall_timer(name);
  if (name == "1.0/auditLog") {
    throw bad_request("AuditLogNotSupportedInAction",
                      "Audit logging is not yet supported in actions");
  }
  const Handler handler = find_handler(name);
  if (handler == nullptr) {
    throw bad_request("UnknownAsyncOperation", fmt::format("Unknown async operation {}", name));
  }
  std::optional<JsonString> answer;
  std::optional<errors::Error> failure;
  try {
    answer.emplace(co_await handler(*this, std::move(args)));
  } catch (const errors::Error& e) {
    failure = e;
  }
  syscall_trace().log_async_syscall(name, rt_->monotonic_now() - start, !failure.has_value());
  if (failure.has_value()) {
    timer.finish_with(errors::metric_status_label_value(*failure));
    throw std::move(*failure);
  }
  timer.finish();
  co_return std::move(*answer).into_string();
}

}  // namespace quorva::isolate::action
