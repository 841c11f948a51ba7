#pragma once
// The action environment: the host side of one action or HTTP action request, and the run of an
// action from the request an isolate worker hands over to its `ActionOutcome`.
//
// Road of an action run (`run_action`):
//   1. the request starts on the isolate (a dirty isolate refuses it) with the action budgets
//      (V8_ACTION_USER_TIMEOUT_SECS or the request's smaller limit,
//      V8_ACTION_SYSTEM_TIMEOUT_SECONDS) in a fresh context with dynamic imports allowed;
//   2. the phase preloads the component's modules, environment variables, arguments and resources
//      (permit released, user time paused);
//   3. the module is evaluated under the import-time rules, the export's `invokeAction` is
//      called with ("dummy_request_id", the arguments' JSON text) and the event loop `run_inner`
//      drives the isolate: microtasks, dynamic imports, unhandled rejections, and the task
//      executor's completions and stream parts, waiting with the permit suspended;
//   4. the limit warnings are added to the log, and the outcome is built.
// A run ends with an outcome (a value or the developer's `JsError`) or a system failure (thrown).
//
// Console lines and system warnings leave on the log-line channel as they are written; the first
// 255 console lines pass, the 256th is the overflow notice, later ones are dropped.
//
// Everything here runs on the isolate's worker thread; the task executor (task_executor.h) runs
// on the runtime and talks to the environment only through its two channels.
#include <v8.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/http/fetch_client.h"
#include "common/identity/identity.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "events/log_lines.h"
#include "isolate/environment.h"
#include "isolate/environment/action/phase.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/action/task_records.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/execution_scope.h"
#include "isolate/js_environment.h"
#include "isolate/timeout.h"
#include "udf/action_callbacks.h"
#include "udf/action_outcome.h"
#include "udf/http_action.h"
#include "udf/validation.h"
#include "value/value.h"

namespace quorva::file_storage {
class TransactionalFileStorage;
}

namespace quorva::isolate::action {

using LogLineSender = runtime::BoundedSender<events::log_lines::LogLine>;

// The inputs of an action request (`ActionRequest::inputs`): the checked call, the transaction
// of its snapshot (read only by the preload), and the services the action reaches out through.
struct ActionRunInputs {
  udf::ValidatedPathAndArgs path_and_args;
  database::Transaction tx;
  common::http::FetchClientPtr fetch_client;
  std::shared_ptr<udf::ActionCallbacks> action_callbacks;
  LogLineSender log_sender;
  common::execution_context::ExecutionContext context;
  // The default system variables (QUORVA_CLOUD_URL, QUORVA_SITE_URL), before the canonical URLs.
  SystemEnvVars system_env_vars;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage;
  std::shared_ptr<database::UsageStatsTracker> usage_tracker;
  // A user time limit shorter than V8_ACTION_USER_TIMEOUT_SECS.
  std::optional<runtime::Duration> user_timeout;
};

// The inputs of an HTTP action request (`HttpActionRequest::inputs`).
struct HttpActionRunInputs {
  udf::ValidatedHttpPath route;
  udf::HttpActionRequestHead request_head;
  // None: the action runs without an identity.
  std::optional<common::identity::Identity> identity;
  common::http::FetchClientPtr fetch_client;
  std::shared_ptr<udf::ActionCallbacks> action_callbacks;
  LogLineSender log_sender;
  udf::HttpActionResponseStreamer response_streamer;
  database::Transaction tx;
  common::execution_context::ExecutionContext context;
  // The path the router module sees, and the request body.
  std::string routed_path;
  std::optional<runtime::BoundedReceiver<udf::HttpBodyItem>> body;
  SystemEnvVars system_env_vars;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage;
  std::shared_ptr<database::UsageStatsTracker> usage_tracker;
};

// A started task whose completion has not arrived.
struct PendingTask {
  v8::Global<v8::Promise::Resolver> resolver;
  TaskType type;
};

class ActionEnvironment final : public JsEnvironment {
 public:
  static constexpr size_t kMaxLogLines = 256;
  static constexpr std::string_view kTaskExecutorName = "task_executor";

