#include "database/database.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "common/document/creation_time.h"
#include "common/document/packed_document.h"
#include "common/fmt/format.h"
#include "common/knobs/knobs.h"
#include "common/persistence/global_key.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/retention_validator.h"
#include "common/persistence/rows.h"
#include "common/runtime/long_work.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/defaults.h"
#include "database/committer.h"
#include "database/committer_client.h"
#include "database/id_generator.h"
#include "database/search_index_bootstrap.h"
#include "database/snapshot_loader.h"
#include "database/subscription.h"
#include "database/subscription_manager.h"
#include "database/table_summary/bootstrap.h"
#include "database/write_log.h"
#include "errors/error_metadata.h"
#include "indexing/cache/write_log_index_reader.h"
#include "indexing/index_registry.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::database {

namespace cp = common::persistence;
namespace knobs = common::knobs;
using common::types::RepeatableTimestamp;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "database::database";

// The shared index cache reads the write log through this to check pages it has just stored.
class LogIndexReader final : public indexing::WriteLogIndexReader {
 public:
  explicit LogIndexReader(LogReader log) : log_(std::move(log)) {}

  std::unique_ptr<indexing::WriteLogIndexIter> iter_writes_after(
      const common::types::TabletIndexName& index, sync_types::Timestamp ts) const override {
    auto iter = std::make_unique<Iter>();
    iter->inner = log_.iter_writes_after(index, ts, iter->holder);
    return iter;
  }

 private:
  struct Iter final : indexing::WriteLogIndexIter {
    std::optional<DatabaseWrites> holder;
    IndexWritesIter inner;
    const common::document_index_keys::DatabaseIndexWrite* next() override { return inner.next(); }
  };
  LogReader log_;
};

// Writes the bootstrap system tables of a fresh store, all at one timestamp, and returns where
// `_tables` and `_index` live. The globals go first: until the documents are written the store
// still counts as fresh, so a start that fails half way simply starts over.
runtime::Future<BootstrapGlobals> initialize_bootstrap_tables(cp::Persistence& persistence,
                                                              runtime::Runtime& rt) {
  const sync_types::Timestamp ts = sync_types::Timestamp::from_system_time(rt.system_time());
  TransactionIdGenerator ids = TransactionIdGenerator::make(rt);
  bootstrap_model::BootstrapDocuments boot = bootstrap_model::bootstrap_documents(
      [&ids] { return ids.generate_internal(); }, common::document::CreationTime::try_from(ts),
      *knobs::PERSISTENCE_INDEX_ID_ALLOCATION_ENABLED);
  const BootstrapTableIds table_ids = bootstrap_model::bootstrap_table_ids(boot.table_mapping);

  std::vector<common::document::PackedDocument> index_documents;
  for (const auto& doc : boot.documents) {
    if (doc.id().tablet_id == table_ids.index_id) {
      index_documents.push_back(common::document::PackedDocument::pack(doc));
    }
  }
  const indexing::IndexRegistry registry =
      indexing::IndexRegistry::bootstrap(boot.table_mapping, index_documents);

  std::vector<cp::DocumentLogEntry> documents;
  std::vector<cp::PersistenceIndexEntry> index_rows;
  documents.reserve(boot.documents.size());
  for (const auto& doc : boot.documents) {
    for (const auto& update : registry.index_updates(nullptr, &doc)) {
      index_rows.push_back(cp::PersistenceIndexEntry::from_index_update(ts, update));
    }
    documents.push_back(
        cp::DocumentLogEntry{ts, doc.id().internal_document_id(), doc, std::nullopt});
  }

  BootstrapGlobals globals{registry.must_get_by_id(table_ids.tables_id.tablet_id).id(),
                           table_ids.tables_id.tablet_id,
                           registry.must_get_by_id(table_ids.index_id).id(), table_ids.index_id};
  co_await write_bootstrap_globals(persistence, globals);
  co_await persistence.write(documents, index_rows, cp::ConflictStrategy::Error);
  co_await persistence.write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                                ts.to_json());
  log::info(kTarget, "Initialized bootstrap system tables at {}", ts.display());
  co_return globals;
}

}  // namespace

