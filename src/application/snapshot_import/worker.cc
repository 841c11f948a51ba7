// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/worker.h"

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/import_run.h"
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
namespace asio = boost::asio;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImportModel;

bool failed_or_gone(const std::optional<ParsedSnapshotImport>& row) {
  return !row || std::holds_alternative<ImportState::Failed>(row->value().state.v);
}

// Ends once the import's record is gone or failed. The steps write every other state change
// themselves, and whatever follows such a write in a step (its usage, its next state) must still
// run: only a failure, which cancelling writes, or a removal stops a step.
runtime::Future<void> until_failed_or_gone(database::Database db, value::DeveloperDocumentId id) {
  for (;;) {
    database::Transaction tx = co_await db.begin_system();
    std::optional<ParsedSnapshotImport> row = co_await SnapshotImportModel(tx).get(id);
    if (failed_or_gone(row)) co_return;
    (void)co_await db.subscribe_and_wait_for_invalidation(std::move(tx).into_token());
  }
}

}  // namespace

runtime::Future<bool> run_unless_cancelled(database::Database db, const ParsedSnapshotImport& import,
                                           runtime::Future<void> step) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, step_error, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(step), asio::deferred),
          asio::co_spawn(ex, until_failed_or_gone(db, import.id().developer_id), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // A step that ran to its end, also one whose own failure write the watcher saw first.
  if (!step_error) co_return true;
  if (order[0] == 0) {
    // A step that fails has written no failure of its own (`fail_or_retry` succeeds once it has):
    // when the record is failed or gone now, the step failed on the cancel (a write it began
    // after the cancel refuses to go on) before the watcher saw it.
    std::optional<ParsedSnapshotImport> row;
    {
      database::Transaction tx = co_await db.begin_system();
      row = co_await SnapshotImportModel(tx).get(import.id().developer_id);
    }
    if (!failed_or_gone(row)) std::rethrow_exception(step_error);
  } else if (watch_error) {
    std::rethrow_exception(watch_error);
  }
  // Otherwise the watcher ended first and the step was stopped at its next wait: whatever it
  // threw then is the stop itself.
  log::info(kTarget, "Snapshot import {} was cancelled or removed ({}); its pass stopped.",
            import.id().developer_id.encode(), import.value().state.debug_string());
  co_return false;
}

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
  // A step stops as soon as its import is cancelled through the admin API (or its record goes):
  // the record already says why.
  if (uploaded) {
    (void)co_await run_unless_cancelled(
        database_, *uploaded, steps_->handle_uploaded_state(*uploaded, backoff_.failures()));
  } else if (in_progress) {
    log::info(kTarget, "Executing in-progress snapshot import");
    quorva::metrics::StatusTimer timer = snapshot_import_timer();
    if (co_await run_unless_cancelled(database_, *in_progress,
                                    steps_->handle_in_progress_state(*in_progress, backoff_.failures()))) {
      timer.finish();
    }
  }
  if (const ParsedSnapshotImport* passed = uploaded ? &*uploaded : in_progress ? &*in_progress : nullptr) {
    std::optional<ParsedSnapshotImport> last;
    {
      database::Transaction after = co_await database_.begin_system();
      last = co_await SnapshotImportModel(after).get(passed->id().developer_id);
    }
    const auto& state = last ? last->value().state.v : passed->value().state.v;
    if (last && (std::holds_alternative<ImportState::Completed>(state) ||
                 std::holds_alternative<ImportState::Failed>(state))) {
      co_await steps_->import_ended(*last);
    }
    // What the import built up (parsed rows, batches, the archive's buffers) is freed by now;
    // the allocator is asked to hand that memory back rather than keep it for the next import.
    malloc_trim(0);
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
  // An import fails once: a cancel (or an earlier failure) keeps its own message.
  auto body = [id, message](database::Transaction& tx) -> runtime::Future<bool> {
    SnapshotImportModel model(tx);
    const ParsedSnapshotImport row = co_await model.must_get(id);
    if (!std::holds_alternative<ImportState::Failed>(row.value().state.v)) {
      co_await model.fail_import(id, message);
    }
    co_return true;
  };
  (void)co_await execute_with_overloaded_retries(
      database, common::identity::Identity::system(),
      database::WriteSource::system("snapshot_import_fail"), body);
}

}  // namespace quorva::application::snapshot_import
