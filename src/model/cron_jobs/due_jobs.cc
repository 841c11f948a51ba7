#include "model/cron_jobs/due_jobs.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/error/error.h"
#include "database/transaction.h"

namespace quorva::model::cron_jobs {

namespace {

common::components::ComponentId component_of(const value::TableNamespace& ns) {
  if (ns.is_global()) return common::components::ComponentId::root();
  return *ns.component_id();
}

}  // namespace

runtime::Future<CronJob> cron_from_doc(
    const value::TableNamespace& ns,
    std::shared_ptr<const common::document::ParsedDocument<CronNextRun>> next_run,
    database::Transaction& tx) {
  const CronNextRun& run = next_run->value();
  std::optional<database::SystemRecordPtr<CronJobsTable>> row =
      co_await database::query_system(tx, ns, database::SystemIndex<CronJobsTable>::by_id())
          .eq_str(run.cron_job_id.encode())
          .exact_key()
          .unique();
  if (!row) throw errors::Error("No cron job found");
  const CronJobMetadata& meta = (*row)->value();
  CronJob job{(*row)->id(), component_of(ns), meta.name,   meta.cron_spec,
              run.state,    run.prev_ts,      run.next_ts};
  co_return job;
}

runtime::Future<void> CronJobStream::advance(value::TableNamespace ns,
                                             std::shared_ptr<Query> query) {
  // One row at a time: nothing is read (or enters the read set) beyond the namespace's next job.
  Query::Page page = co_await query->next_page(1);
  if (page.records.empty()) co_return;
  CronJob job = co_await cron_from_doc(ns, std::move(page.records.front()), tx_);
  Key key{job.next_ts, ns};
  merge_.insert_or_assign(std::move(key), Entry{std::move(job), std::move(query)});
}

runtime::Future<void> CronJobStream::start() {
  tx_.take_table_mapping_dep();
  std::vector<value::TableNamespace> namespaces =
      tx_.table_mapping().namespaces_for_name(CronJobsTable::table_name());
  for (const value::TableNamespace& ns : namespaces) {
    auto query = std::make_shared<Query>(
        database::query_system(tx_, ns, CRON_NEXT_RUN_INDEX_BY_NEXT_TS()).build());
    co_await advance(ns, std::move(query));
  }
}

runtime::Future<std::optional<CronJob>> CronJobStream::next() {
  if (state_ == State::Finished) co_return std::nullopt;
  try {
    if (state_ == State::NotStarted) {
      state_ = State::HandingOut;
      co_await start();
    } else if (pending_advance_) {
      auto [ns, query] = std::move(*pending_advance_);
      pending_advance_.reset();
      co_await advance(std::move(ns), std::move(query));
    }
  } catch (...) {
    state_ = State::Finished;
    merge_.clear();
    throw;
  }
  if (merge_.empty()) {
    state_ = State::Finished;
    co_return std::nullopt;
  }
  auto first = merge_.begin();
  value::TableNamespace ns = first->first.ns;
  Entry entry = std::move(first->second);
  merge_.erase(first);
  pending_advance_.emplace(std::move(ns), std::move(entry.query));
  co_return std::move(entry.job);
}

}  // namespace quorva::model::cron_jobs