  // Builds the phase and spawns the task executor on `rt`. Never fails.
  ActionEnvironment(runtime::RuntimePtr rt, database::Transaction tx,
                    std::shared_ptr<model::config::ModuleLoader> module_loader,
                    std::shared_ptr<ModuleCodeCache> code_cache,
                    SystemEnvVars default_system_env_vars, LogLineSender log_line_channel,
                    std::optional<udf::HttpActionResponseStreamer> http_response_streamer,
                    ActionServices services);
  ActionEnvironment(ActionEnvironment&&) noexcept;
  ActionEnvironment& operator=(ActionEnvironment&&) noexcept;
  // Closes the task queue and shuts the executor down.
  ~ActionEnvironment() override;

  // ---- JsEnvironment.
  json::Value syscall(std::string_view name, json::Value args) override;
  void start_async_syscall(std::string name, json::Value args,
                           v8::Global<v8::Promise::Resolver> resolver) override;
  void start_async_op(AsyncOpRequest request, v8::Global<v8::Promise::Resolver> resolver) override;
  std::array<uint8_t, 16> stream_id_bytes() override;
  runtime::UnixTimestamp unix_timestamp() override;
  void trace(events::log_lines::LogLevel level, std::vector<std::string> messages) override;
  std::unique_ptr<runtime::Rng> crypto_rng() override;
  chacha::ChaCha12Rng& rng() override;
  runtime::Duration performance_elapsed() override;
  runtime::UnixTimestamp performance_time_origin() override;
  std::optional<std::string> environment_variable(std::string_view name) override;
  UserModuleSource lookup_user_module(std::string_view module_path) override;

  // ---- Tasks.

  // Queues a task under the next id and keeps its resolver; refused at import time (nothing is
  // queued, no id used). "TaskExecutor went away?" once the queue is closed.
  void start_task(TaskRequestEnum request, v8::Global<v8::Promise::Resolver> resolver);
  // Queues the forwarding of `source` (none: an empty stream) into the script stream `stream_id`
  // (an HTTP action's request body and abort signal). Takes an id; no promise.
  void send_stream(StreamId stream_id, std::unique_ptr<HostByteSource> source);
  // Closes the task queue and shuts the executor's task down (both once).
  void shutdown_task_executor();
  runtime::UnboundedReceiver<TaskResponse>& task_retval_receiver() { return task_retval_receiver_; }
  std::map<TaskId, PendingTask>& pending_task_promises() { return pending_task_promises_; }

  // ---- The run's state.
  ActionPhase& phase() { return phase_; }
  const runtime::RuntimePtr& rt() const { return rt_; }
  const common::identity::Identity& identity() const { return identity_; }
  std::optional<udf::HttpActionResponseStreamer>& http_response_streamer() {
    return http_response_streamer_;
  }
  const std::shared_ptr<RouteCell>& http_action_route() const { return http_action_route_; }
  // A copy taken under the statistics' lock.
  udf::SyscallTrace syscall_trace() const { return syscall_trace_->copy(); }
  // The request's budget while the run holds it.
  void set_timeout(Timeout* timeout) { timeout_ = timeout; }
  Timeout& timeout();

  // A line of the system (warnings, HTTP action errors): sent as it is, not counted among the
  // console lines. Throws "log line channel closed" when the receiver is gone.
  void push_system_log_line(events::log_lines::LogLine line);

  // ---- Limit warnings, after the run. Each throws only when the log channel is closed.

  // Arguments size, unawaited operations, user time, result size (when the action returned a
  // value).
  void add_warnings_to_log_lines_action(FunctionExecutionTime execution_time,
                                        const value::QuorvaArray& arguments,
                                        const std::optional<value::QuorvaValue>& result);
  // Response size (against 20 MiB), unawaited operations, user time.
  void add_warnings_to_log_lines_http_action(FunctionExecutionTime execution_time,
                                             uint64_t response_size);
  // Unawaited operations (timers and streams not counted), then user time.
  void add_warnings_to_log_lines(FunctionExecutionTime execution_time);