struct Database::Inner {
  cp::PersistencePtr persistence;
  cp::PersistenceReaderPtr reader;
  runtime::RuntimePtr runtime;
  cp::RetentionValidatorPtr retention_validator;
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping;
  std::optional<indexing::IndexCacheHandle> index_cache;
  SnapshotManagerReader snapshot_manager;
  CommitterClient committer;
  SubscriptionsClient subscriptions;
  std::shared_ptr<InvalidationMetricCallback> invalidation_callback;
  std::shared_ptr<Searcher> searcher;
  BootstrapGlobals bootstrap_globals;
  std::shared_ptr<SearchStorageCell> search_storage = std::make_shared<SearchStorageCell>();
  std::shared_ptr<retention::LeaderRetentionManager> retention_manager = nullptr;
  // The four retention tasks; stopped by `shutdown`.
  std::mutex retention_mu{};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> retention_handles{};
  std::shared_ptr<std::atomic<uint64_t>> commit_count = nullptr;
  mutable std::mutex table_shapes_mu{};
  table_summary::TableShapesPtr table_shapes{};  // under `table_shapes_mu`
  // The search index bootstrap, once started; under `retention_mu`.
  std::unique_ptr<runtime::SpawnHandle> search_bootstrap{};
  std::atomic<bool> shut_down{false};
  std::shared_ptr<vector::VectorSearcher> vector_searcher{};
  std::optional<LogReader> log_reader{};
};

runtime::Future<Database> Database::load(cp::PersistencePtr persistence,
                                         runtime::RuntimePtr runtime, DatabaseOptions options) {
  cp::PersistenceReaderPtr reader = persistence->reader();

  std::optional<BootstrapGlobals> globals;
  if (persistence->is_fresh()) {
    globals = co_await initialize_bootstrap_tables(*persistence, *runtime);
  } else {
    globals = co_await read_bootstrap_globals(reader);
    if (!globals.has_value()) {
      throw Error(
          "Persistence holds documents but no bootstrap globals: it was not initialized by this "
          "server");
    }
  }

  // Nothing else writes this store while we hold it, so everything stored is final: the newest
  // stored timestamp is repeatable. It is made durable as such before anything reads at it.
  const std::optional<sync_types::Timestamp> max_ts = co_await reader->max_ts();
  const sync_types::Timestamp ts = max_ts.value_or(sync_types::Timestamp::min());
  const RepeatableTimestamp stored_repeatable = co_await cp::new_static_repeatable_recent(reader);
  if (stored_repeatable.ts() < ts) {
    co_await persistence->write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                                   ts.to_json());
  }
  const RepeatableTimestamp load_ts = RepeatableTimestamp::new_validated(ts);

  retention::LeaderRetentionWorkerSeed retention_seed =
      co_await retention::load_snapshot_bounds(runtime, persistence, load_ts);
  std::shared_ptr<retention::LeaderRetentionManager> retention_manager = retention_seed.manager;
  cp::RetentionValidatorPtr validator = retention_manager;

  Snapshot snapshot = co_await load_snapshot(cp::RepeatablePersistence(reader, load_ts, validator),
                                             load_ts, *globals);
  auto [manager_reader, manager_writer] =
      new_snapshot_manager(SnapshotManager(ts, std::move(snapshot), ts));

  runtime::RateLimiterPtr deletion_limiter = options.document_deletion_limiter;
  if (deletion_limiter == nullptr) {
    deletion_limiter = retention::new_document_deletion_limiter(runtime);
  }
  std::optional<retention::DeletedTabletSender> deleted_tablets =
      std::move(options.deleted_tablet_sender);
  if (!deleted_tablets.has_value())
    deleted_tablets.emplace(retention::deleted_tablet_channel().first);
  // A named value: g++ 12 destroys a braced temporary inside a co_await twice.
  retention::RetentionWorkersStart retention_start{runtime,
                                                   manager_reader,
                                                   options.shutdown,
                                                   globals->index_table_id,
                                                   globals->tables_by_id,
                                                   globals->index_by_id,
                                                   std::move(deletion_limiter),
                                                   std::move(*deleted_tablets)};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> retention_handles =
      co_await retention::start_leader_retention_workers(std::move(retention_seed),
                                                         std::move(retention_start));

  WriteLogHandles log = new_write_log(ts);
  std::optional<indexing::IndexCacheHandle> index_cache;
  if (options.index_cache.has_value()) {
    index_cache = options.index_cache->complete(std::make_shared<LogIndexReader>(log.reader),
                                                globals->index_table_id);
  }

  // The committer validates and applies every commit, an import's batches of thousands of rows
  // among them: long work, kept off the threads that serve requests.
  CommitterClient committer = Committer::start(
      log.writer, std::move(manager_writer), persistence, runtime::long_work_runtime(runtime),
      validator, options.shutdown, options.virtual_system_mapping, index_cache,
      options.instance_name);
  auto invalidation_callback = InvalidationMetricCallback::make();
  SubscriptionsClient subscriptions =
      SubscriptionsWorker::start(std::move(log.owner), log.reader, runtime, invalidation_callback);

  auto inner = std::shared_ptr<Inner>(
      new Inner{std::move(persistence), std::move(reader), std::move(runtime), std::move(validator),
                std::move(options.virtual_system_mapping), std::move(index_cache),
                std::move(manager_reader), std::move(committer), std::move(subscriptions),
                std::move(invalidation_callback), std::move(options.searcher), *globals});
  inner->retention_manager = std::move(retention_manager);
  inner->vector_searcher = std::move(options.vector_searcher);
  inner->log_reader = log.reader;
  inner->commit_count = inner->snapshot_manager.lock()->commit_counter();
  inner->retention_handles = std::move(retention_handles);
  inner->log_reader = log.reader;
  log::info(kTarget, "Loaded database at {}", ts.display());
  co_return Database(std::move(inner));
}

