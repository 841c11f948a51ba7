// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/exports/worker.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/identity/identity.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/usage_stats.h"
#include "events/call_type.h"
#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::application::exports {
namespace {

constexpr std::string_view kTarget = "application::exports::worker";
using model::exports::Export;
using model::exports::ExportsModel;
using quorva::exports::ExportComponents;
using quorva::exports::ExportResult;

constinit quorva::metrics::Lazy<quorva::metrics::CounterVec> EXPORT_FAILED_TOTAL{[] {
  return quorva::metrics::register_counter_vec(
      "snapshot_export_failed_total", "Number of snapshot export attempts that failed",
      {"status"});
}};

errors::Error canceled() { return errors::Error(ExportCanceled()); }

// Reads the export and stores `change` of it; a missing or canceled row is `ExportCanceled`.
runtime::Future<bool> change_export(database::Transaction& tx, value::DeveloperDocumentId id,
                                    std::function<Export(const Export&)> change) {
  std::optional<ParsedExport> row = co_await ExportsModel(tx).get(id);
  if (!row || std::holds_alternative<Export::Canceled>(row->value().state())) throw canceled();
  Export next = change(row->value());
  value::QuorvaObject object = next.to_object();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(row->id(), std::move(object));
  co_return true;
}

runtime::Future<void> store_change(database::Database db, value::DeveloperDocumentId id,
                                   const char* write_source,
                                   std::function<Export(const Export&)> change) {
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  auto body = [id, change](database::Transaction& tx) { return change_export(tx, id, change); };
  (void)co_await db.execute_with_occ_retries(common::identity::Identity::system(),
                                             no_usage_tracker,
                                             database::WriteSource::system(write_source), body);
}

runtime::Future<void> store_progress(database::Database db, value::DeveloperDocumentId id,
                                     std::string message) {
  log::info(kTarget, "Export {} progress: {}", id.encode(), message);
  std::function<Export(const Export&)> change = [message](const Export& e) {
    return e.update_progress(message);
  };
  co_await store_change(std::move(db), id, "export_worker_update_progress", std::move(change));
}

runtime::Future<void> store_resumption_token(database::Database db, value::DeveloperDocumentId id,
                                             json::Object token) {
  std::function<Export(const Export&)> change = [token](const Export& e) {
    return e.update_resumption_token(token);
  };
  co_await store_change(std::move(db), id, "export_worker_save_resumption_token",
                        std::move(change));
}

runtime::Future<bool> mark_complete(database::Transaction& tx, value::DeveloperDocumentId id,
                                    sync_types::Timestamp snapshot_ts, storage::ObjectKey key,
                                    uint64_t size) {
  std::optional<ParsedExport> row = co_await ExportsModel(tx).get(id);
  if (!row) {
    log::warn(kTarget, "Export {} disappeared", id.encode());
    throw canceled();
  }
  if (std::holds_alternative<Export::Canceled>(row->value().state())) throw canceled();
  Export next = row->value().completed(snapshot_ts, tx.begin_timestamp().ts(), key, size);
  value::QuorvaObject object = next.to_object();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(row->id(), std::move(object));
  co_return true;
}

}  // namespace

void log_export_failed(const errors::Error& e) {
  quorva::metrics::log_counter_with_labels(
      *EXPORT_FAILED_TOTAL, 1,
      {quorva::metrics::MetricLabel("status", errors::metric_status_label_value(e))});
}

ExportWorker::ExportWorker(runtime::RuntimePtr runtime, database::Database database,
                           storage::StoragePtr exports_storage, storage::StoragePtr file_storage,
                           std::shared_ptr<quorva::exports::ExportProvider> provider,
                           database::UsageCounterPtr usage_counter, std::string instance_name,
                           PassGuard pass_guard)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      exports_storage_(std::move(exports_storage)),
      file_storage_(std::move(file_storage)),
      provider_(std::move(provider)),
      usage_counter_(std::move(usage_counter)),
      instance_name_(std::move(instance_name)),
      pass_guard_(std::move(pass_guard)),
      backoff_(kExportBackoffInitial, kExportBackoffMax) {}

