// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/action_environment.h"

#include <fmt/format.h>

#include "common/tracing/span_helpers.h"
#include "errors/error_metadata.h"

namespace quorva::isolate::action {
namespace {

using events::log_lines::LogLevel;
using events::log_lines::LogLine;

runtime::UnixTimestamp wall_clock(runtime::Runtime& rt) {
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  return *now;
}

}  // namespace

ActionEnvironment::ActionEnvironment(
    runtime::RuntimePtr rt, database::Transaction tx,
    std::shared_ptr<model::config::ModuleLoader> module_loader,
    std::shared_ptr<ModuleCodeCache> code_cache, SystemEnvVars default_system_env_vars,
    LogLineSender log_line_channel,
    std::optional<udf::HttpActionResponseStreamer> http_response_streamer, ActionServices services)
    : rt_(rt),
      syscall_trace_(std::make_shared<SharedSyscallTrace>()),
      resources_(std::make_shared<SharedResources>()),
      origin_override_(std::make_shared<SharedOriginOverride>()),
      http_action_route_(std::make_shared<RouteCell>()),
      phase_(rt, services.component, std::move(tx), std::move(module_loader), std::move(code_cache),
             std::move(default_system_env_vars), resources_, origin_override_),
      http_response_streamer_(std::move(http_response_streamer)),
      identity_(services.identity),
      log_line_channel_(std::move(log_line_channel)),
      task_retval_receiver_(nullptr) {
  auto [response_sender, response_receiver] = runtime::unbounded_spsc<TaskResponse>();
  task_retval_receiver_ = std::move(response_receiver);
  auto [request_sender, request_receiver] = runtime::unbounded_spsc<TaskRequest>();
  auto executor = std::make_shared<TaskExecutor>(
      rt_, std::move(services), std::make_shared<TaskOrder>(), syscall_trace_, resources_,
      origin_override_, http_action_route_, std::move(response_sender));
  pending_task_sender_.emplace(std::move(request_sender));
  task_executor_handle_ =
      rt_->spawn(kTaskExecutorName,
                 [executor, requests = std::make_shared<runtime::UnboundedReceiver<TaskRequest>>(
                                std::move(request_receiver))]() -> runtime::Future<void> {
                   co_await executor->go(std::move(*requests));
                 });
}

ActionEnvironment::ActionEnvironment(ActionEnvironment&&) noexcept = default;
ActionEnvironment& ActionEnvironment::operator=(ActionEnvironment&& o) noexcept {
  if (this != &o) {
    shutdown_task_executor();
    rt_ = std::move(o.rt_);
    syscall_trace_ = std::move(o.syscall_trace_);
    resources_ = std::move(o.resources_);
    origin_override_ = std::move(o.origin_override_);
    http_action_route_ = std::move(o.http_action_route_);
    phase_ = std::move(o.phase_);
    http_response_streamer_ = std::move(o.http_response_streamer_);
    identity_ = std::move(o.identity_);
    log_line_channel_ = std::move(o.log_line_channel_);
    task_retval_receiver_ = std::move(o.task_retval_receiver_);
    log_line_count_ = o.log_line_count_;
    next_task_id_ = o.next_task_id_;
    pending_task_sender_ = std::move(o.pending_task_sender_);
    task_executor_handle_ = std::move(o.task_executor_handle_);
    pending_task_promises_ = std::move(o.pending_task_promises_);
    timeout_ = o.timeout_;
  }
  return *this;
}

ActionEnvironment::~ActionEnvironment() { shutdown_task_executor(); }

void ActionEnvironment::shutdown_task_executor() {
  if (pending_task_sender_) {
    pending_task_sender_->close();
    pending_task_sender_.reset();
  }
  if (task_executor_handle_) {
    task_executor_handle_->shutdown();
    task_executor_handle_.reset();
  }
}

Timeout& ActionEnvironment::timeout() {
  QUORVA_CHECK(timeout_ != nullptr, "action run without its time budget");
  return *timeout_;
}

// ---- Tasks.

void ActionEnvironment::queue(TaskRequestEnum request, TaskId task_id) {
  if (!pending_task_sender_ || pending_task_sender_->is_closed()) {
    throw errors::Error("TaskExecutor went away?");
  }
  TaskRequest message{std::move(request), common::tracing::EncodedSpan::from_parent().traceparent,
                      task_id};
  if (pending_task_sender_->send(std::move(message))) {
    throw errors::Error("TaskExecutor went away?");
  }
}

void ActionEnvironment::start_task(TaskRequestEnum request,
                                   v8::Global<v8::Promise::Resolver> resolver) {
  try {
    phase_.require_executing(request);
  } catch (...) {
    resolver.Reset();
    // The request goes first, so that the channels it holds close.
    { TaskRequestEnum dropped = std::move(request); }
    throw;
  }
  const TaskId id = next_task_id_++;
  pending_task_promises_.insert_or_assign(id, PendingTask{std::move(resolver), request.to_type()});
  queue(std::move(request), id);
}

void ActionEnvironment::send_stream(StreamId stream_id, std::unique_ptr<HostByteSource> source) {
  const TaskId id = next_task_id_++;
  queue(TaskRequestEnum(AsyncOpRequest(SendStreamRequest{std::move(source), stream_id})), id);
}

// ---- JsEnvironment.

json::Value ActionEnvironment::syscall(std::string_view name, json::Value args) {
  if (name == "1.0/componentArgument") return phase_.syscall_component_argument(args);
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "UnknownOperation", fmt::format("Unknown operation {}", name)));
}

