// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/task_records.h"

#include <fmt/format.h>

#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/host_errors.h"

namespace quorva::isolate::action {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void remove_first(std::string& s, std::string_view what) {
  if (size_t at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

void replace_first(std::string& s, std::string_view what, std::string_view with) {
  if (size_t at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

TaskKind op_kind(const AsyncOpRequest& op) {
  return std::visit(Overloaded{
                        [](const FetchRequest&) { return TaskKind::Fetch; },
                        [](const FormParseRequest&) { return TaskKind::ParseMultiPart; },
                        [](const SleepRequest&) { return TaskKind::Sleep; },
                        [](const StorageStoreRequest&) { return TaskKind::StorageStore; },
                        [](const StorageGetRequest&) { return TaskKind::StorageGet; },
                        [](const SendStreamRequest&) { return TaskKind::SendStream; },
                    },
                    op.v);
}

}  // namespace

std::string task_id_text(TaskId id) { return std::to_string(id); }

std::string TaskType::name_when_dangling() const {
  switch (kind) {
    case TaskKind::AsyncSyscall: {
      std::string name = syscall_name;
      remove_first(name, "1.0/");
      remove_first(name, "actions/");
      remove_first(name, "httpEndpoint/");
      replace_first(name, "shallowMerge", "patch");
      replace_first(name, "queryPage", "paginate");
      return name;
    }
    case TaskKind::Fetch:
      return "fetch";
    case TaskKind::ParseMultiPart:
      return "formData";
    case TaskKind::Sleep:
      return "setTimeout";
    case TaskKind::StorageStore:
      return "storage.store";
    case TaskKind::StorageGet:
      return "storage.get";
    case TaskKind::SendStream:
      return "ReadableStream";
  }
  return "unknown";
}

TaskKind TaskRequestEnum::kind() const {
  if (std::holds_alternative<AsyncSyscallTask>(v)) return TaskKind::AsyncSyscall;
  return op_kind(std::get<AsyncOpRequest>(v));
}

TaskType TaskRequestEnum::to_type() const {
  TaskType type{kind(), {}};
  if (const auto* syscall = std::get_if<AsyncSyscallTask>(&v)) type.syscall_name = syscall->name;
  return type;
}

std::string TaskRequestEnum::name_for_error() const {
  if (const auto* syscall = std::get_if<AsyncSyscallTask>(&v)) {
    return std::string(syscall_name_for_error(syscall->name));
  }
  return std::string(std::get<AsyncOpRequest>(v).name_for_error());
}

std::string TaskRequestEnum::description_for_error() const {
  if (const auto* syscall = std::get_if<AsyncSyscallTask>(&v)) {
    return syscall_description_for_error(syscall->name);
  }
  return std::get<AsyncOpRequest>(v).description_for_error();
}

v8::Local<v8::Value> TaskResponseEnum::into_v8(v8::Local<v8::Context> context) const {
  v8::Isolate* isolate = context->GetIsolate();
  return std::visit(
      Overloaded{
          [&](const AsyncSyscall& r) -> v8::Local<v8::Value> { return v8_string(isolate, r.json); },
          [&](const Fetch& r) { return r.response.to_v8(context); },
          [&](const ParseMultiPart& r) { return form_parts_to_v8(context, r.parts); },
          [&](const Sleep&) -> v8::Local<v8::Value> { return v8::Null(isolate); },
          [&](const StorageStore& r) -> v8::Local<v8::Value> {
            return v8_string(isolate, r.storage_id.encode());
          },
          [&](const StorageGet& r) { return file_response_to_v8(context, r.file); },
      },
      v);
}

}  // namespace quorva::isolate::action
