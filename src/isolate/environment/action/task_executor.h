#pragma once
// The task executor of one action request: a task of the runtime named "task_executor" that runs
// every asynchronous operation of the request and sends their completions and stream parts back
// to the isolate thread.
//
// The environment queues `TaskRequest`s on an unbounded channel; `go` takes them in, at most
// MAX_CONCURRENT_ACTION_OPS counted tasks at a time (`TaskOrder`: tasks other than sleeps and
// stream forwards), runs each by `run_async_task` and, when the channel ends, lets the running
// tasks finish. The running tasks are coroutines of the executor task itself, on its strand
// (`runtime::LocalTaskSet`): they interleave at their waiting points and never run in parallel,
// and no task is spawned per request. Every promised task sends exactly one `TaskDone`; the fetch
// and storage-read bodies send theirs as soon as their result is known, before they forward the
// stream that belongs to it. Task failures are never raised here: each becomes its task's error.
//
// The bodies of the task kinds live in their own files:
//   - fetch, sleep, storage store and get, form parsing: `run_fetch`, `run_sleep`,
//     `run_storage_store`, `run_storage_get`, `run_parse_multipart`;
//   - asynchronous syscalls (function calls, scheduling, storage, vector search, function
//     handles, metadata and identity): `run_async_syscall`.
// What each body may use is the executor's state below (`services()`, the shared cells, the
// response channel through `send_response` and `send_stream`).
//
// The executor and its tasks share with the isolate thread only the two channels, the
// `TaskOrder`, and the shared cells (syscall statistics, resource map, origin override, route);
// no lock is held across a wait.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/component_refs/reference.h"
#include "common/component_refs/resource.h"
#include "common/components/component_id.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/http_action_route.h"
#include "common/http/fetch_client.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "database/usage_stats.h"
#include "isolate/async_op_request.h"
#include "isolate/environment/action/task_order.h"
#include "isolate/environment/action/task_records.h"
#include "keybroker/broker.h"
#include "udf/action_callbacks.h"
#include "udf/syscall_trace.h"

namespace quorva::file_storage {
class TransactionalFileStorage;
}

namespace quorva::isolate::action {

// ---- State shared between the isolate thread and the executor.

// Per-syscall statistics; the executor records into it, the outcome copies it.
struct SharedSyscallTrace {
  mutable std::mutex mu;
  udf::SyscallTrace trace;

  void log_async_syscall(std::string name, runtime::Duration duration, bool success) {
    std::lock_guard lock(mu);
    trace.log_async_syscall(std::move(name), duration, success);
  }
  udf::SyscallTrace copy() const {
    std::lock_guard lock(mu);
    return trace;
  }
};

using ResourceMap = std::map<common::components::Reference, common::components::Resource>;
// Every resource the component's functions may reference, filled by the phase's preload.
struct SharedResources {
  mutable std::mutex mu;
  ResourceMap resources;
};

// The deployment's canonical API URL when one is configured, filled by the phase's preload; the
// file storage's own origin serves otherwise.
struct SharedOriginOverride {
  mutable std::mutex mu;
  std::optional<std::string> url;

  std::optional<std::string> get() const {
    std::lock_guard lock(mu);
    return url;
  }
};

// The route of an HTTP action, set once when the router has matched it.
class RouteCell {
 public:
  // False (and nothing changes) when a route was set before.
  bool set(common::functions::HttpActionRoute route) {
    std::lock_guard lock(mu_);
    if (route_) return false;
    route_.emplace(std::move(route));
    return true;
  }
  std::optional<common::functions::HttpActionRoute> get() const {
    std::lock_guard lock(mu_);
    return route_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<common::functions::HttpActionRoute> route_;
};

// ---- What the executor works with.

// The outside handles and settings of one request, as the isolate worker received them. Every
// handle may be null in a request that cannot use it (a body that needs a missing one fails
// its task with an internal error).
struct ActionServices {
  // The caller, as the syscalls see it (access checks, usage, identity syscalls).
  common::identity::Identity identity = common::identity::Identity::system();
  common::components::ComponentId component = common::components::ComponentId::root();
  // The running function, as logged.
  common::components::CanonicalizedComponentFunctionPath function_path;
  // Who asked and how: handed on to nested calls and scheduled jobs, and read by
  // "1.0/getRequestMetadata".
  std::optional<common::execution_context::ExecutionContext> context{};
  std::optional<semver::Version> udf_server_version{};
  // User files: storage.store / storage.get bodies and upload URLs.
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage{};
  // Nested calls, file entries, scheduling, vector search and function handles.
  std::shared_ptr<udf::ActionCallbacks> action_callbacks{};
  common::http::FetchClientPtr fetch_client{};
  // The execution's usage (fetch egress, storage calls).
  std::shared_ptr<database::UsageStatsTracker> usage_tracker{};
  // Signs upload URLs and tokens.
  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker{};
  // "1.0/getDeploymentMetadata": name, region and class.
  std::string deployment_name{};
  std::optional<std::string> deployment_region{};
  std::string deployment_class = "s16";
};

// What `send_stream` reports: whether the stream failed, and else the bytes it carried.
struct SendStreamResult {
  bool failed = false;
  uint64_t bytes = 0;
};

class TaskExecutor : public std::enable_shared_from_this<TaskExecutor> {
 public:
  TaskExecutor(runtime::RuntimePtr rt, ActionServices services,
               std::shared_ptr<TaskOrder> task_order,
               std::shared_ptr<SharedSyscallTrace> syscall_trace,
               std::shared_ptr<SharedResources> resources,
               std::shared_ptr<SharedOriginOverride> origin_override,
               std::shared_ptr<RouteCell> route,
               runtime::UnboundedSender<TaskResponse> task_retval_sender);
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // The executor loop: the whole life of the executor task. Ends when the request channel has
  // ended and every running task has finished; a shutdown of its task drops the running tasks at
  // once, and they send nothing more.
  runtime::Future<void> go(runtime::UnboundedReceiver<TaskRequest> requests);

