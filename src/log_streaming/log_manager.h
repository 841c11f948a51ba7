#pragma once
// The log streaming manager and its client.
//
// Producers (the function log, audited commits, audit log delivery, file downloads) hand batches
// of log-stream events to the `LogManagerClient`, which never waits: each event goes into one
// bounded queue of LOG_MANAGER_EVENT_RECV_BUFFER_SIZE events, and an event that finds the queue
// full (or closed) is dropped and counted. The manager's task, "log_manager", drains the queue
// and hands each event to the deployment's sinks. No sink kind is built yet: the manager takes
// the events off the queue and counts them as delivered to no sink.
//
// Copies of the shared client handle share one queue. Every operation is thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "events/log_sender.h"
#include "events/log_streaming.h"

namespace quorva::log_streaming {

using events::log_streaming::LogEvent;

class LogManagerClient final : public events::LogSender {
 public:
  // Queues each event of the batch, in order; those that find no room are dropped and counted.
  void send_logs(std::vector<LogEvent> events) override;
  // Closes the queue without waiting: later events are dropped and counted.
  void shutdown() override;
  // Closes the queue and waits until the manager has taken every queued event and stopped.
  runtime::Future<void> shutdown_and_join();

  // Events dropped because the queue was full or closed.
  uint64_t dropped_events() const { return state_->dropped.load(); }
  // Events the manager took off the queue (with no sink configured, that is all it does).
  uint64_t drained_events() const { return state_->drained.load(); }

  struct State {
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> drained{0};
  };
  LogManagerClient(runtime::BoundedSender<LogEvent> sender, std::shared_ptr<State> state,
                   std::unique_ptr<runtime::SpawnHandle> task)
      : sender_(std::move(sender)), state_(std::move(state)), task_(std::move(task)) {}

 private:
  std::shared_mutex mu_;
  // Empty once shut down.
  std::optional<runtime::BoundedSender<LogEvent>> sender_;
  std::shared_ptr<State> state_;
  std::unique_ptr<runtime::SpawnHandle> task_;
};

class LogManager {
 public:
  // Makes the event queue (LOG_MANAGER_EVENT_RECV_BUFFER_SIZE, which must be at least 1: 0 fails
  // with "LOG_MANAGER_EVENT_RECV_BUFFER_SIZE must be at least 1") and spawns "log_manager".
  static std::shared_ptr<LogManagerClient> start(runtime::RuntimePtr runtime);
};

}  // namespace quorva::log_streaming