runtime::Future<void> ExportWorker::start(std::shared_ptr<ExportWorker> worker) {
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      std::optional<database::Token> token = co_await worker->run();
      if (token) {
        (void)co_await worker->database_.subscribe_and_wait_for_invalidation(std::move(*token));
      }
      worker->backoff_.reset();
      continue;
    } catch (const errors::Error& e) {
      failure = e;
    }
    failure->context("ExportWorker died");
    (void)co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = worker->runtime_->rng();
    auto delay = worker->backoff_.fail(*rng);
    co_await worker->runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<std::optional<database::Token>> ExportWorker::run() {
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  database::Transaction tx =
      co_await database_.begin_with_usage(common::identity::Identity::system(), no_usage_tracker);
  std::optional<ParsedExport> requested;
  std::optional<ParsedExport> in_progress;
  {
    ExportsModel model(tx);
    // Named, not temporaries inside the co_await expressions (g++ 12 destroys those twice).
    std::string requested_state = "requested";
    std::string in_progress_state = "in_progress";
    requested = co_await model.export_in_state(requested_state);
    in_progress = co_await model.export_in_state(in_progress_state);
  }
  if (requested && in_progress) {
    throw errors::Error("Can only have one export requested or in progress at once.");
  }
  if (requested) {
    log::info(kTarget, "Export requested.");
    std::shared_ptr<void> status = pass_guard_ ? pass_guard_() : nullptr;
    const sync_types::Timestamp start_ts = database_.now_ts_for_reads().ts();
    Export next = requested->value().in_progress(start_ts);
    value::QuorvaObject object = next.to_object();
    (void)co_await database::bootstrap_model::SystemMetadataModel(tx,
                                                                  value::TableNamespace::global())
        .replace(requested->id(), std::move(object));
    ParsedExport parsed(requested->id(), requested->creation_time(), std::move(next));
    (void)co_await database_.commit_with_write_source(std::move(tx),
                                                      "export_worker_export_requested");
    co_await export_loop(std::move(parsed));
    co_return std::nullopt;
  }
  if (in_progress) {
    log::info(kTarget, "In progress export restarting...");
    std::shared_ptr<void> status = pass_guard_ ? pass_guard_() : nullptr;
    co_await export_loop(std::move(*in_progress));
    co_return std::nullopt;
  }
  log::info(kTarget, "No exports requested or in progress.");
  co_return std::move(tx).into_token();
}

runtime::Future<void> ExportWorker::export_loop(ParsedExport export_row) {
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await export_and_mark_complete(export_row);
      co_return;
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure->find<ExportCanceled>() != nullptr) {
      log::info(kTarget, "Export {} canceled", export_row.id().developer_id.encode());
      co_return;
    }
    log_export_failed(*failure);
    (void)co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const auto delay = backoff_.fail(*rng).to_chrono();
    log::error(kTarget, "Export failed, retrying in {}", runtime::format_duration_short(delay));
    co_await runtime_->wait(delay);
  }
}

runtime::Future<void> ExportWorker::export_branch(const ParsedExport& export_row,
                                                  ExportComponents components,
                                                  std::optional<ExportResult>& out) {
  const value::DeveloperDocumentId id = export_row.id().developer_id;
  const auto& in_progress = std::get<Export::InProgress>(export_row.value().state());
  database::Database db = database_;
  quorva::exports::ProgressCallback progress = [db, id](std::string message) {
    return store_progress(db, id, std::move(message));
  };
  quorva::exports::ResumptionCallback resumption = [db, id](json::Object token) {
    return store_resumption_token(db, id, std::move(token));
  };
  if (in_progress.resumption_token) {
    log::info(kTarget, "Export {} resuming... token={}", id.encode(),
              json::to_string(json::Value(*in_progress.resumption_token)));
    std::optional<errors::Error> failure;
    try {
      std::optional<ExportResult> resumed = co_await provider_->resume_export(
          instance_name_, *in_progress.resumption_token, id, progress);
      if (resumed) {
        out = std::move(*resumed);
        co_return;
      }
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure) (void)co_await errors::report_error(*failure);
    log::warn(kTarget, "Export failed to resume");
  }
  log::info(kTarget, "Export {} beginning... snapshot_ts={}", id.encode(),
            components.database.timestamp().ts().debug_string());
  out = co_await provider_->run_export(std::move(components), in_progress.format.include_storage,
                                       in_progress.requestor, id, progress, resumption);
}

