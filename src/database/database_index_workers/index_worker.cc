#include "database/database_index_workers/index_worker.h"

#include "database/usage_stats.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span_helpers.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database_index_workers/index_writer.h"
#include "database/retention/index_retention.h"
#include "database/system_query/system_query.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "sync_types/backoff.h"

namespace quorva::database::database_index_workers {

namespace knobs = common::knobs;
namespace names = runtime::task_names;
namespace qm = quorva::metrics;
using bootstrap_model::BackfillCursor;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::TabletIndexMetadata;
using errors::Error;
using sync_types::Timestamp;

namespace {

constexpr std::string_view kTarget = "database::database_index_workers";

constinit qm::Lazy<qm::Histogram> INDEXES_TO_BACKFILL_TOTAL{[] {
  return qm::register_histogram("indexes_to_backfill_total", "Number of indexes needing backfill");
}};
constinit qm::Lazy<qm::Histogram> TABLET_DB_INDEX_BACKFILL_SECONDS{[] {
  return qm::register_histogram("tablet_db_index_backfill_seconds",
                                "Time for database indexes to backfill");
}};
constinit qm::Lazy<qm::Counter> INDEXES_BACKFILLED_TOTAL{[] {
  return qm::register_counter("indexes_backfilled_total", "Number of indexes backfilled");
}};

using IndexIds = std::vector<IndexId>;

struct IndexIdsHash {
  size_t operator()(const IndexIds& ids) const noexcept {
    size_t h = 0;
    for (const IndexId& id : ids) {
      for (uint8_t b : id.bytes()) h = h * 131 + b;
    }
    return h;
  }
};

std::string ids_text(const IndexIds& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].to_string();
  }
  return out + "]";
}

