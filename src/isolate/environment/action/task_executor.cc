// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/task_executor.h"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/local_task_set.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "errors/error_metadata.h"
#include "isolate/host_errors.h"

namespace quorva::isolate::action {
namespace {

namespace asio = boost::asio;
using common::tracing::Span;

constexpr std::string_view kTarget = "isolate::action";

// The task and its root span, which lives as long as the task runs. Yields the task's id in
// every case, so that the loop can forget it: the task's own failures became its completion.
runtime::Future<TaskId> traced(std::shared_ptr<TaskExecutor> executor, TaskRequest request,
                               std::optional<std::string> parent_trace) {
  const TaskId id = request.task_id;
  std::optional<Span> root;
  if (parent_trace) {
    root.emplace(common::tracing::initialize_root_from_parent(
        "TaskExecutor::execute_task", common::tracing::EncodedSpan{std::move(parent_trace)}));
  }
  std::optional<errors::Error> escaped;
  try {
    co_await executor->run_async_task(std::move(request));
  } catch (...) {
    escaped.emplace(errors::current_exception_as_error());
  }
  // Dropped by a shutdown: nothing to say. Anything else escaped the task's own handling.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (escaped && cancellation.cancelled() == asio::cancellation_type::none) {
    log::error(kTarget, "task {} failed: {}", id, escaped->chain());
  }
  co_return id;
}

// The error part of a failed stream: an aborted fetch as the script's AbortError, anything else
// as "StreamFailed".
errors::Error stream_error(const errors::Error& e) {
  if (e.find<common::http::FetchAborted>() != nullptr) {
    return errors::Error(JsException::dom_exception("The signal has been aborted", "AbortError"));
  }
  return errors::Error(errors::ErrorMetadata::bad_request("StreamFailed", e.display()));
}

}  // namespace

TaskExecutor::TaskExecutor(runtime::RuntimePtr rt, ActionServices services,
                           std::shared_ptr<TaskOrder> task_order,
                           std::shared_ptr<SharedSyscallTrace> syscall_trace,
                           std::shared_ptr<SharedResources> resources,
                           std::shared_ptr<SharedOriginOverride> origin_override,
                           std::shared_ptr<RouteCell> route,
                           runtime::UnboundedSender<TaskResponse> task_retval_sender)
    : rt_(std::move(rt)),
      services_(std::move(services)),
      task_order_(std::move(task_order)),
      syscall_trace_(std::move(syscall_trace)),
      resources_(std::move(resources)),
      origin_override_(std::move(origin_override)),
      route_(std::move(route)),
      task_retval_sender_(std::move(task_retval_sender)) {}

void TaskExecutor::send_response(TaskResponse response) {
  if (stopped_) return;
  // A closed channel gives the message back: the environment is gone.
  (void)task_retval_sender_.send(std::move(response));
}

void TaskExecutor::send_done(TaskId task_id, std::variant<TaskResponseEnum, errors::Error> result) {
  send_response(TaskDone{task_id, std::move(result)});
}

runtime::Future<void> TaskExecutor::go(runtime::UnboundedReceiver<TaskRequest> requests) {
  // Once this loop is gone (its end, or a shutdown of its task), nothing more is sent.
  struct StopOnExit {
    TaskExecutor* executor;
    ~StopOnExit() {
      executor->stopped_ = true;
      executor->task_retval_sender_.close();
    }
  };
  std::shared_ptr<TaskExecutor> self = shared_from_this();
  StopOnExit stop{this};
  // The running tasks: coroutines of this task, on its strand. Declared after the guard, so that
  // a shutdown cancels them before the sender closes.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::LocalTaskSet<TaskId> running(ex);
  const size_t max_ops = common::knobs::MAX_CONCURRENT_ACTION_OPS.get();
  bool requests_closed = false;

  while (true) {
    // A finished task first.
    if (std::optional<runtime::TaskOutcome<TaskId>> done = running.try_join_next()) {
      if (done->ok()) task_order_->pop_running_task(done->value());
      continue;
    }
    const bool full = task_order_->active_task_count() >= max_ops;
    if (requests_closed || (full && !running.empty())) {
      if (running.empty()) break;
      std::shared_ptr<runtime::AsyncEvent> finished = running.finished_event();
      co_await finished->wait();
      continue;
    }
    // Then at most one request per pass.
    std::shared_ptr<runtime::AsyncEvent> incoming = requests.event();
    if (std::optional<TaskRequest> request = requests.try_recv()) {
      requests.consume(incoming);
      task_order_->push_running_task(*request);
      std::optional<std::string> parent = request->parent_trace;
      running.spawn(traced(self, std::move(*request), std::move(parent)));
      continue;
    }
    if (requests.ended()) {
      requests_closed = true;
      continue;
    }
    std::vector<std::shared_ptr<runtime::AsyncEvent>> sources{running.finished_event(), incoming};
    co_await runtime::AsyncEvent::wait_any(std::move(sources));
    requests.consume(incoming);
  }
}

