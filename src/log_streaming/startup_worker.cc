// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/runtime/sync.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "model/backend_info/backend_info.h"
#include "model/log_sinks/types/shown_url.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::startup_worker";
constexpr runtime::Duration kSinkStartupTimeout = std::chrono::seconds(15);
constexpr std::string_view kTimeoutReason = "Timed out verifying the log stream endpoint";

using model::log_sinks::LogSinkDocPtr;
using model::log_sinks::LogSinksModel;
using model::log_sinks::SinkState;

// The `Failed` reason of a start that ended with `error`, counting what is an egress failure or
// the time-out.
runtime::Future<std::string> failure_reason(errors::Error& error, SinkType kind) {
  if (const SinkEgressFailure* failure = error.find<SinkEgressFailure>()) {
    metrics::log_sink_verification_failure(
        model::log_sinks::as_str(kind),
        failure->is_rejected() ? metrics::kOutcomeRejected : metrics::kOutcomeTransient);
    co_return error.chain();
  }
  if (error.find<runtime::TimeoutError>() != nullptr) {
    metrics::log_sink_verification_failure(model::log_sinks::as_str(kind),
                                           metrics::kOutcomeTransient);
    co_return std::string(kTimeoutReason);
  }
  co_await errors::report_error(error);
  co_return errors::user_facing_message(error);
}

}  // namespace

runtime::Future<void> LogManager::sink_startup_worker() {
  if (!args_.database) {
    std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
    co_await never->wait();
    co_return;
  }
  const database::Database& db = *args_.database;
  // Each run of the worker starts from the manager's own two fields; the deployment information
  // row fills in the rest. Sinks share the one object, so they all see the latest.
  metadata_->set(LoggingDeploymentMetadata{
      .deployment_name = args_.deployment_name,
      .deployment_region = args_.deployment_region,
  });
  for (;;) {
    database::Transaction tx = co_await db.begin_system();
    auto info = co_await model::backend_info::BackendInfoModel(tx).get();
    if (info) {
      LoggingDeploymentMetadata m = metadata_->get();
      const auto& row = (*info)->value();
      m.deployment_type = row.deployment_type;
      m.deployment_ref = row.deployment_ref;
      m.project_name = row.project_name;
      m.project_slug = row.project_slug;
      metadata_->set(std::move(m));
    }
    std::vector<LogSinkDocPtr> rows = co_await LogSinksModel(tx).get_all();
    co_await sink_startup_worker_once(std::move(rows), tx.begin_timestamp());
    (void)co_await db.subscribe_and_wait_for_invalidation(std::move(tx).into_token());
  }
}

namespace {

const database::WriteSource& worker_write_source() {
  static const database::WriteSource source = database::WriteSource::system("log_sink_worker");
  return source;
}

// Runs `body` in fresh transactions under the pass's write source, retrying conflicts; gives what
// `body` gave (false: it wrote nothing). A conflict that outlasts the retries drops the writes
// (false): the rows changed under the pass, and that change wakes the next pass, which sees them
// as they now are.
template <typename F>
runtime::Future<bool> commit_pass_writes(const database::Database& db, F body) {
  std::optional<errors::Error> conflict;
  try {
    database::OccRetryResult<bool> committed = co_await db.execute_with_occ_retries(
        common::identity::Identity::system(), nullptr, worker_write_source(), std::move(body));
    co_return committed.value;
  } catch (const errors::Error& e) {
    if (!errors::is_occ(e)) throw;
    conflict.emplace(e);
  }
  log::warn(kTarget, "Dropped a log sink state change that kept conflicting: {}",
            conflict->display());
  co_return false;
}

bool same_row(const model::log_sinks::LogSinksRow& a, const model::log_sinks::LogSinksRow& b) {
  return a.status == b.status && a.config == b.config;
}

}  // namespace

runtime::Future<bool> LogManager::record_state(LogSinkDocPtr row, SinkState status) {
  const value::DeveloperDocumentId id = row->id().developer_id;
  auto body = [&](database::Transaction& tx) -> runtime::Future<bool> {
    std::optional<LogSinkDocPtr> now = co_await LogSinksModel(tx).get_including_tombstoned(id);
    if (!now || !same_row((*now)->value(), row->value())) co_return false;
    SinkState next = status;
    co_await LogSinksModel(tx).patch_status(id, std::move(next));
    co_return true;
  };
  const bool recorded = co_await commit_pass_writes(*args_.database, body);
  if (!recorded) {
    log::info(kTarget, "Log sink {} changed while it was started; the next pass takes it as it is",
              row->value().config.display());
  }
  co_return recorded;
}