runtime::Future<void> ExportWorker::cancel_watcher(value::DeveloperDocumentId id) {
  for (;;) {
    database::Transaction tx = co_await database_.begin_system();
    std::optional<ParsedExport> row = co_await ExportsModel(tx).get(id);
    if (!row) {
      log::warn(kTarget, "Export {} disappeared", id.encode());
      throw canceled();
    }
    if (std::holds_alternative<Export::Canceled>(row->value().state())) throw canceled();
    if (!std::holds_alternative<Export::InProgress>(row->value().state())) {
      throw errors::Error(fmt::format("Export {} is in unexpected state: {}", id.encode(),
                                      row->value().state_name()));
    }
    (void)co_await database_.subscribe_and_wait_for_invalidation(std::move(tx).into_token());
  }
}

runtime::Future<void> ExportWorker::export_and_mark_complete(const ParsedExport& export_row) {
  if (!std::holds_alternative<Export::InProgress>(export_row.value().state())) {
    throw errors::Error(
        "export_and_mark_complete should only be called with an InProgress export");
  }
  const value::DeveloperDocumentId id = export_row.id().developer_id;
  database::DatabaseSnapshot snapshot = database_.latest_database_snapshot();
  const sync_types::Timestamp snapshot_ts = snapshot.timestamp().ts();
  ExportComponents components{runtime_, std::move(snapshot), instance_name_, exports_storage_,
                              file_storage_};
  std::optional<ExportResult> result;
  // The export branch first; the watcher ends the attempt on a cancel, a delete or an
  // unexpected state, dropping the provider's work.
  runtime::Future<void> exporting = export_branch(export_row, std::move(components), result);
  runtime::Future<void> watching = cancel_watcher(id);
  (void)co_await runtime::first_of(std::move(exporting), std::move(watching));
  if (!result) throw errors::Error("export ended without an archive");

  std::optional<storage::ObjectAttributes> attributes =
      co_await exports_storage_->get_object_attributes(result->object_key);
  if (!attributes) throw errors::Error("error getting export object attributes from S3");
  const uint64_t size = attributes->size;
  log::info(kTarget, "Export {} completed", id.encode());
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  const storage::ObjectKey key = result->object_key;
  auto body = [id, snapshot_ts, key, size](database::Transaction& tx) {
    return mark_complete(tx, id, snapshot_ts, key, size);
  };
  (void)co_await database_.execute_with_occ_retries(
      common::identity::Identity::system(), no_usage_tracker,
      database::WriteSource::system("export_worker_mark_complete"), body);

  const bool backup =
      export_row.value().requestor() == model::exports::ExportRequestor::CloudBackup;
  const std::string tag = backup ? "cloud_backup" : "snapshot_export";
  // The provider's usage (tables read, files fetched) plus the archive as storage ingress of the
  // root component.
  std::shared_ptr<database::UsageStatsTracker> tracker =
      std::dynamic_pointer_cast<database::UsageStatsTracker>(result->usage);
  if (!tracker) tracker = database::UsageStatsTracker::make();
  tracker->track_storage_ingress(common::components::ComponentPath::root(), size);
  database::FunctionUsageStats stats = tracker->gather_user_stats();
  // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
  common::functions::UdfIdentifier job(common::functions::UdfIdentifier::SystemJob{tag});
  events::usage::CallType type =
      backup ? events::usage::CallType(events::usage::CallType::CloudBackup{})
             : events::usage::CallType(events::usage::CallType::Export{});
  common::execution_context::ExecutionId execution_id =
      common::execution_context::ExecutionId::new_id(*runtime_);
  common::execution_context::RequestId request_id =
      common::execution_context::RequestId::new_id(*runtime_);
  if (usage_counter_) {
    co_await usage_counter_->track_call(std::move(job), std::move(execution_id),
                                        std::move(request_id), std::move(type), true,
                                        std::move(stats));
  }
}

}  // namespace quorva::application::exports
