#pragma once
// The asynchronous system calls of actions and HTTP actions: a script passes a "1.0/..." name
// and one JSON argument; the action's task executor runs each call, off the isolate thread, with
// `run_async_syscall`, and hands the JSON text it answers (or its error) back to the script.
//
// Nothing here runs in a transaction. Nested queries, mutations and actions, scheduling, stored
// files, vector search and function handles go to the server through `udf::ActionCallbacks`; the
// metadata and identity calls (metadata_syscalls.h) answer from what the run already holds.
//
// Every call is timed on "udf_async_syscall_seconds" (label "syscall": the name as given, also
// for names that are then refused) and, unless refused by name, counted in the run's syscall
// trace with its duration and success. Argument errors are `BadRequest` "InvalidArgument" and
// name the call the way the server library presents it ("runQuery", "scheduler",
// "storage.getUrl", ...).
//
// Many calls of one action may be in flight at once: `ActionSyscallState` is safe to share
// between them. Its fixed inputs are read only; the component's resources, the origin override
// and the syscall trace sit behind locks that are never held across a wait.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "common/component_refs/function_paths.h"
#include "common/component_refs/reference.h"
#include "common/component_refs/resource.h"
#include "common/components/component_id.h"
#include "common/execution_context/execution_context.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/usage_stats.h"
#include "isolate/environment/helpers/deployment_metadata.h"
#include "udf/action_callbacks.h"
#include "udf/syscall_trace.h"
#include "value/json_packed_value.h"

namespace quorva::keybroker {
class FunctionRunnerKeyBroker;
}
namespace quorva::file_storage {
class TransactionalFileStorage;
}

namespace quorva::isolate::action {

// The compact JSON text a system call answers.
class JsonString {
 public:
  explicit JsonString(std::string text) : text_(std::move(text)) {}
  static JsonString from_json(const json::Value& v) { return JsonString(json::to_string(v)); }
  // A nested call's returned value, its text kept as it arrived.
  static JsonString from_packed(const value::JsonPackedValue<value::QuorvaValue>& v) {
    return JsonString(std::string(v.as_str()));
  }
  static JsonString null() { return JsonString("null"); }

  const std::string& as_str() const { return text_; }
  std::string into_string() && { return std::move(text_); }
  friend bool operator==(const JsonString&, const JsonString&) = default;

 private:
  std::string text_;
};

// What a component's references resolve to, as the action phase preloads it.
using ResourceMap = std::map<common::components::Reference, common::components::Resource>;

// Fixed for the whole run of one action.
struct ActionSyscallInputs {
  runtime::RuntimePtr rt;
  common::identity::Identity identity = common::identity::Identity::unknown();
  // The running function's component: the scope of files, scheduling and vector search.
  common::components::ComponentId component = common::components::ComponentId::root();
  common::execution_context::ExecutionContext context;
  common::components::CanonicalizedComponentFunctionPath path;
  DeploymentMetadata deployment;
  std::shared_ptr<udf::ActionCallbacks> callbacks;
  // Upload URLs; either missing fails "1.0/storageGenerateUploadUrl" as an internal error.
  std::shared_ptr<const file_storage::TransactionalFileStorage> file_storage;
  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker;
  // Receives the usage of vector searches; none drops it.
  std::shared_ptr<database::UsageStatsTracker> usage;
};

class ActionSyscallState {
 public:
  explicit ActionSyscallState(ActionSyscallInputs inputs) : inputs_(std::move(inputs)) {}

  const ActionSyscallInputs& inputs() const { return inputs_; }

  // Filled by the action phase before any call can start.
  void set_resources(ResourceMap resources);
  // The deployment's canonical API URL, when one is configured: the origin of upload URLs.
  void set_origin_override(std::optional<std::string> origin);

  // A copy of what `reference` resolves to in the action's component; none when absent.
  std::optional<common::components::Resource> lookup_resource(
      const common::components::Reference& reference) const;
  // An upload URL on the override origin (else the file storage's own), issued at `issued`.
  std::string generate_upload_url(runtime::UnixTimestamp issued) const;

  void log_async_syscall(std::string name, std::chrono::nanoseconds duration, bool success);
  // The calls counted so far.
  udf::SyscallTrace syscall_trace() const;

 private:
  const ActionSyscallInputs inputs_;
  mutable std::mutex resources_mu_;
  ResourceMap resources_;
  mutable std::mutex origin_mu_;
  std::optional<std::string> origin_override_;
  mutable std::mutex trace_mu_;
  udf::SyscallTrace trace_;
};

// Runs one call to its answer. Refusals: BadRequest "UnknownAsyncOperation" ("Unknown async
// operation {}") for a name not in the table (matched exactly), and "AuditLogNotSupportedInAction"
// for "1.0/auditLog"; neither is counted in the trace.
runtime::Future<JsonString> run_async_syscall(ActionSyscallState& state, std::string name,
                                              json::Value args);

// The function `reference` stands for in the action's component. BadRequest "InvalidReference"
// ("Couldn't resolve {}") when absent, "InvalidFunction" for a value; a system function named by
// component id is an internal error.
common::components::CanonicalizedComponentFunctionPath resolve_function(
    const ActionSyscallState& state, const common::components::Reference& reference);

}  // namespace quorva::isolate::action
