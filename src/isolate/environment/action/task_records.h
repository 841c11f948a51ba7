#pragma once
// The messages between an action's isolate thread and its task executor, and the records they
// carry.
//
// The script's asynchronous work leaves the isolate thread as a `TaskRequest` (an asynchronous
// syscall or an op's request, with the task's id and the trace context it was queued under) and
// comes back as `TaskResponse`s: one `TaskDone` per promised task, with its result or error, and
// the `StreamPart`s of the byte streams some tasks fill (a fetch's response body, a stored file,
// an HTTP action's request body and abort signal).
//
// The names of a task serve two messages: the import-time refusal ("No{name}DuringImport", "{}
// unsupported at import time") and the unawaited-operations warning.
#include <v8.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "isolate/async_op_request.h"
#include "isolate/streams.h"
#include "value/id_v6.h"

namespace quorva::isolate::action {

// Numbered from 0 in each environment; every queued task takes one, promised or not.
using TaskId = uint64_t;
// The plain decimal number.
std::string task_id_text(TaskId id);

// The records of the task results (objects with exactly these keys, in this order, for the
// script): { name, file, text }, { contentType, data, fileName }, { bodyStreamId, contentLength,
// contentType }; and the response record of a fetch.
using isolate::FileResponse;
using isolate::FormPart;
using isolate::FormPartFile;
using isolate::HttpResponseV8;

// An asynchronous syscall such as "1.0/actions/query" with its JSON arguments.
struct AsyncSyscallTask {
  std::string name;
  json::Value args;
};

enum class TaskKind : uint8_t {
  AsyncSyscall,
  Fetch,
  ParseMultiPart,
  Sleep,
  StorageStore,
  StorageGet,
  SendStream,
};

// What the environment remembers of a pending task: its kind, and the syscall's name.
struct TaskType {
  TaskKind kind = TaskKind::AsyncSyscall;
  // Set for `AsyncSyscall` only.
  std::string syscall_name;

  // The name in the unawaited-operations warning: "fetch", "formData", "setTimeout",
  // "storage.store", "storage.get", "ReadableStream", or the syscall's name without its first
  // "1.0/", "actions/" and "httpEndpoint/", "shallowMerge" shown as "patch" and "queryPage" as
  // "paginate".
  std::string name_when_dangling() const;
};

// The request of one task: an asynchronous syscall, or an op's request (fetch, form parsing,
// sleep, storage store and get, stream forwarding).
class TaskRequestEnum {
 public:
  using Variant = std::variant<AsyncSyscallTask, AsyncOpRequest>;

  TaskRequestEnum(AsyncSyscallTask syscall)  // NOLINT(google-explicit-constructor)
      : v(std::move(syscall)) {}
  TaskRequestEnum(AsyncOpRequest op) : v(std::move(op)) {}  // NOLINT(google-explicit-constructor)

  TaskKind kind() const;
  TaskType to_type() const;
  // "Fetch", "FormParse", "Sleep", "Storage", "Stream", or the syscall's error name.
  std::string name_for_error() const;
  // "fetch()", "formData()", the timer's own name, "storage.store()", "storage.get()",
  // "stream", or the syscall's description.
  std::string description_for_error() const;

  Variant v;
};

struct TaskRequest {
  TaskRequestEnum variant;
  // The W3C traceparent of the span current on the isolate thread when the task was queued.
  std::optional<std::string> parent_trace;
  TaskId task_id = 0;
};

// The successful result of a task.
class TaskResponseEnum {
 public:
  // The syscall's result as JSON text.
  struct AsyncSyscall {
    std::string json;
  };
  struct Fetch {
    HttpResponseV8 response;
  };
  struct ParseMultiPart {
    std::vector<FormPart> parts;
  };
  struct Sleep {};
  struct StorageStore {
    value::DeveloperDocumentId storage_id;
  };
  // None when the file does not exist.
  struct StorageGet {
    std::optional<FileResponse> file;
  };
  using Variant =
      std::variant<AsyncSyscall, Fetch, ParseMultiPart, Sleep, StorageStore, StorageGet>;

  template <typename R>
  requires std::is_constructible_v<Variant, R&&> TaskResponseEnum(R&& r)
      : v(std::forward<R>(r)) {}  // NOLINT(google-explicit-constructor)

  // The script's value: a string holding the JSON text; the response record; an array of form
  // parts; null; the storage id's text; null or the file record. Throws when V8 cannot make it.
  v8::Local<v8::Value> into_v8(v8::Local<v8::Context> context) const;

  Variant v;
};

// A promised task finished: its result, or the error the script's promise is rejected with.
struct TaskDone {
  TaskId task_id = 0;
  std::variant<TaskResponseEnum, errors::Error> result;
};

// The end of a stream, as a `StreamPart`.
struct StreamEnd {};
// The next piece of a stream the script reads: a chunk, its failure, or its end.
struct StreamPart {
  StreamId stream_id{};
  std::variant<Chunk, errors::Error, StreamEnd> part;
};

using TaskResponse = std::variant<TaskDone, StreamPart>;

}  // namespace quorva::isolate::action
