#pragma once
// The asynchronous system calls of actions and HTTP actions (`TaskExecutor::run_async_syscall`):
// a script passes a "1.0/..." name and one JSON argument; the task executor runs each call off
// the isolate thread and hands the JSON text it answers, or its error, back to the script.
//
// Nothing here runs in a transaction. Nested queries, mutations and actions, scheduling, stored
// files, vector search and function handles go to the server through `udf::ActionCallbacks`; the
// metadata and identity calls (metadata_syscalls.h) answer from what the run already holds.
//
// Every call is timed on "udf_async_syscall_seconds" (label "syscall": the name as given, also
// for names that are then refused) and, unless refused by name, counted in the run's syscall
// statistics with its duration and success. Refused by name: BadRequest "UnknownAsyncOperation"
// ("Unknown async operation {}", names matched exactly) and, for "1.0/auditLog",
// "AuditLogNotSupportedInAction". Argument errors are BadRequest "InvalidArgument" and name the
// call the way the server library presents it ("runQuery", "scheduler", "storage.getUrl", ...).
//
// Many calls of one action may be in flight at once. They read the executor's services and take
// the locks of its shared cells (resources, origin override, statistics) only for a lookup, the
// building of an upload URL, or one update; never across a wait.
#include <string>
#include <utility>

#include "base/json/json.h"
#include "common/component_refs/function_paths.h"
#include "common/component_refs/reference.h"
#include "value/json_packed_value.h"

namespace quorva::isolate::action {

class TaskExecutor;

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

// The function `reference` stands for in the action's component. BadRequest "InvalidReference"
// ("Couldn't resolve {}") when the component has no such resource, "InvalidFunction" for a value;
// a system function named by component id is an internal error.
common::components::CanonicalizedComponentFunctionPath resolve_function(
    TaskExecutor& executor, const common::components::Reference& reference);

}  // namespace quorva::isolate::action
