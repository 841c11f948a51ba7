// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/log_manager.h"

#include <utility>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"

namespace quorva::log_streaming {

namespace {

// Takes every event off the queue until the last sender is gone. No sink kind exists yet, so an
// event is only counted.
runtime::Future<void> run_log_manager(runtime::BoundedReceiver<LogEvent> receiver,
                                      std::shared_ptr<LogManagerClient::State> state) {
  while (std::optional<LogEvent> event = co_await receiver.recv()) {
    state->drained.fetch_add(1);
  }
}

}  // namespace

void LogManagerClient::send_logs(std::vector<LogEvent> events) {
  if (events.empty()) return;
  // Every function call sends here: senders share the lock, which only a shutdown takes alone,
  // and a batch takes the queue's lock once.
  size_t placed = 0;
  {
    std::shared_lock lock(mu_);
    if (sender_) placed = sender_->try_send_some(events.begin(), events.end());
  }
  if (placed < events.size()) state_->dropped.fetch_add(events.size() - placed);
}

void LogManagerClient::shutdown() {
  std::unique_lock lock(mu_);
  sender_.reset();
}

runtime::Future<void> LogManagerClient::shutdown_and_join() {
  std::unique_ptr<runtime::SpawnHandle> task;
  {
    std::unique_lock lock(mu_);
    sender_.reset();
    task = std::move(task_);
  }
  // The manager ends by itself once the queue is closed and empty.
  if (task) co_await task->join();
}

std::shared_ptr<LogManagerClient> LogManager::start(runtime::RuntimePtr runtime) {
  const size_t capacity = *common::knobs::LOG_MANAGER_EVENT_RECV_BUFFER_SIZE;
  if (capacity == 0) {
    throw errors::Error("LOG_MANAGER_EVENT_RECV_BUFFER_SIZE must be at least 1");
  }
  auto [sender, receiver] = runtime::bounded_channel<LogEvent>(capacity);
  auto state = std::make_shared<LogManagerClient::State>();
  std::unique_ptr<runtime::SpawnHandle> task =
      runtime->spawn(runtime::task_names::kLogManager, run_log_manager(std::move(receiver), state));
  return std::make_shared<LogManagerClient>(std::move(sender), std::move(state), std::move(task));
}

}  // namespace quorva::log_streaming
