#include "application/scheduled_jobs/garbage_collector.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "application/scheduled_jobs/loop_wait.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::application::scheduled_jobs {

namespace {

using model::scheduled_jobs::ScheduledJobArgsTable;
using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobsTable;

constexpr std::string_view kTarget = "application::scheduled_jobs";
constexpr uint64_t kReadMargin = 1 << 20;

uint64_t read_budget() {
  const uint64_t max_read = *common::knobs::TRANSACTION_MAX_READ_SIZE_BYTES;
  const uint64_t arg_max = *common::knobs::MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES;
  const uint64_t after_args = max_read > arg_max ? max_read - arg_max : 0;
  return after_args > kReadMargin ? after_args - kReadMargin : 0;
}

sync_types::Duration as_duration(std::chrono::nanoseconds d) {
  return sync_types::Duration(static_cast<uint64_t>(d.count() / 1'000'000'000),
                              static_cast<uint32_t>(d.count() % 1'000'000'000));
}

// Deletes one expired job of `ns` and its arguments row.
runtime::Future<void> delete_job(database::Transaction& tx, const value::TableNamespace& ns,
                                 value::ResolvedDocumentId id) {
  const value::NamespacedTableMapping mapping = tx.table_mapping().namespace_view(ns);
  if (!mapping.tablet_matches_name(id.tablet_id, ScheduledJobsTable::table_name())) {
    throw errors::Error(
        "Condition failed: `table_mapping.tablet_matches_name(id.tablet_id, "
        "&SCHEDULED_JOBS_TABLE)`");
  }
  common::document::ResolvedDocument deleted = co_await tx.delete_inner(id);
  const common::document::ParsedDocument<ScheduledJobMetadata> job =
      common::document::parse_document<ScheduledJobMetadata>(std::move(deleted));
  if (const auto& args_id = job.value().args_id) {
    const std::optional<value::TableName> table = mapping.name_by_number_if_exists(args_id->table());
    if (!table) {
      throw errors::Error(
          fmt::format("cannot find table with id {}", args_id->table().value()));
    }
    const value::ResolvedDocumentId args{mapping.id(*table).tablet_id, *args_id};
    (void)co_await tx.delete_inner(args);
  }
}

}  // namespace

ScheduledJobGarbageCollector::ScheduledJobGarbageCollector(runtime::RuntimePtr runtime,
                                                           database::Database database)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      backoff_(as_duration(*common::knobs::SCHEDULED_JOB_GARBAGE_COLLECTION_INITIAL_BACKOFF),
               as_duration(*common::knobs::SCHEDULED_JOB_GARBAGE_COLLECTION_MAX_BACKOFF)),
      batch_size_(std::max<size_t>(1, *common::knobs::SCHEDULED_JOB_GARBAGE_COLLECTION_BATCH_SIZE)) {}

runtime::Future<void> ScheduledJobGarbageCollector::start() {
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await run();
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) continue;
    if (errors::is_pagination_limit(*failure)) batch_size_ -= batch_size_ / 2;
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff_.fail(*rng);
    log::error(kTarget, "Scheduled job garbage collector failed, sleeping {}",
               runtime::format_duration_short(delay.to_chrono()));
    const bool routine = errors::is_occ(*failure) &&
                         backoff_.failures() <= *common::knobs::UDF_EXECUTOR_OCC_MAX_RETRIES;
    if (!routine) co_await errors::report_error(*failure);
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<void> ScheduledJobGarbageCollector::run() {
  for (;;) {
    (void)co_await pass();
    backoff_.reset();
  }
}

runtime::Future<bool> ScheduledJobGarbageCollector::pass() {
  ++passes_;
  database::Transaction tx = co_await database_.begin_system();
  tx.take_table_mapping_dep();
  const std::vector<value::TableNamespace> namespaces =
      tx.table_mapping().namespaces_for_name(ScheduledJobsTable::table_name());
  const uint64_t budget = read_budget();
  const auto retention = sync_types::Duration::from_secs(
      static_cast<uint64_t>(common::knobs::SCHEDULED_JOB_RETENTION->count()));
  size_t deleted = 0;
  std::optional<runtime::Duration> next_wait;
  bool full = false;
  for (const value::TableNamespace& ns : namespaces) {
    if (full) break;
    const sync_types::Timestamp now =
        sync_types::Timestamp::from_system_time(runtime_->system_time());
    database::SystemQuery<ScheduledJobsTable> query =
        database::query_system(tx, ns, model::scheduled_jobs::SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS())
            .range(database::SystemQueryBound::excluded({value::QuorvaValue::null()}),
                   database::SystemQueryBound::unbounded())
            .build();
    for (;;) {
      std::optional<database::SystemRecordPtr<ScheduledJobsTable>> row = co_await query.next();
      if (!row) break;
      const ScheduledJobMetadata& job = (*row)->value();
      if (!job.state.is_final()) {
        throw errors::Error("Scheduled job to be garbage collected has the wrong state");
      }
      if (!job.completed_ts) {
        throw errors::Error("Could not get completed_ts of finished scheduled job");
      }
      const sync_types::Timestamp expiry = job.completed_ts->add(retention);
      if (now < expiry) {
        const runtime::Duration wait{static_cast<int64_t>(expiry.nanos() - now.nanos())};
        next_wait = next_wait ? std::min(*next_wait, wait) : wait;
        break;
      }
      co_await delete_job(tx, ns, (*row)->id());
      ++deleted;
      const uint64_t read = tx.reads().user_size().bytes + tx.reads().system_size().bytes;
      if (deleted >= batch_size_ || read > budget) {
        full = true;
        break;
      }
    }
  }

  if (deleted > 0) {
    log::debug(kTarget, "Garbage collecting {} finished scheduled jobs", deleted);
    (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_gc");
    co_await runtime_->wait(*common::knobs::SCHEDULED_JOB_GARBAGE_COLLECTION_DELAY);
    co_return true;
  }
  database::Token token = std::move(tx).into_token();
  runtime::Future<void> invalidation = wait_for_invalidation(runtime_, database_, std::move(token));
  if (next_wait) {
    (void)co_await runtime::first_of(runtime_->wait(*next_wait), std::move(invalidation));
  } else {
    co_await std::move(invalidation);
  }
  co_return false;
}

}  // namespace quorva::application::scheduled_jobs