struct QueueEntry {
  IndexId index_id;
  value::TabletId tablet_id;
  std::optional<BackfillCursor> cursor;
  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

// The `_index` document of an index id, as a resolved id of the transaction's mapping.
value::ResolvedDocumentId index_document_id(Transaction& tx, const IndexId& id) {
  const value::TabletId index_table = tx.bootstrap_table_ids().index_id;
  const value::TableNumber number = tx.table_mapping().tablet_number(index_table);
  return value::ResolvedDocumentId{index_table, value::DeveloperDocumentId(number, id.internal_id())};
}

struct ReadIndex {
  value::ResolvedDocumentId id;
  TabletIndexMetadata metadata;
};

// The index's record as the transaction sees it, or none when it no longer exists.
runtime::Future<std::optional<ReadIndex>> read_index(Transaction& tx, const IndexId& id) {
  const value::ResolvedDocumentId doc_id = index_document_id(tx, id);
  std::optional<common::document::ResolvedDocument> doc = co_await tx.get(doc_id);
  if (!doc.has_value()) co_return std::nullopt;
  auto parsed = TabletIndexMetadata::from_document(std::move(*doc));
  co_return ReadIndex{doc_id, parsed.value()};
}

// The `Backfilling` state of a database index; the two errors of a record in any other state.
DatabaseIndexState::Backfilling& backfilling_state(TabletIndexMetadata& metadata,
                                                   const std::string& not_database,
                                                   const std::string& not_backfilling) {
  auto* database = std::get_if<IndexConfig::Database>(&metadata.config.v);
  if (database == nullptr) throw Error(not_database);
  auto* backfilling = std::get_if<DatabaseIndexState::Backfilling>(&database->on_disk_state.v);
  if (backfilling == nullptr) throw Error(not_backfilling);
  return *backfilling;
}

std::string parsed_debug(const ReadIndex& index) {
  return fmt::format("ParsedDocument {{ id: {}, value: {} }}", index.id.display(),
                     index.metadata.debug_string());
}

struct BackfillBatchIndex {
  IndexId id;
  TabletIndexName name;
  bool retention_started = false;
};

runtime::Future<void> backfill_tablet(Database database, IndexWriter writer, IndexIds index_ids,
                                      value::TabletId tablet_id,
                                      std::optional<BackfillCursor> cursor,
                                      std::shared_ptr<runtime::AsyncMutex> metadata_lock) {
  qm::Timer timer(*TABLET_DB_INDEX_BACKFILL_SECONDS);

  // Validation: the batch, in ascending id order.
  std::map<IndexId, BackfillBatchIndex> batch;
  for (const IndexId& id : index_ids) {
    Transaction tx = co_await database.begin_system();
    std::optional<ReadIndex> index = co_await read_index(tx, id);
    if (!index.has_value()) {
      log::info(kTarget, "Skipping backfill of index {} that no longer exists", id.to_string());
      continue;
    }
    const std::string debug = parsed_debug(*index);
    DatabaseIndexState::Backfilling& state = backfilling_state(
        index->metadata,
        fmt::format("IndexWorker attempted to backfill an index {} which wasn't a database index.",
                    debug),
        fmt::format("IndexWorker started backfilling index {} not in Backfilling state", debug));
    batch.emplace(id, BackfillBatchIndex{id, index->metadata.name,
                                         state.backfill_state.retention_started});
  }

  // Fill the indexes whose rows are not written yet.
  IndexSelector selector{tablet_id, {}};
  for (const auto& [id, index] : batch) {
    if (!index.retention_started) selector.indexes.emplace(id, index.name);
  }
  auto describe = [&selector] {
    std::string out = "[";
    bool first = true;
    for (const auto& [id, name] : selector.indexes) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("({}, {})", id.to_string(), name.display());
    }
    return out + "]";
  };
  if (!selector.indexes.empty()) {
    RepeatableTimestamp read_ts = RepeatableTimestamp::min();
    std::optional<indexing::IndexRegistry> registry;
    std::optional<value::ResolvedDocumentId> start_after;
    if (cursor.has_value() && cursor->cursor.has_value()) {
      auto [latest_ts, latest] = database.latest_ts_and_snapshot();
      read_ts = latest_ts.prior_ts(cursor->snapshot_ts);
      log::info(kTarget, "Resuming backfill of {} indexes for {} at ts {}: {}",
                selector.indexes.size(), latest.table_mapping().tablet_name(tablet_id).display(),
                read_ts.display(), describe());
      registry.emplace(latest.index_registry);
      start_after = value::ResolvedDocumentId{tablet_id, *cursor->cursor};
    } else {
      Transaction tx = co_await database.begin_system();
      read_ts = tx.begin_timestamp();
      const Snapshot snapshot = database.snapshot(read_ts).snapshot();
      log::info(kTarget, "Starting backfill of {} indexes for {}: {}", selector.indexes.size(),
                snapshot.table_mapping().tablet_name(tablet_id).display(), describe());
      registry.emplace(snapshot.index_registry);
      std::optional<uint64_t> count;
      if (snapshot.table_summaries.has_value()) {
        count = snapshot.table_summaries->tablet_count(tablet_id);
      }
      for (const auto& [id, name] : selector.indexes) {
        co_await bootstrap_model::IndexBackfillModel(tx).initialize_backfill(id, count,
                                                                             read_ts.ts());
      }
      co_await database.commit_with_write_source(std::move(tx),
                                                 "index_worker_backfill_initialization");
    }
    co_await writer.backfill_from_ts(read_ts, std::move(*registry), selector, 1,
                                     std::move(start_after));
  }

  // Start retention over the batch.
  cp::IndexMap retention_set;
  std::optional<Timestamp> lowest_lower_bound;
  {
    runtime::AsyncMutex::Guard guard = co_await metadata_lock->lock();
    Transaction tx = co_await database.begin_system();
    for (const auto& [id, entry] : batch) {
      std::optional<ReadIndex> index = co_await read_index(tx, id);
      if (!index.has_value()) {
        log::info(kTarget, "Skipping retention for index {} that no longer exists",
                  id.to_string());
        continue;
      }
      const std::string debug = parsed_debug(*index);
      DatabaseIndexState::Backfilling& state = backfilling_state(
          index->metadata,
          fmt::format(
              "IndexWorker attempted to backfill an index {} which wasn't a database index.", debug),
          fmt::format("IndexWorker started backfilling index {} not in Backfilling state", debug));
      state.backfill_state.retention_started = true;
      const Timestamp lower_bound =
          tx.begin_timestamp().prior_ts(state.backfill_state.index_created_lower_bound);
      co_await bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .replace(index->id, index->metadata.to_object());
      const auto& database_config = std::get<IndexConfig::Database>(index->metadata.config.v);
      retention_set.insert_or_assign(id, std::make_pair(index->metadata.name,
                                                        database_config.spec.fields));
      if (!lowest_lower_bound.has_value() || lower_bound < *lowest_lower_bound) {
        lowest_lower_bound = lower_bound;
      }
    }
    co_await database.commit_with_write_source(std::move(tx), "index_worker_start_retention");
  }

