#pragma once
// The log streaming manager and its client.
//
// Producers (the function log, audited commits, audit log delivery) hand batches of log-stream
// events to the `LogManagerClient`, which never waits: while no sink runs every event is dropped
// at once; otherwise each event goes into one bounded queue of LOG_MANAGER_EVENT_RECV_BUFFER_SIZE
// events, and an event that finds the queue full is dropped and counted.
//
// One task, "log_manager", owns the `LogManager`. It runs three workers, polled in this order:
// the sink startup worker (which follows `_log_sinks` and starts, restarts and removes sinks), the
// egress emission worker (sink egress bytes into usage records once a minute) and the event
// listener, which gathers queued events for LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS or until
// LOG_MANAGER_EVENT_RECV_BUFFER_SIZE have arrived and offers every batch to each running sink's
// own bounded queue. When a worker fails all three restart after a jittered backoff (1 s doubling
// to 30 s, back to 1 s after a run of at least 30 s); running sinks keep running meanwhile.
//
// Shutdown aborts the task: the manager and with it every running sink are dropped, and what is
// still queued is lost; nothing is flushed.
//
// Locks: the running-sinks map (reader-writer), the deployment metadata and the client's task
// handle each have their own; none is held with another or across a wait. A webhook sink's
// signing secret has a lock of its own, taken under the running-sinks lock and taking nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "common/types/deployment.h"
#include "database/database.h"
#include "database/usage.h"
#include "events/log_sender.h"
#include "events/log_streaming.h"
#include "log_streaming/sinks/signing_secret.h"
#include "log_streaming/sinks/utils.h"
#include "log_streaming/sinks/vendor_origins.h"
#include "model/log_sinks/log_sinks.h"
#include "model/log_sinks/types.h"
#include "sync_types/backoff.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::log_streaming {

using model::log_sinks::SinkType;

// The failure of one `send_logs` call whose queue was closed.
class SendLogBatchError final : public errors::ErrorObjectBase<SendLogBatchError> {
 public:
  SendLogBatchError(uint64_t dropped, uint64_t total, std::optional<uint64_t> skipped)
      : dropped_(dropped), total_(total), skipped_from_disconnect_(skipped) {}
  uint64_t dropped() const { return dropped_; }
  uint64_t total() const { return total_; }
  std::optional<uint64_t> skipped_from_disconnect() const { return skipped_from_disconnect_; }
  // "Dropped {}/{} logs due to overflow. Skipped {}/{} due to disconnect." (or without the second
  // sentence when nothing was skipped).
  std::string display() const override;
  // "SendLogBatchError { dropped: 0, total: 4, skipped_from_disconnect: Some(4) }".
  std::string debug_string() const;

 private:
  uint64_t dropped_;
  uint64_t total_;
  std::optional<uint64_t> skipped_from_disconnect_;
};

// What sinks attach about the deployment. JSON: the six members, always present, in this order;
// an absent one as null.
struct LoggingDeploymentMetadata {
  std::string deployment_name;
  std::optional<common::types::DeploymentType> deployment_type = std::nullopt;
  std::optional<std::string> deployment_ref = std::nullopt;
  std::optional<std::string> project_name = std::nullopt;
  std::optional<std::string> project_slug = std::nullopt;
  std::optional<std::string> deployment_region = std::nullopt;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;
  friend bool operator==(const LoggingDeploymentMetadata&,
                         const LoggingDeploymentMetadata&) = default;
};

// Shared between the startup worker, which fills it, and the sinks, which copy it whole for each
// payload, so a payload never mixes two versions.
class SharedDeploymentMetadata {
 public:
  explicit SharedDeploymentMetadata(LoggingDeploymentMetadata m) : metadata_(std::move(m)) {}
  LoggingDeploymentMetadata get() const {
    std::lock_guard lock(mu_);
    return metadata_;
  }
  void set(LoggingDeploymentMetadata m) {
    std::lock_guard lock(mu_);
    metadata_ = std::move(m);
  }

 private:
  mutable std::mutex mu_;
  LoggingDeploymentMetadata metadata_;
};

// One running sink: its task and the sending side of its queue of batches, and for a webhook sink
// the signing secret it signs with. Copies share all three; dropping the last copy aborts the
// task and closes the queue.
class LogSinkClient {
 public:
  LogSinkClient(std::unique_ptr<runtime::SpawnHandle> task,
                runtime::BoundedSender<LogEventBatch> sender,
                std::shared_ptr<SigningSecret> signing_secret = nullptr)
      : task_(std::make_shared<Task>(std::move(task))),
        sender_(std::move(sender)),
        signing_secret_(std::move(signing_secret)) {}