namespace {
constinit quorva::metrics::Lazy<quorva::metrics::Histogram> REFRESH_TOKEN_SECONDS{[] {
  return quorva::metrics::register_histogram("refresh_token_seconds",
                                             "Time taken to carry a read set to a newer timestamp");
}};
}  // namespace

RefreshOutcome Database::refresh_token(const Token& token, sync_types::Timestamp target) const {
  quorva::metrics::Timer timer(*REFRESH_TOKEN_SECONDS);
  return inner_->log_reader->refresh_token(token.reads(), token.ts(), target);
}

std::shared_ptr<storage::Storage> Database::search_storage() const {
  return inner_->search_storage->get();
}

vector::VectorSearcher* Database::vector_searcher() const { return inner_->vector_searcher.get(); }

void Database::set_search_storage(std::shared_ptr<storage::Storage> storage) const {
  if (!inner_->search_storage->set(std::move(storage))) {
    throw errors::Error("The search storage was already set");
  }
}

// ---- Transactions ------------------------------------------------------------------------------

runtime::Future<Transaction> Database::begin(common::identity::Identity identity) const {
  co_return co_await begin_with_usage(std::move(identity), nullptr);
}

runtime::Future<Transaction> Database::begin_system() const {
  co_return co_await begin_with_usage(common::identity::Identity::system(), nullptr);
}

runtime::Future<Transaction> Database::begin_with_usage(
    common::identity::Identity identity,
    std::shared_ptr<FunctionUsageTracker> usage_tracker) const {
  co_return co_await begin_with_repeatable_ts(std::move(identity), now_ts_for_reads(),
                                              std::move(usage_tracker));
}

runtime::Future<Transaction> Database::begin_with_repeatable_ts(
    common::identity::Identity identity, RepeatableTimestamp ts,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    std::optional<indexing::DatabaseIndexSnapshotCache> cache) const {
  DatabaseSnapshot view = snapshot(ts);
  co_return view.begin_tx(std::move(identity), std::move(usage_tracker), TextSearchMode::Enabled,
                          std::move(cache));
}

runtime::Future<sync_types::Timestamp> Database::commit_with_write_source(
    Transaction transaction, WriteSource write_source) const {
  co_return co_await inner_->committer._commit(std::move(transaction), std::move(write_source));
}

runtime::Future<sync_types::Timestamp> Database::commit_with_write_source(Transaction transaction,
                                                                          const char* name) const {
  co_return co_await inner_->committer._commit(std::move(transaction), WriteSource::system(name));
}

runtime::Future<bool> Database::retry_after_failure(const WriteSource& write_source,
                                                    sync_types::Backoff& backoff,
                                                    uint32_t max_failures,
                                                    const Error& error) const {
  auto rng = inner_->runtime->rng();
  const sync_types::Duration delay = backoff.fail(*rng);
  if (backoff.failures() >= max_failures) co_return false;
  log::warn(kTarget, "Retrying transaction `{}` after error: {}", write_source.debug_string(),
            error.chain());
  co_await inner_->runtime->wait(delay.to_chrono());
  if (auto write_ts = errors::occ_write_ts(error); write_ts.has_value() && write_ts->has_value()) {
    co_await wait_for_write_ts(sync_types::Timestamp::from_write_timestamp(**write_ts));
  }
  co_return true;
}