void ActionEnvironment::start_async_syscall(std::string name, json::Value args,
                                            v8::Global<v8::Promise::Resolver> resolver) {
  start_task(TaskRequestEnum(AsyncSyscallTask{std::move(name), std::move(args)}),
             std::move(resolver));
}

void ActionEnvironment::start_async_op(AsyncOpRequest request,
                                       v8::Global<v8::Promise::Resolver> resolver) {
  start_task(TaskRequestEnum(std::move(request)), std::move(resolver));
}

std::array<uint8_t, 16> ActionEnvironment::stream_id_bytes() {
  std::array<uint8_t, 16> out{};
  std::unique_ptr<runtime::Rng> generator = rt_->rng();
  generator->fill_bytes(out);
  return out;
}

runtime::UnixTimestamp ActionEnvironment::unix_timestamp() { return phase_.unix_timestamp(); }

void ActionEnvironment::trace(LogLevel level, std::vector<std::string> messages) {
  const uint64_t count = log_line_count_;
  if (count > kMaxLogLines - 1) return;
  std::optional<LogLine> line;
  if (count < kMaxLogLines - 1) {
    line.emplace(LogLine::new_developer_log_line(level, std::move(messages), wall_clock(*rt_)));
  } else {
    line.emplace(LogLine::new_developer_log_line(
        LogLevel::Error,
        {fmt::format("Log overflow (maximum {}). Remaining log lines omitted.", kMaxLogLines)},
        wall_clock(*rt_)));
  }
  ++log_line_count_;
  // A receiver that is gone drops the line; it still counts.
  (void)log_line_channel_.try_send(*line);
}

void ActionEnvironment::push_system_log_line(LogLine line) {
  if (log_line_channel_.try_send(line) != runtime::TrySendStatus::Sent) {
    throw errors::Error("log line channel closed");
  }
}

std::unique_ptr<runtime::Rng> ActionEnvironment::crypto_rng() { return rt_->rng(); }

chacha::ChaCha12Rng& ActionEnvironment::rng() { return phase_.random_generator(); }

runtime::Duration ActionEnvironment::performance_elapsed() { return phase_.performance_now(); }

runtime::UnixTimestamp ActionEnvironment::performance_time_origin() {
  return phase_.performance_time_origin();
}

std::optional<std::string> ActionEnvironment::environment_variable(std::string_view name) {
  std::optional<common::env_vars::EnvVarValue> v = phase_.get_environment_variable(name);
  if (!v) return std::nullopt;
  return std::string(v->as_str());
}

UserModuleSource ActionEnvironment::lookup_user_module(std::string_view module_path) {
  std::optional<UserModuleSource> found = phase_.get_module(module_path);
  if (!found) throw errors::Error(model::modules::ModuleNotFoundError(std::string(module_path)));
  return std::move(*found);
}

}  // namespace quorva::isolate::action