  // Retention over the new rows, from the earliest creation lower bound to the index bound.
  if (!retention_set.empty()) {
    std::string set_text = "[";
    for (const auto& [id, entry] : retention_set) {
      if (set_text.size() > 1) set_text += ", ";
      set_text += fmt::format("({}, {})", id.to_string(), entry.first.display());
    }
    set_text += "]";
    log::info(kTarget, "Started running retention for {} indexes: {}", retention_set.size(),
              set_text);
    runtime::Runtime& rt = *database.runtime();
    const RepeatableTimestamp min_snapshot_ts = RepeatableTimestamp::new_validated(
        co_await writer.retention_validator()->min_snapshot_ts());
    RepeatableTimestamp retention_cursor = RepeatableTimestamp::new_validated(*lowest_lower_bound);
    runtime::Instant noted = rt.monotonic_now();
    for (;;) {
      if (retention_cursor.ts().succ() >= min_snapshot_ts.ts()) break;
      auto [new_cursor, expired] = co_await retention::delete_index_history(
          min_snapshot_ts, *writer.persistence(), retention_cursor, retention_set,
          writer.retention_validator(), retention::RetentionSource::Backfill);
      const runtime::Instant now = rt.monotonic_now();
      const double elapsed = std::chrono::duration<double>(now - noted).count();
      const double covered = (static_cast<double>(new_cursor.ts().nanos()) -
                              static_cast<double>(retention_cursor.ts().nanos())) /
                             1e9;
      const double behind = (static_cast<double>(min_snapshot_ts.ts().nanos()) -
                             static_cast<double>(new_cursor.ts().nanos())) /
                            1e9;
      log::info(kTarget,
                "custom index retention completed between ts {} and {}; catchup rate: "
                "{:.1f}s/s, {:.1f}s behind snapshot",
                retention_cursor.display(), new_cursor.display(),
                elapsed > 0 ? covered / elapsed : covered, behind);
      retention_cursor = new_cursor;
      noted = now;
    }
  }

  // Finish.
  {
    runtime::AsyncMutex::Guard guard = co_await metadata_lock->lock();
    Transaction tx = co_await database.begin_system();
    for (const auto& [id, entry] : batch) {
      std::optional<ReadIndex> index = co_await read_index(tx, id);
      if (!index.has_value()) {
        log::info(kTarget, "Skipping finish of index {} that no longer exists", id.to_string());
        continue;
      }
      const std::string debug = parsed_debug(*index);
      DatabaseIndexState::Backfilling& state = backfilling_state(
          index->metadata,
          fmt::format("IndexWorker finished backfilling index {} which wasn't a database index",
                      debug),
          fmt::format("IndexWorker finished backfilling index {} not in Backfilling state", debug));
      const TabletIndexName& name = index->metadata.name;
      const bool is_system =
          name.descriptor().is_reserved() || tx.table_mapping().is_system_tablet(name.table());
      auto& database_config = std::get<IndexConfig::Database>(index->metadata.config.v);
      const bool staged = state.backfill_state.staged;
      database_config.on_disk_state = is_system ? DatabaseIndexState::enabled()
                                                : DatabaseIndexState::backfilled(staged);
      co_await bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .replace(index->id, index->metadata.to_object());
      log::info(kTarget, "Finished backfill of index {}", name.display());
      if (is_system) {
        log::info(kTarget, "Finished backfill of system index {}.{}",
                  tx.table_mapping().tablet_name(name.table()).display(),
                  name.descriptor().display());
      }
      qm::log_counter(*INDEXES_BACKFILLED_TOTAL, 1);
    }
    co_await database.commit_with_write_source(std::move(tx), "index_worker_finish_backfill");
  }
}

class Worker {
 public:
  Worker(runtime::RuntimePtr runtime, Database database, IndexWriter writer,
         ProgressReceiver progress, std::string instance_name, UsageCounterPtr usage_counter)
      : runtime_(std::move(runtime)),
        database_(std::move(database)),
        writer_(std::move(writer)),
        progress_(std::move(progress)),
        concurrency_(*knobs::INDEX_BACKFILL_CONCURRENCY),
        metadata_lock_(std::make_shared<runtime::AsyncMutex>()),
        backoff_(sync_types::Duration::from_chrono(knobs::INDEX_WORKERS_INITIAL_BACKOFF.get()),
                 sync_types::Duration::from_chrono(knobs::INDEX_WORKERS_MAX_BACKOFF.get())),
        instance_name_(std::move(instance_name)),
        usage_counter_(std::move(usage_counter)) {}