Error Database::give_up_retrying(const WriteSource& write_source, uint32_t failures,
                                 std::optional<Error> last_error) const {
  log::warn(kTarget, "Giving up on retrying transaction `{}` after {} failures",
            write_source.debug_string(), failures);
  if (!last_error.has_value()) return Error("Error was not returned from commit");
  return std::move(*last_error);
}

// ---- Timestamps and snapshots ------------------------------------------------------------------

RepeatableTimestamp Database::now_ts_for_reads() const {
  return inner_->snapshot_manager.lock()->latest_ts();
}

DatabaseSnapshot Database::snapshot(RepeatableTimestamp ts) const {
  Snapshot snapshot = inner_->snapshot_manager.lock()->snapshot(ts.ts());
  return DatabaseSnapshot(ts, std::move(snapshot), inner_->reader, inner_->retention_validator,
                          inner_->index_cache, inner_->runtime, inner_->virtual_system_mapping,
                          inner_->searcher, inner_->search_storage);
}

const BootstrapGlobals& Database::bootstrap_globals() const { return inner_->bootstrap_globals; }

DatabaseSnapshot Database::latest_database_snapshot() const {
  auto [ts, snapshot] = latest_ts_and_snapshot();
  return DatabaseSnapshot(ts, std::move(snapshot), inner_->reader, inner_->retention_validator,
                          inner_->index_cache, inner_->runtime, inner_->virtual_system_mapping,
                          inner_->searcher, inner_->search_storage);
}

Snapshot Database::latest_snapshot() const {
  return inner_->snapshot_manager.lock()->latest_snapshot();
}

std::pair<RepeatableTimestamp, Snapshot> Database::latest_ts_and_snapshot() const {
  return inner_->snapshot_manager.lock()->latest();
}

table_iteration::TableIterator Database::table_iterator(RepeatableTimestamp ts,
                                                        size_t page_size) const {
  return table_iteration::TableIterator(inner_->runtime, inner_->reader,
                                        inner_->retention_validator, page_size, ts);
}

runtime::Future<void> Database::wait_for_write_ts(sync_types::Timestamp ts) const {
  // "Newer than ts - 1": ts itself is published. 0 has no predecessor and fails here.
  const sync_types::Timestamp before = ts.pred();
  co_await wait_for_higher_ts(inner_->snapshot_manager, before);
}

namespace {

// The database travels by value: a caller may spawn the wait as a task of its own and be gone
// (with the handle it called through) before the task has finished unwinding.
runtime::Future<std::optional<sync_types::Timestamp>> wait_for_invalidation(
    Database database, Token token) {
  Subscription subscription = database.subscriptions().subscribe(std::move(token), true);
  std::optional<sync_types::Timestamp> invalid_ts = co_await subscription.wait_for_invalidation();
  metrics::log_subscription_invalidation_lag(invalid_ts, database.now_ts_for_reads().ts());
  co_return invalid_ts;
}

}  // namespace

runtime::Future<std::optional<sync_types::Timestamp>> Database::subscribe_and_wait_for_invalidation(
    Token token) const {
  return wait_for_invalidation(*this, std::move(token));
}

const SubscriptionsClient& Database::subscriptions() const { return inner_->subscriptions; }

const LogReader& Database::log_reader() const { return *inner_->log_reader; }

// ---- Start-up steps and limits -----------------------------------------------------------------

runtime::Future<void> Database::load_indexes_into_memory(std::set<value::TableName> tables) const {
  co_await inner_->committer.load_indexes_into_memory(std::move(tables));
}

void Database::start_search_and_vector_bootstrap() const {
  auto [ts, latest] = latest_ts_and_snapshot();
  SearchIndexBootstrapWorker worker(
      inner_->runtime, latest.index_registry,
      cp::RepeatablePersistence(inner_->reader, ts, inner_->retention_validator),
      latest.table_mapping().namespace_view(value::TableNamespace::global()), inner_->committer);
  // It reads the log back to the last checkpoint of every search and vector index: long work.
  std::unique_ptr<runtime::SpawnHandle> handle = runtime::long_work_runtime(inner_->runtime)->spawn(
      runtime::task_names::kSearchAndVectorBootstrap,
      [w = std::move(worker)]() mutable -> runtime::Future<void> { co_await w.start(); });
  std::lock_guard lock(inner_->retention_mu);
  inner_->search_bootstrap = std::move(handle);
}