  // Runs one task to its end, sends its completion (none for `SendStream`) and yields its id.
  runtime::Future<TaskId> run_async_task(TaskRequest request);

  // Forwards `source` (none: an empty stream) to the script stream `stream_id` as `StreamPart`s:
  // its chunks, then one end part, or one error part where it fails (an aborted fetch as the
  // DOMException "AbortError" "The signal has been aborted", any other failure as BadRequest
  // "StreamFailed" with the failure's text). Reads the source to its end even when the script is
  // gone.
  runtime::Future<SendStreamResult> send_stream(StreamId stream_id,
                                                std::unique_ptr<HostByteSource> source);

  // ---- The bodies of the task kinds. Each gets its request and the task's id; what it may use
  // beyond that is `services()`, the shared state and `send_response` / `send_stream`.

  // fetch(): sends the task's `TaskDone` itself (the response record, or the error) as soon as
  // the response head has arrived, then forwards the body into `request.response_body` with
  // `send_stream`. Returns when the body has been forwarded.
  runtime::Future<void> run_fetch(TaskId task_id, FetchRequest request);
  // setTimeout(): waits until `until` has passed and no running sleep has an earlier deadline
  // (`task_order().sleep_is_blocked`); `TaskResponseEnum::Sleep`.
  runtime::Future<TaskResponseEnum> run_sleep(TaskId task_id, SleepRequest request);
  // formData(): parses the body by its content type; `TaskResponseEnum::ParseMultiPart`.
  runtime::Future<TaskResponseEnum> run_parse_multipart(TaskId task_id, FormParseRequest request);
  // storage.store(): uploads the body as a user file of the component and records its entry;
  // `TaskResponseEnum::StorageStore`.
  runtime::Future<TaskResponseEnum> run_storage_store(TaskId task_id, StorageStoreRequest request);
  // storage.get(): sends the task's `TaskDone` itself (the file record, none, or the error)
  // as soon as the file is found, then forwards its bytes into `request.body_stream`.
  runtime::Future<void> run_storage_get(TaskId task_id, StorageGetRequest request);
  // An asynchronous syscall: its result as compact JSON text, or a thrown error (a developer
  // error carries its `ErrorMetadata`). Records itself in the syscall statistics.
  runtime::Future<std::string> run_async_syscall(std::string name, json::Value args);

  // ---- What the bodies use.

  // Sends a message to the isolate thread; dropped silently once the environment is gone.
  void send_response(TaskResponse response);
  void send_done(TaskId task_id, std::variant<TaskResponseEnum, errors::Error> result);

  const runtime::RuntimePtr& rt() const { return rt_; }
  const ActionServices& services() const { return services_; }
  TaskOrder& task_order() { return *task_order_; }
  SharedSyscallTrace& syscall_trace() { return *syscall_trace_; }
  SharedResources& resources() { return *resources_; }
  SharedOriginOverride& origin_override() { return *origin_override_; }
  RouteCell& route() { return *route_; }

 private:
  runtime::RuntimePtr rt_;
  ActionServices services_;
  std::shared_ptr<TaskOrder> task_order_;
  std::shared_ptr<SharedSyscallTrace> syscall_trace_;
  std::shared_ptr<SharedResources> resources_;
  std::shared_ptr<SharedOriginOverride> origin_override_;
  std::shared_ptr<RouteCell> route_;
  // Sent to only from the executor's own strand, where every task runs.
  runtime::UnboundedSender<TaskResponse> task_retval_sender_;
  // Set when the executor task is shut down: nothing more is sent.
  std::atomic<bool> stopped_{false};
};

}  // namespace quorva::isolate::action