  runtime::Future<void> go() {
    for (;;) {
      std::optional<Error> failure;
      try {
        auto rng = runtime_->rng();
        common::tracing::Span span = common::tracing::get_sampled_span(
            instance_name_, "database_index_worker/run", [&rng]() { return rng->next_u64(); });
        co_await run();
      } catch (const boost::system::system_error&) {
        throw;
      } catch (...) {
        failure.emplace(errors::current_exception_as_error());
      }
      if (!failure.has_value()) continue;
      failure->context("IndexWorkerLoop died");
      co_await errors::report_error(*failure);
      auto rng = runtime_->rng();
      const sync_types::Duration delay = backoff_.fail(*rng);
      log::error(kTarget, "IndexIndexWorker died, num_failures: {}. Backing off for {}ms",
                 backoff_.failures(), delay.to_chrono().count() / 1'000'000);
      co_await runtime_->wait(delay.to_chrono());
    }
  }

 private:
  runtime::Future<void> run() {
    Transaction tx = co_await database_.begin_system();
    auto indexes = co_await query_system(tx, value::TableNamespace::global(),
                                         SystemIndex<bootstrap_model::IndexTable>::by_id())
                       .all();
    uint64_t count = 0;
    for (const auto& index : indexes) {
      const TabletIndexMetadata& metadata = index->value();
      const auto* database = std::get_if<IndexConfig::Database>(&metadata.config.v);
      if (database == nullptr ||
          !std::holds_alternative<DatabaseIndexState::Backfilling>(database->on_disk_state.v)) {
        continue;
      }
      ++count;
      std::optional<bootstrap_model::IndexBackfillRecord> record =
          co_await bootstrap_model::IndexBackfillModel(tx).existing_backfill_metadata(
              index->id().developer_id);
      const IndexId id(index->id().developer_id.internal_id());
      if (in_progress_.contains(id)) continue;
      std::optional<BackfillCursor> cursor;
      if (record.has_value()) cursor = (*record)->value().cursor;
      enqueue(QueueEntry{id, metadata.name.table(), cursor});
    }
    qm::log_distribution(*INDEXES_TO_BACKFILL_TOTAL, static_cast<double>(count));
    log::debug(kTarget, "{} database indexes to backfill @ {}", count,
               tx.begin_timestamp().display());
    Token token = std::move(tx).into_token();
    while (backfill_tasks_.size() < concurrency_ && !queue_.empty()) {
      QueueEntry entry = std::move(queue_.front());
      queue_.pop_front();
      log::info(kTarget, "Queuing index backfill for index ID {} and tablet ID {}",
                entry.index_id.to_string(), entry.tablet_id.to_string());
      queue_index_backfill(std::move(entry));
    }

    runtime::JoinHandle<std::optional<Timestamp>> invalidation =
        runtime::executor_spawn<std::optional<Timestamp>>(
            names::kIndexWorker, database_.subscribe_and_wait_for_invalidation(std::move(token)));
    struct AbortInvalidation {
      runtime::JoinHandle<std::optional<Timestamp>>* h;
      ~AbortInvalidation() { h->abort(); }
    } abort_invalidation{&invalidation};

    for (;;) {
      std::vector<std::shared_ptr<runtime::AsyncEvent>> events{progress_.ready_event(),
                                                               invalidation.shared()->done};
      if (backfill_tasks_.size() > 0) events.push_back(backfill_tasks_.finished_event());
      co_await runtime::AsyncEvent::wait_any(std::move(events));

      if (auto finished = backfill_tasks_.try_join_next()) {
        for (const IndexId& id : finished->first) in_progress_.erase(id);
        std::move(finished->second).get();  // its failure ends the iteration
        log::info(kTarget, "Finished backfilling {}", ids_text(finished->first));
        co_return;
      }
      if (std::optional<TabletBackfillProgress> progress = progress_.try_recv()) {
        co_await handle_progress(std::move(*progress));
        co_return;
      }
      if (progress_.is_finished()) throw Error("Database index backfill progress channel closed");
      if (invalidation.is_finished()) {
        std::string outcome;
        try {
          std::optional<Timestamp> ts = co_await invalidation.join();
          outcome = ts.has_value() ? fmt::format("Ok(Some({}))", ts->display()) : "Ok(None)";
        } catch (const Error& e) {
          outcome = fmt::format("Err({})", e.chain());
        }
        log::debug(kTarget, "Index backfill worker got invalidation at {}", outcome);
        backoff_.reset();
        co_return;
      }
    }
  }