 private:
  void queue(TaskRequestEnum request, TaskId task_id);

  runtime::RuntimePtr rt_;
  std::shared_ptr<SharedSyscallTrace> syscall_trace_;
  std::shared_ptr<SharedResources> resources_;
  std::shared_ptr<SharedOriginOverride> origin_override_;
  std::shared_ptr<RouteCell> http_action_route_;
  ActionPhase phase_;
  std::optional<udf::HttpActionResponseStreamer> http_response_streamer_;
  common::identity::Identity identity_;
  LogLineSender log_line_channel_;
  runtime::UnboundedReceiver<TaskResponse> task_retval_receiver_;
  uint64_t log_line_count_ = 0;
  TaskId next_task_id_ = 0;
  std::optional<runtime::UnboundedSender<TaskRequest>> pending_task_sender_;
  std::unique_ptr<runtime::SpawnHandle> task_executor_handle_;
  std::map<TaskId, PendingTask> pending_task_promises_;
  Timeout* timeout_ = nullptr;
};

// ---- The event loop, shared by actions and HTTP actions.

// One item of a run's result stream: a value, the script's error, or a system failure.
template <typename T>
using CollectItem = std::variant<T, errors::JsError, errors::Error>;

// The stream of a run's result items, begun when the script's promise is fulfilled.
template <typename T>
class CollectStream {
 public:
  virtual ~CollectStream() = default;
  // The next item; none at the end of the stream. Runs on the isolate thread, so it must not
  // touch V8: it is awaited beside the task responses while the permit is suspended.
  virtual runtime::Future<std::optional<CollectItem<T>>> next() = 0;
};

template <typename T>
struct EventLoopHandlers {
  // Turns the fulfilled value into the result stream (once); throws to end the loop.
  std::function<std::unique_ptr<CollectStream<T>>(v8::Local<v8::Context>, v8::Local<v8::Value>)>
      promise_handler;
  // Takes one item (a value or the script's error); throws to end the loop.
  std::function<void(std::variant<T, errors::JsError>)> item_handler;
  // Called for each `StreamPart` before the script's stream is extended (the HTTP action's
  // response body reader watches its own stream here); may be empty.
  std::function<void(const StreamPart&)> on_stream_part;
};

// Calls `function` with the global object as receiver and `args`, then drives the isolate until
// the result stream has ended or the script's promise was rejected (after collection began: the
// error goes to the item handler). Returns none on success, the `JsError` when the script failed
// before collection began; throws a system failure. Closes the task queue when it ends by the
// stream's end or a rejection.
template <typename T>
runtime::Future<std::optional<errors::JsError>> run_inner(
    v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionScope& scope,
    ExecutionHandle& handle, v8::Local<v8::Function> function,
    std::vector<v8::Local<v8::Value>> args, std::shared_ptr<runtime::AsyncEvent> cancellation,
    EventLoopHandlers<T> handlers);

// The decoded result of an action.
using ActionItem = value::QuorvaValue;

// The action run (steps 1-4 above). The outcome payload holds a `udf::ActionOutcome`.
runtime::Future<FunctionRunOutcome> run_action(RunContext ctx, ActionRequest request,
                                               Payload environment_data, ConcurrencyPermit permit,
                                               std::shared_ptr<runtime::AsyncEvent> requester_gone);

// The HTTP action run: the router export's `lookup` and `runRequest`, the response streamed part
// by part. The outcome payload holds a `udf::HttpActionOutcome`.
runtime::Future<FunctionRunOutcome> run_http_action(RunContext ctx, HttpActionRequest request,
                                                    Payload environment_data,
                                                    ConcurrencyPermit permit);

// The environments the isolate workers run actions and HTTP actions with.
std::shared_ptr<ActionEnvironments> make_action_environments();

}  // namespace quorva::isolate::action
