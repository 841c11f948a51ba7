// The last step of the cleanup: rows of a system table created before a cutoff, read in chunks
// along `by_creation_time` from a cursor, deleted a few chunks at a time and paid for afterwards
// with one rate-limiter cell per deleted row.
#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <deque>

#include "application/system_table_cleanup/metrics.h"
#include "base/log/log.h"
#include "common/document/resolved_document.h"
#include "common/knobs/knobs.h"
#include "common/query/query.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"

namespace quorva::application::system_table_cleanup {

namespace bm = database::bootstrap_model;
namespace knobs = common::knobs;
namespace cq = common::query;
using common::document::CreationTime;
using errors::Error;
using value::QuorvaValue;

namespace {

constexpr std::string_view kTarget = "application::system_table_cleanup";
using Chunk = std::vector<value::ResolvedDocumentId>;

// The query of one chunk (a plain function: braced lists do not build inside g++ 12 coroutines).
cq::Query chunk_query(const value::TableName& table, CreationTime cutoff,
                      const std::optional<CleanupCursor>& cursor) {
  const value::FieldPath& ct = common::document::CREATION_TIME_FIELD_PATH();
  std::vector<cq::IndexRangeExpression> range;
  range.push_back(cq::IndexRangeExpression::lt(ct, QuorvaValue::float64(cutoff.value())));
  if (cursor.has_value()) {
    range.push_back(
        cq::IndexRangeExpression::gte(ct, QuorvaValue::float64(cursor->creation_time.value())));
  }
  cq::Query query = cq::Query::index_range(
      cq::IndexRange{common::types::IndexName::create_reserved(table, "by_creation_time"),
                     std::move(range), common::interval::Order::Asc});
  if (cursor.has_value()) {
    // Skips the rows at the cursor's creation time already read.
    std::vector<cq::Expression> either;
    either.push_back(cq::Expression::neq(
        cq::Expression::field(ct),
        cq::Expression::literal(QuorvaValue::float64(cursor->creation_time.value()))));
    either.push_back(cq::Expression::gt(cq::Expression::field(common::document::ID_FIELD_PATH()),
                                        cq::Expression::literal(cursor->id.to_value())));
    query.filter(cq::Expression::list(cq::ExpressionKind::Or, std::move(either)));
  }
  query.limit(*knobs::SYSTEM_TABLE_CLEANUP_CHUNK_SIZE);
  return query;
}

// Deletes one chunk, then takes one limiter cell per deleted row.
runtime::Future<size_t> delete_and_pay(SystemTableCleanupWorker* worker, value::TableName table,
                                       Chunk chunk, runtime::RateLimiterPtr limiter,
                                       runtime::RuntimePtr runtime) {
  const size_t deleted = co_await worker->cleanup_system_table_delete_chunk(table, std::move(chunk));
  for (size_t i = 0; i < deleted; ++i) {
    for (;;) {
      std::optional<runtime::Instant> not_until = limiter->check();
      if (!not_until.has_value()) break;
      runtime::Duration wait = *not_until - runtime->monotonic_now();
      if (wait.count() < 0) wait = runtime::Duration::zero();
      co_await runtime->wait(wait);
    }
  }
  co_return deleted;
}

template <typename T>
struct AbortAll {
  std::deque<runtime::JoinHandle<T>>* handles;
  ~AbortAll() {
    for (auto& h : *handles) h.abort();
  }
};

}  // namespace

runtime::Future<std::vector<value::ResolvedDocumentId>>
SystemTableCleanupWorker::cleanup_system_table_read_chunk(value::TableName table,
                                                          CreationTime cutoff,
                                                          std::optional<CleanupCursor>& cursor) {
  database::Transaction tx = co_await database_.begin_system();
  Chunk chunk;
  if (!tx.table_mapping().namespace_view(value::TableNamespace::global()).name_exists(table)) {
    co_return chunk;
  }
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx, value::TableNamespace::global(), chunk_query(table, cutoff, cursor),
      database::query::QueryPaging::unpaged(), std::nullopt,
      bm::TableFilter::IncludePrivateSystemTables);
  for (;;) {
    std::optional<common::document::ResolvedDocument> doc = co_await query.next(tx, std::nullopt);
    if (!doc.has_value()) break;
    chunk.push_back(doc->id());
    cursor = CleanupCursor{doc->creation_time(), doc->id()};
  }
  co_return chunk;
}

runtime::Future<size_t> SystemTableCleanupWorker::cleanup_system_table_delete_chunk(
    value::TableName table, std::vector<value::ResolvedDocumentId> chunk) {
  database::Transaction tx = co_await database_.begin_system();
  bm::SystemMetadataModel model(tx, value::TableNamespace::global());
  size_t count = 0;
  for (const value::ResolvedDocumentId& id : chunk) {
    (void)co_await model.delete_document(id);
    ++count;
  }
  if (count == 0) co_return 0;
  const char* source = "system_table_cleanup";
  co_await database_.commit_with_write_source(std::move(tx), source);
  log::info(kTarget, "deleted {} documents from {}", count, table.display());
  metrics::log_system_table_cleanup_rows(table.as_str(), count);
  co_return count;
}

runtime::Future<std::optional<CleanupCursor>> SystemTableCleanupWorker::cleanup_system_table(
    value::TableName table, std::optional<CleanupCursor> cursor, CreationTime cutoff,
    runtime::RateLimiterPtr limiter) {
  quorva::metrics::Timer timer = metrics::system_table_cleanup_timer();
  // With no chunk allowed in deletion the first one would wait for ever: refused instead, which
  // ends this cycle here (the earlier steps and the hard deletions still run).
  const size_t concurrency = *knobs::SESSION_CLEANUP_DELETE_CONCURRENCY;
  if (concurrency == 0) throw Error("SESSION_CLEANUP_DELETE_CONCURRENCY must be at least 1");
  // The reader runs here; the deleters as tasks of their own, at most `concurrency` at once.
  // Reading waits while that many chunks are being deleted, so one chunk at most waits read.
  std::deque<runtime::JoinHandle<size_t>> deleting;
  AbortAll<size_t> abort_all{&deleting};
  auto take_finished = [&deleting]() -> runtime::Future<void> {
    // Results in any order: the first finished one, else the oldest.
    for (auto it = deleting.begin(); it != deleting.end(); ++it) {
      if (it->is_finished()) {
        runtime::JoinHandle<size_t> done = std::move(*it);
        deleting.erase(it);
        (void)co_await done.join();
        co_return;
      }
    }
    runtime::JoinHandle<size_t> oldest = std::move(deleting.front());
    deleting.pop_front();
    (void)co_await oldest.join();
  };
  for (;;) {
    Chunk chunk = co_await cleanup_system_table_read_chunk(table, cutoff, cursor);
    if (cursor.has_value()) {
      const double now_ms =
          static_cast<double>(runtime_->unix_timestamp().as_ms_since_epoch());
      metrics::log_system_table_cursor_lag(table.as_str(),
                                           (now_ms - cursor->creation_time.value()) / 1000.0);
    }
    if (chunk.empty()) break;
    while (deleting.size() >= concurrency) co_await take_finished();
    deleting.push_back(runtime::executor_spawn<size_t>(
        runtime::task_names::kSystemTableCleanupWorker,
        delete_and_pay(this, table, std::move(chunk), limiter, runtime_)));
  }
  while (!deleting.empty()) co_await take_finished();
  co_return cursor;
}

}  // namespace quorva::application::system_table_cleanup