  void enqueue(QueueEntry entry) {
    for (const QueueEntry& e : queue_) {
      if (e == entry) return;
    }
    queue_.push_back(std::move(entry));
  }

  void queue_index_backfill(QueueEntry entry) {
    IndexIds ids{entry.index_id};
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->tablet_id == entry.tablet_id && it->cursor == entry.cursor) {
        ids.push_back(it->index_id);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (const IndexId& id : ids) in_progress_.insert(id);
    backfill_tasks_.spawn(runtime_->executor(), ids, names::kBackfillTablet,
                          backfill_tablet(database_, writer_, ids, entry.tablet_id,
                                          std::move(entry.cursor), metadata_lock_));
  }

  runtime::Future<void> handle_progress(TabletBackfillProgress progress) {
    Transaction tx = co_await database_.begin_system();
    const value::TableMapping& mapping = tx.table_mapping();
    const value::TableNumber number = mapping.tablet_number(progress.tablet_id);
    const value::TableName table = mapping.tablet_name(progress.tablet_id);
    common::components::ComponentPath component =
        tx.component_path_for_tablet_id(progress.tablet_id)
            .value_or(common::components::ComponentPath::root());
    const value::DeveloperDocumentId cursor(number, progress.cursor.internal_id());
    log::info(kTarget, "IndexWorker got progress update for {} indexes in tablet {} at cursor {}",
              progress.index_ids.size(), progress.tablet_id.to_string(), cursor.encode());
    for (const IndexId& id : progress.index_ids) {
      co_await bootstrap_model::IndexBackfillModel(tx).update_index_backfill_progress(
          id, progress.tablet_id, progress.num_docs_indexed, cursor);
    }
    co_await database_.commit_with_write_source(std::move(tx), "index_worker_backfill_progress");
    if (progress.bytes_read != 0 || progress.bytes_written != 0) {
      // Backfill reads and writes count in the second accounting only.
      auto tracker = UsageStatsTracker::make();
      tracker->track_database_egress_v2(component, table, progress.bytes_read, table.is_system());
      tracker->track_database_ingress_v2(component, table, progress.bytes_written,
                                         table.is_system());
      common::functions::UdfIdentifier job(
          common::functions::UdfIdentifier::SystemJob{"database_index_backfill"});
      events::usage::CallType type = events::usage::CallType::IndexBackfill{};
      common::execution_context::ExecutionId execution_id =
          common::execution_context::ExecutionId::new_id(*runtime_);
      common::execution_context::RequestId request_id =
          common::execution_context::RequestId::new_id(*runtime_);
      FunctionUsageStats stats = tracker->gather_user_stats();
      co_await usage_counter_->track_call(std::move(job), std::move(execution_id),
                                          std::move(request_id), std::move(type), true,
                                          std::move(stats));
    }
  }

  runtime::RuntimePtr runtime_;
  Database database_;
  IndexWriter writer_;
  ProgressReceiver progress_;
  size_t concurrency_;
  std::shared_ptr<runtime::AsyncMutex> metadata_lock_;
  sync_types::Backoff backoff_;
  std::string instance_name_;
  UsageCounterPtr usage_counter_;
  std::deque<QueueEntry> queue_;
  std::set<IndexId> in_progress_;
  runtime::JoinMap<IndexIds, void, IndexIdsHash> backfill_tasks_;
};

runtime::Future<void> run_worker(std::shared_ptr<Worker> worker) { co_await worker->go(); }

}  // namespace

runtime::Future<void> IndexWorker::create(runtime::RuntimePtr runtime,
                                          common::persistence::PersistencePtr persistence,
                                          common::persistence::RetentionValidatorPtr validator,
                                          Database database, std::string instance_name,
                                          UsageCounterPtr usage_counter) {
  auto [sender, receiver] = runtime::bounded_channel<TabletBackfillProgress>(
      kProgressChannelCapacity);
  IndexWriter writer(runtime, std::move(persistence), std::move(validator), std::move(sender));
  if (usage_counter == nullptr) usage_counter = std::make_shared<NoopUsageCounter>();
  auto worker = std::make_shared<Worker>(std::move(runtime), std::move(database), std::move(writer),
                                         std::move(receiver), std::move(instance_name),
                                         std::move(usage_counter));
  log::info(kTarget, "Starting IndexWorker");
  return run_worker(std::move(worker));
}

}  // namespace quorva::database::database_index_workers