  // Offers the batch without waiting.
  runtime::TrySendStatus try_send(LogEventBatch& batch) { return sender_.try_send(batch); }
  // Null for the kinds that sign nothing.
  const std::shared_ptr<SigningSecret>& signing_secret() const { return signing_secret_; }

 private:
  struct Task {
    explicit Task(std::unique_ptr<runtime::SpawnHandle> h) : handle(std::move(h)) {}
    std::mutex mu;
    std::unique_ptr<runtime::SpawnHandle> handle;
  };
  std::shared_ptr<Task> task_;
  runtime::BoundedSender<LogEventBatch> sender_;
  std::shared_ptr<SigningSecret> signing_secret_;
};

// The running sinks, at most one per kind, iterated in kind order, each with the `_log_sinks` row
// it was started for (none for sinks placed by hand). The count mirrors the map's size and is
// what `send_logs` reads.
class RunningSinks {
 public:
  explicit RunningSinks(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {}

  // Adds or replaces the kind's sink; a replaced one stops once its last copy is gone.
  void insert(SinkType kind, LogSinkClient client);
  // The same for the sink of `row`, started from the row as read at `read_at`: a rotation of its
  // secret committed before then is in that configuration already, so only later ones apply.
  void insert(SinkType kind, LogSinkClient client, const value::DeveloperDocumentId& row,
              sync_types::Timestamp read_at);
  // Removes the kind's sink, if any.
  void remove(SinkType kind);
  // Removes the kind's sink unless it serves another row than `row` (a newer row of the kind).
  void remove_for_row(SinkType kind, const value::DeveloperDocumentId& row);
  bool contains(SinkType kind) const;
  std::vector<SinkType> kinds() const;
  uint64_t count() const { return count_->load(); }

  // A rotation of `row`'s signing secret, committed at `as_of`: the running sink of that row signs
  // with it from now on. (A sink of the row still starting is not placed yet; the startup worker
  // drops it when the row changed before its outcome was committed, and starts the row anew.)
  void rotate_secret(const value::DeveloperDocumentId& row, std::string secret,
                     sync_types::Timestamp as_of);

  // Offers a copy of the batch to each sink, in kind order, without waiting; a full queue misses
  // the batch (logged at INFO). Sinks whose queue turned out closed are returned, in kind order.
  std::vector<SinkType> offer(const LogEventBatch& batch);

 private:
  struct Entry {
    LogSinkClient client;
    std::optional<value::DeveloperDocumentId> row;
  };
  void insert_entry(SinkType kind, Entry entry, std::optional<LogSinkClient>& replaced);

  mutable std::shared_mutex mu_;
  std::map<SinkType, Entry> sinks_;
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

class LogManagerClient final : public events::LogSender {
 public:
  LogManagerClient(std::unique_ptr<runtime::SpawnHandle> task,
                   runtime::BoundedSender<LogEventPtr> sender,
                   std::shared_ptr<std::atomic<uint64_t>> running_sink_count,
                   std::weak_ptr<RunningSinks> running_sinks = {})
      : task_(std::move(task)),
        sender_(std::move(sender)),
        running_sink_count_(std::move(running_sink_count)),
        running_sinks_(std::move(running_sinks)) {}

  // Drops every event while no sink runs (nothing counted). Otherwise offers each event to the
  // manager queue without waiting: those that find it full are dropped and counted; when it is
  // closed, the rest of the call is counted, reported once and logged.
  void send_logs(std::vector<LogEvent> events) override;
  // Aborts the manager task without waiting for it.
  void shutdown() override;
  // Aborts the manager task and waits until it has ended. A cancelled end is success; any other
  // failure of the task is thrown. A later call succeeds at once.
  runtime::Future<void> shutdown_and_join();

  uint64_t running_sink_count() const { return running_sink_count_->load(); }

  // The webhook secret of `row` was changed by a commit at `as_of`: its running sink signs with
  // `secret` once this returns (RunningSinks::rotate_secret). Nothing happens after shutdown.
  void rotate_webhook_secret(const value::DeveloperDocumentId& row, std::string secret,
                             sync_types::Timestamp as_of);

 private:
  std::unique_ptr<runtime::SpawnHandle> take_task();

  std::mutex task_mu_;
  std::unique_ptr<runtime::SpawnHandle> task_;
  runtime::BoundedSender<LogEventPtr> sender_;
  std::shared_ptr<std::atomic<uint64_t>> running_sink_count_;
  // Weak: the manager owns the sinks, which go with it at shutdown.
  std::weak_ptr<RunningSinks> running_sinks_;
};

// Everything the manager is made from.
struct LogManagerArgs {
  runtime::RuntimePtr runtime;
  // The database whose `_log_sinks` table the startup worker follows. Without one, no sink is
  // ever started from the table (the worker then only waits).
  std::optional<database::Database> database = std::nullopt;
  common::http::FetchClientPtr fetch_client = nullptr;
  database::UsageCounterPtr usage_counter = nullptr;
  std::string deployment_name = {};
  std::optional<std::string> deployment_region = std::nullopt;
  // The outside services' default endpoints (a loopback stand-in in tests).
  VendorOrigins vendor_origins = VendorOrigins::from_knob();
};

class LogManager {
 public:
  // Makes the event queue (LOG_MANAGER_EVENT_RECV_BUFFER_SIZE, which must be at least 1: 0 fails
  // with "LOG_MANAGER_EVENT_RECV_BUFFER_SIZE must be at least 1") and spawns "log_manager".
  static std::shared_ptr<LogManagerClient> start(LogManagerArgs args);

  // `start`, also handing out the running sinks, for tests and tools that place sinks by hand.
  // The handle does not keep the sinks alive: they go with the manager at shutdown.
  struct Started {
    std::shared_ptr<LogManagerClient> client;
    std::weak_ptr<RunningSinks> running_sinks;
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes;
    std::shared_ptr<SharedDeploymentMetadata> metadata;
  };
  static Started start_with_handles(LogManagerArgs args);

  LogManager(LogManagerArgs args, runtime::BoundedReceiver<LogEventPtr> receiver,
             runtime::BoundedSender<LogEventPtr> own_sender,
             std::shared_ptr<RunningSinks> running_sinks,
             std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
             std::shared_ptr<SharedDeploymentMetadata> metadata);

  // The task body: listens, and after each failure of `listen` sleeps a jittered backoff and
  // listens again; a run that lasted at least the backoff's maximum (30 s) resets it, so a
  // failure after a good run waits less than a second again. Never ends.
  runtime::Future<void> go();
  // The three workers at once; ends with the error of the first that ends.
  runtime::Future<void> listen();
  // Aggregation cycles; ends only with an error.
  runtime::Future<void> log_event_listener();
  // Offers the batch to every running sink. A sink whose queue is closed is removed (so the
  // others keep getting batches and it can be started again) and the batch still goes to the
  // rest; then this fails with "Sink receive buffer for {} closed unexpectedly.".
  void route_event_batch(const LogEventBatch& batch);
  // Once a minute: the bytes sinks sent, as a log-stream egress event and a usage record.
  runtime::Future<void> egress_emission_worker();
  // Follows `_log_sinks`: each pass deletes tombstoned rows and stops their sinks, starts pending
  // sinks (verified) and restarting ones (not verified) within 15 s each, records `Active` or
  // `Failed` with a reason, and marks `Active` rows without a running sink `Restarting`; then it
  // waits for a change of the rows or of the deployment information. Without a database it only
  // waits. Ends only with an error.
  runtime::Future<void> sink_startup_worker();
  // One pass over `rows` (read at `read_at`), its writes committed as "log_sink_worker". No
  // transaction stays open while a sink starts (up to 15 s): a started sink is placed at once and
  // its outcome committed in a transaction of its own, which re-reads the row and drops the
  // outcome (stopping that sink) when the row was removed or changed meanwhile; the change wakes
  // the next pass, which starts the row as it now is. So another writer of `_log_sinks` never
  // makes the pass fail.
  runtime::Future<void> sink_startup_worker_once(std::vector<model::log_sinks::LogSinkDocPtr> rows,
                                                 sync_types::Timestamp read_at);
  // Builds, verifies (when `status` is pending) and spawns the sink of `config`.
  runtime::Future<LogSinkClient> config_to_log_sink_client(model::log_sinks::SinkConfig config,
                                                           model::log_sinks::SinkState status);

 private:
  // Commits `status` for `row` in a fresh transaction, unless the row is gone or no longer as it
  // was read (its state or configuration changed). False when the outcome was dropped.
  runtime::Future<bool> record_state(model::log_sinks::LogSinkDocPtr row,
                                     model::log_sinks::SinkState status);

  LogManagerArgs args_;
  runtime::BoundedReceiver<LogEventPtr> receiver_;
  runtime::BoundedSender<LogEventPtr> own_sender_;
  std::shared_ptr<RunningSinks> running_sinks_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  std::shared_ptr<SharedDeploymentMetadata> metadata_;
  sync_types::Backoff backoff_;
};

}  // namespace quorva::log_streaming