// ---- Table summaries ---------------------------------------------------------------------------

uint64_t Database::commit_count() const {
  return inner_->commit_count->load(std::memory_order_relaxed);
}

runtime::Future<table_summary::TableSummarySnapshot> Database::table_summaries_at(
    RepeatableTimestamp ts) const {
  co_return co_await table_summary::bootstrap(inner_->runtime, inner_->reader,
                                              inner_->retention_validator, ts);
}

runtime::Future<void> Database::finish_table_summary_bootstrap() const {
  co_await inner_->committer.finish_table_summary_bootstrap();
}

table_summary::TableShapesPtr Database::table_shapes() const {
  std::lock_guard lock(inner_->table_shapes_mu);
  return inner_->table_shapes;
}

void Database::publish_table_shapes(table_summary::TableShapesPtr shapes) const {
  std::lock_guard lock(inner_->table_shapes_mu);
  inner_->table_shapes = std::move(shapes);
}

runtime::Future<table_summary::TableShapesPtr> Database::table_shapes_at(
    RepeatableTimestamp ts) const {
  table_summary::TableShapesPtr published = table_shapes();
  if (published == nullptr) co_return nullptr;
  if (published->ts() == ts.ts()) co_return published;
  log::info(kTarget, "Catching up table shapes from published ts {} to {}",
            published->ts().display(), ts.display());
  table_summary::TableSummarySnapshot summaries = co_await table_summaries_at(ts);
  co_return std::make_shared<const table_summary::TableShapes>(
      table_summary::TableShapes::from(summaries));
}

void Database::check_write_throughput_limit() const {
  const sync_types::Timestamp now =
      sync_types::Timestamp::from_system_time(inner_->runtime->system_time());
  const auto window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(knobs::WRITE_THROUGHPUT_WINDOW.get());
  const uint64_t per_second = knobs::MAX_BYTES_WRITTEN_PER_SECOND.get();
  const uint64_t written = inner_->snapshot_manager.lock()->recent_write_bytes(now, window);
  // The limit is a rate: over a window of w seconds, w times the per-second budget may be written.
  const unsigned __int128 limit = static_cast<unsigned __int128>(per_second) *
                                  static_cast<uint64_t>(window.count()) / 1'000'000'000u;
  if (static_cast<unsigned __int128>(written) > limit) {
    throw errors::into_error(errors::ErrorMetadata::rate_limited(
        errors::ErrorText("TooManyWrites"),
        errors::ErrorText(fmt::format(
            "Too many bytes written in a short period of time: {} in the last {} exceeds the "
            "limit of {} per second. Spread your writes out over time or throttle them to avoid "
            "errors.",
            common::format::format_bytes(written), common::format::format_duration(window),
            common::format::format_bytes(per_second)))));
  }
}

const std::shared_ptr<InvalidationMetricCallback>& Database::invalidation_callback() const {
  return inner_->invalidation_callback;
}

const runtime::RuntimePtr& Database::runtime() const { return inner_->runtime; }

const cp::PersistencePtr& Database::persistence() const { return inner_->persistence; }

const std::shared_ptr<retention::LeaderRetentionManager>& Database::retention_manager() const {
  return inner_->retention_manager;
}

runtime::Future<void> Database::shutdown() const {
  if (inner_->shut_down.exchange(true)) co_return;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> retention_handles;
  {
    std::lock_guard lock(inner_->retention_mu);
    retention_handles.swap(inner_->retention_handles);
    if (inner_->search_bootstrap) retention_handles.push_back(std::move(inner_->search_bootstrap));
  }
  // Last started, first stopped, each joined before the next is asked: the deleting workers wait
  // on the bounds the first task sends, and one that saw that channel close before its own stop
  // came would report it as an error. Joined before the persistence is released: a task stops at
  // its next suspension point.
  for (auto it = retention_handles.rbegin(); it != retention_handles.rend(); ++it) {
    (*it)->shutdown();
    try {
      co_await (*it)->join();
    } catch (const Error&) {
      // Stopped (JoinError::Canceled) or already ended with its own failure, which it reported.
    }
  }
  inner_->committer.shutdown();
  inner_->subscriptions.shutdown();
  if (inner_->index_cache.has_value()) inner_->index_cache->remove_deployment();
  co_await inner_->persistence->shutdown();
  log::info(kTarget, "Database shut down");
}

}  // namespace quorva::database