runtime::Future<void> LogManager::sink_startup_worker_once(std::vector<LogSinkDocPtr> rows,
                                                           sync_types::Timestamp read_at) {
  const database::Database& db = *args_.database;
  std::vector<LogSinkDocPtr> to_start, inactive, tombstoned;
  for (LogSinkDocPtr& row : rows) {
    const SinkState& status = row->value().status;
    if (std::holds_alternative<model::log_sinks::SinkPending>(status) ||
        std::holds_alternative<model::log_sinks::SinkRestarting>(status)) {
      to_start.push_back(row);
    } else if (std::holds_alternative<model::log_sinks::SinkActive>(status) &&
               !running_sinks_->contains(row->value().config.sink_type())) {
      inactive.push_back(row);
    } else if (status.is_tombstoned()) {
      tombstoned.push_back(row);
    }
  }

  log::info(kTarget, "Found {} sink(s) in `Tombstoned` state", tombstoned.size());
  if (!tombstoned.empty()) {
    auto delete_rows = [&](database::Transaction& tx) -> runtime::Future<bool> {
      for (const LogSinkDocPtr& row : tombstoned) {
        log::info(kTarget, "Deleting row {}", row->value().config.display());
        // A row already gone is what this pass wanted.
        std::optional<LogSinkDocPtr> now =
            co_await LogSinksModel(tx).get_including_tombstoned(row->id().developer_id);
        if (!now || !(*now)->value().status.is_tombstoned()) continue;
        (void)co_await database::bootstrap_model::SystemMetadataModel(
            tx, value::TableNamespace::global())
            .delete_document(row->id());
      }
      co_return true;
    };
    (void)co_await commit_pass_writes(db, delete_rows);
    for (const LogSinkDocPtr& row : tombstoned) {
      running_sinks_->remove_for_row(row->value().config.sink_type(), row->id().developer_id);
    }
  }

  log::info(kTarget, "Found {} sink(s) in Pending state.", to_start.size());
  for (const LogSinkDocPtr& row : to_start) {
    const model::log_sinks::SinkConfig& config = row->value().config;
    const SinkType kind = config.sink_type();
    log::info(kTarget, "Starting log sink {}", config.display());
    // The start (and its verification) runs outside any transaction: a write to `_log_sinks`
    // meanwhile cannot make this pass's commit conflict.
    std::optional<LogSinkClient> client;
    std::optional<errors::Error> error;
    try {
      LogSinkClient started = co_await runtime::with_timeout(
          *args_.runtime, "sink startup timeout", kSinkStartupTimeout,
          config_to_log_sink_client(config, row->value().status));
      client.emplace(std::move(started));
    } catch (const errors::Error& e) {
      error.emplace(e);
    }
    if (client) {
      // Placed at once, so it streams while its state is committed.
      running_sinks_->insert(kind, std::move(*client), row->id().developer_id, read_at);
      SinkState active = model::log_sinks::SinkActive{};
      if (!co_await record_state(row, std::move(active))) {
        // Started from a row that changed meanwhile: stopped, the next pass starts it anew.
        running_sinks_->remove_for_row(kind, row->id().developer_id);
      }
      continue;
    }
    std::string reason = model::log_sinks::redact_urls_in(co_await failure_reason(*error, kind));
    // Built apart: g++ 12 destroys a braced temporary inside a co_await expression twice.
    SinkState failed = model::log_sinks::SinkFailed{reason};
    if (co_await record_state(row, std::move(failed))) {
      log::error(kTarget, "Moving sink {} to Failed state. Reason: {}",
                 model::log_sinks::debug_name(kind), reason);
    }
  }

  log::info(kTarget, "Found {} inactive sink(s).", inactive.size());
  if (!inactive.empty()) {
    auto mark_restarting = [&](database::Transaction& tx) -> runtime::Future<bool> {
      bool changed = false;
      for (const LogSinkDocPtr& row : inactive) {
        std::optional<LogSinkDocPtr> now =
            co_await LogSinksModel(tx).get_including_tombstoned(row->id().developer_id);
        if (!now || !same_row((*now)->value(), row->value())) continue;
        log::info(kTarget,
                  "Found log sink with Active status that has not started. Updating to "
                  "Restarting status and restarting: {}",
                  row->value().config.display());
        SinkState restarting = model::log_sinks::SinkRestarting{};
        co_await LogSinksModel(tx).patch_status(row->id().developer_id, std::move(restarting));
        changed = true;
      }
      co_return changed;
    };
    (void)co_await commit_pass_writes(db, mark_restarting);
  }
}

}  // namespace quorva::log_streaming