runtime::Future<TaskId> TaskExecutor::run_async_task(TaskRequest request) {
  Span span = Span::enter_with_local_parent("TaskExecutor::run_async_task");
  const TaskId id = request.task_id;
  if (auto* syscall = std::get_if<AsyncSyscallTask>(&request.variant.v)) {
    Span syscall_span = Span::enter_with_local_parent("TaskExecutor::run_async_syscall");
    syscall_span.add_property("name", syscall->name);
    std::optional<std::variant<TaskResponseEnum, errors::Error>> result;
    try {
      std::string json =
          co_await run_async_syscall(std::move(syscall->name), std::move(syscall->args));
      result.emplace(TaskResponseEnum(TaskResponseEnum::AsyncSyscall{std::move(json)}));
    } catch (...) {
      result.emplace(errors::current_exception_as_error());
    }
    send_done(id, std::move(*result));
    co_return id;
  }
  AsyncOpRequest& op = std::get<AsyncOpRequest>(request.variant.v);
  if (auto* forward = std::get_if<SendStreamRequest>(&op.v)) {
    SendStreamResult sent = co_await send_stream(forward->stream, std::move(forward->source));
    (void)sent;
    co_return id;
  }
  // Fetch and storage reads send their completion themselves, before their stream; a body that
  // throws has sent nothing, and its error is the completion.
  const bool sends_own_completion =
      std::holds_alternative<FetchRequest>(op.v) || std::holds_alternative<StorageGetRequest>(op.v);
  std::optional<std::variant<TaskResponseEnum, errors::Error>> result;
  try {
    if (auto* fetch = std::get_if<FetchRequest>(&op.v)) {
      co_await run_fetch(id, std::move(*fetch));
    } else if (auto* get = std::get_if<StorageGetRequest>(&op.v)) {
      co_await run_storage_get(id, std::move(*get));
    } else if (auto* sleep = std::get_if<SleepRequest>(&op.v)) {
      TaskResponseEnum r = co_await run_sleep(id, std::move(*sleep));
      result.emplace(std::move(r));
    } else if (auto* form = std::get_if<FormParseRequest>(&op.v)) {
      TaskResponseEnum r = co_await run_parse_multipart(id, std::move(*form));
      result.emplace(std::move(r));
    } else if (auto* store = std::get_if<StorageStoreRequest>(&op.v)) {
      TaskResponseEnum r = co_await run_storage_store(id, std::move(*store));
      result.emplace(std::move(r));
    }
  } catch (...) {
    result.emplace(errors::current_exception_as_error());
  }
  // A task dropped where it waits (the executor shut down) reports nothing.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return id;
  if (result) send_done(id, std::move(*result));
  (void)sends_own_completion;
  co_return id;
}

runtime::Future<SendStreamResult> TaskExecutor::send_stream(
    StreamId stream_id, std::unique_ptr<HostByteSource> source) {
  if (!source) {
    send_response(StreamPart{stream_id, StreamEnd{}});
    co_return SendStreamResult{false, 0};
  }
  uint64_t bytes = 0;
  while (true) {
    std::optional<StreamItem> item = co_await source->next();
    if (!item) break;
    if (auto* chunk = std::get_if<Chunk>(&*item)) {
      bytes += (*chunk)->size();
      send_response(StreamPart{stream_id, std::move(*chunk)});
      continue;
    }
    errors::Error failure = stream_error(std::get<errors::Error>(*item));
    source.reset();
    send_response(StreamPart{stream_id, std::move(failure)});
    co_return SendStreamResult{true, 0};
  }
  source.reset();
  send_response(StreamPart{stream_id, StreamEnd{}});
  co_return SendStreamResult{false, bytes};
}

}  // namespace quorva::isolate::action
