// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/worker.h"

#include <fmt/format.h>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/metrics.h"
#include "base/log/log.h"
#include "common/document/creation_time.h"
#include "common/errors/report.h"
#include "common/identity/identity.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"

namespace quorva::application::snapshot_import {
namespace {

constexpr std::string_view kTarget = "application::snapshot_import::worker";
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImportModel;

}  // namespace

SnapshotImportWorker::SnapshotImportWorker(runtime::RuntimePtr runtime,
                                           database::Database database,
                                           std::shared_ptr<ImportSteps> steps, PassGuard pass_guard)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      steps_(std::move(steps)),
      pass_guard_(std::move(pass_guard)),
      backoff_(kImportBackoffInitial, kImportBackoffMax) {}

runtime::Future<database::Token> SnapshotImportWorker::run_once() {
  std::shared_ptr<void> status = pass_guard_ ? pass_guard_() : nullptr;
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  database::Transaction tx =
      co_await database_.begin_with_usage(common::identity::Identity::system(), no_usage_tracker);
  std::optional<ParsedSnapshotImport> uploaded;
  std::optional<ParsedSnapshotImport> in_progress;
  {
    // Named, not temporaries inside the co_await expressions (g++ 12 destroys those twice).
    SnapshotImportModel model(tx);
    ImportState uploaded_state{ImportState::Uploaded{}};
    ImportState in_progress_state{ImportState::InProgress{"", {}}};
    uploaded = co_await model.import_in_state(uploaded_state);
    in_progress = co_await model.import_in_state(in_progress_state);
  }
  // Taken before any step runs, so that a step's own commit to these rows wakes the next pass.
  database::Token token = std::move(tx).into_token();
  if (uploaded) {
    co_await steps_->handle_uploaded_state(*uploaded, backoff_.failures());
  } else if (in_progress) {
    log::info(kTarget, "Executing in-progress snapshot import");
    quorva::metrics::StatusTimer timer = snapshot_import_timer();
    co_await steps_->handle_in_progress_state(*in_progress, backoff_.failures());
    timer.finish();
  }
  co_return token;
}

runtime::Future<void> SnapshotImportWorker::start(std::shared_ptr<SnapshotImportWorker> worker) {
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      database::Token token = co_await worker->run_once();
      (void)co_await worker->database_.subscribe_and_wait_for_invalidation(std::move(token));
      worker->backoff_.reset();
      continue;
    } catch (const errors::Error& e) {
      failure = e;
    }
    log_snapshot_import_failed(*failure);
    failure->context("SnapshotImportWorker died");
    (void)co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = worker->runtime_->rng();
    auto delay = worker->backoff_.fail(*rng);
    co_await worker->runtime_->wait(delay.to_chrono());
  }
}

void fail_if_too_old(const database::Database& database, const ParsedSnapshotImport& import) {
  const common::document::CreationTime now =
      common::document::CreationTime::try_from(database.now_ts_for_reads().ts());
  const double diff_ms = now.value() - import.creation_time().value();
  const auto age = std::chrono::milliseconds(diff_ms > 0 ? static_cast<int64_t>(diff_ms) : 0);
  log_snapshot_import_age(age);
  log::info(kTarget, "SnapshotImport attempt of {} starting ({}) after its creation.",
            import.id().developer_id.encode(), runtime::format_duration_short(age));
  if (age > common::knobs::MAX_IMPORT_AGE.get()) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "ImportFailed", "Import took too long. Try again or contact Quorva."));
  }
}

runtime::Future<void> fail_or_retry(const database::Database& database,
                                    const ParsedSnapshotImport& import, const errors::Error& e,
                                    uint32_t backoff_failures) {
  errors::Error wrapped = wrap_import_err(e);
  if (!errors::is_bad_request(wrapped) && backoff_failures < kImportMaxFailedPasses) {
    throw wrapped;
  }
  (void)co_await errors::report_error(wrapped);
  // The failure's own text: the metadata's message, else the outermost layer (an admin sees
  // why an internal failure gave the import up, not a generic apology).
  const errors::ErrorMetadata* md = errors::find_metadata(wrapped);
  const std::string message = md != nullptr ? md->msg.str() : wrapped.display();
  const value::DeveloperDocumentId id = import.id().developer_id;
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  auto body = [id, message](database::Transaction& tx) -> runtime::Future<bool> {
    co_await SnapshotImportModel(tx).fail_import(id, message);
    co_return true;
  };
  (void)co_await database.execute_with_occ_retries(
      common::identity::Identity::system(), no_usage_tracker,
      database::WriteSource::system("snapshot_import_fail"), body);
}

}  // namespace quorva::application::snapshot_import
