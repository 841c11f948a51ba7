#pragma once
// The database handle: the one object through which the rest of the server begins transactions,
// commits them, reads snapshots and waits for changes.
//
// `Database::load` opens a deployment's persistence (initialising a fresh one with the bootstrap
// system tables), loads the in-memory snapshot at the newest repeatable timestamp, creates the
// write log there, and starts the committer task and the subscription workers. A `Database` is a
// cheap handle on that shared state: copies share it, and any number of tasks may use one at once.
//
// Timestamps. Transactions begin at a repeatable timestamp: the newest version the snapshot
// manager publishes (`now_ts_for_reads`), or an older one it still keeps. Commit timestamps come
// only from the committer and lie above every published one.
//
// Retention. Loading reads the stored retention bounds (a store loaded below them fails to load),
// checks every persistence read against them through the retention manager, and starts the four
// retention tasks (retention/retention.h), which run until `shutdown`.
//
// Shutdown. `shutdown` stops the retention tasks, the committer and the subscription workers;
// later commits and subscriptions fail with the "Database Shutting Down" error. Dropping the last
// handle does the same through the committer's own rule (it ends once every client is gone).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error/error.h"
#include "common/identity/identity.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/types/repeatable_timestamp.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/database_snapshot.h"
#include "database/retention/retention.h"
#include "database/snapshot.h"
#include "database/snapshot_loader.h"
#include "database/subscription_manager.h"
#include "database/table_summary/table_summary.h"
#include "database/token.h"
#include "database/transaction.h"
#include "database/usage.h"
#include "database/usage_stats.h"
#include "database/write_log.h"
#include "database/write_source.h"
#include "errors/error_chain.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/index_cache.h"
#include "sync_types/backoff.h"
#include "sync_types/timestamp.h"
#include "table_iteration/table_iterator.h"
#include "value/table_name.h"
#include "vector/query.h"
#include "vector/vector_index_manager.h"

namespace quorva::database {

class InvalidationMetricCallback;

// How `execute_with_occ_retries` went besides its result.
struct OccRetryStats {
  // Attempts that failed with a conflict before the one that succeeded.
  uint32_t retries = 0;
};

template <typename T>
struct OccRetryResult {
  sync_types::Timestamp ts;
  T value;
  OccRetryStats stats;
};

// What `load` needs besides the persistence and the runtime.
struct DatabaseOptions {
  // Where a committer that cannot go on reports its fatal error.
  runtime::ShutdownSignal shutdown = runtime::ShutdownSignal::empty();
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping;
  // The deployment's share of the process-wide index cache, completed at load with the write log;
  // none reads persistence directly.
  std::optional<indexing::PartialIndexCacheHandle> index_cache;
  // Given to trace sampling.
  std::string instance_name = "quorva";
  // Where the retention workers report each deleted table whose documents are all gone (the
  // cleanup of `_tables` rows receives). None: the reports are dropped.
  std::optional<retention::DeletedTabletSender> deleted_tablet_sender;
  // The limiter of document deletions shared by document retention and the deletion of deleted
  // tables' documents. None: one made from DOCUMENT_RETENTION_RATE_LIMIT.
  runtime::RateLimiterPtr document_deletion_limiter;
  // The segment search service of text search. None: a text search that reaches disk segments
  // fails with "searcher not initialized".
  std::shared_ptr<search::Searcher> searcher;
  // The disk-segment searcher of vector search. None: a vector search that reaches disk segments
  // fails with "searcher not initialized".
  std::shared_ptr<vector::VectorSearcher> vector_searcher;
};

// What a vector search found, best first, with the usage it counted.
struct VectorSearchOutcome {
  std::vector<vector::PublicVectorSearchQueryResult> results;
  FunctionUsageStats usage;
};

// Every hit counts this many bytes of vector egress.
inline constexpr uint64_t kVectorSearchHitEgressBytes = 37;
// At most this many attempts of a vector search that keeps failing as overloaded.
inline constexpr uint32_t kVectorSearchMaxAttempts = 5;

class Database {
 public:
  // Loads the database from `persistence`. A fresh persistence first gets the bootstrap system
  // tables and their indexes, written at one timestamp together with the max repeatable
  // timestamp. Fails with the persistence's or the loader's error; nothing is started then.
  static runtime::Future<Database> load(common::persistence::PersistencePtr persistence,
                                        runtime::RuntimePtr runtime, DatabaseOptions options);

  // Sets the blob storage of search segments, once at start-up; until then a text search fails
  // with "search_storage not initialized". A second call fails and changes nothing.
  void set_search_storage(std::shared_ptr<storage::Storage> storage) const;

  // ---- Transactions --------------------------------------------------------------------------

  // A transaction for `identity` at `now_ts_for_reads`. Its usage is not accounted: the usage
  // layer, which makes trackers, sits above this one (callers that account pass their own
  // tracker to `begin_with_usage`).
  runtime::Future<Transaction> begin(common::identity::Identity identity) const;
  // The same with the system identity.
  runtime::Future<Transaction> begin_system() const;
  // A transaction at `now_ts_for_reads` charging its reads and writes to `usage_tracker`.
  runtime::Future<Transaction> begin_with_usage(
      common::identity::Identity identity,
      std::shared_ptr<FunctionUsageTracker> usage_tracker) const;
  // A transaction at `ts`, reading through `cache` (index contents an earlier transaction read,
  // valid at `ts`) when given. Fails with `snapshot`'s errors when `ts` is no longer, or not yet,
  // kept.
  runtime::Future<Transaction> begin_with_repeatable_ts(
      common::identity::Identity identity, common::types::RepeatableTimestamp ts,
      std::shared_ptr<FunctionUsageTracker> usage_tracker,
      std::optional<indexing::DatabaseIndexSnapshotCache> cache = std::nullopt) const;

  // Commits through the committer client and returns its answer: the commit timestamp (the begin
  // timestamp for a transaction without writes), or the commit's error (an `OCC` conflict among
  // them). Never retries.
  runtime::Future<sync_types::Timestamp> commit_with_write_source(Transaction transaction,
                                                                  WriteSource write_source) const;
  // `name` must be static text; the commit is written by `WriteSource::system(name)`.
  runtime::Future<sync_types::Timestamp> commit_with_write_source(Transaction transaction,
                                                                  const char* name) const;

  // Runs `body(Transaction&) -> Future<T>` (T not void) in a fresh transaction for `identity` (at
  // `now_ts_for_reads`, the same tracker for every attempt) and commits it under `write_source`.
  // An `OCC` failure of the body or the commit is retried after a backoff (10 ms initial, 2 s
  // cap), waiting first for the conflicting write to be readable when the error names it; at most
  // three attempts in all, logging "Retrying transaction `{}` after error: {}" before each retry
  // and "Giving up on retrying transaction `{}` after {} failures" when the last one fails. Any
  // other error ends the call at once.
  template <typename F>
  auto execute_with_occ_retries(common::identity::Identity identity,
                                std::shared_ptr<FunctionUsageTracker> usage_tracker,
                                WriteSource write_source, F body) const
      -> runtime::Future<
          OccRetryResult<typename std::invoke_result_t<F&, Transaction&>::value_type>>;

  // The retry loop behind `execute_with_occ_retries`, with the caller's limits: runs `body` in a
  // fresh transaction (at `now_ts_for_reads`, the same tracker for every attempt) and commits it
  // under `write_source` while fewer than `max_failures` attempts have failed. A failure of the
  // body or the commit for which `is_retriable` holds is retried after `backoff`'s next delay
  // (logging "Retrying transaction `{}` after error: {}"), waiting first for the conflicting write
  // to be readable when the error names it; any other failure ends the call at once. When the
  // limit is reached it logs "Giving up on retrying transaction `{}` after {} failures" and throws
  // the last error ("Error was not returned from commit" when no attempt was made). No delay is
  // slept after the last failed attempt.
  template <typename F>
  auto execute_with_retries(common::identity::Identity identity, uint32_t max_failures,
                            sync_types::Backoff backoff,
                            std::shared_ptr<FunctionUsageTracker> usage_tracker,
                            std::function<bool(const errors::Error&)> is_retriable,
                            WriteSource write_source, F body) const
      -> runtime::Future<
          OccRetryResult<typename std::invoke_result_t<F&, Transaction&>::value_type>>;

  // ---- Timestamps and snapshots --------------------------------------------------------------

  // The timestamp of the newest published snapshot. Never fails.
  common::types::RepeatableTimestamp now_ts_for_reads() const;
  // The view at `ts`. Fails with "Timestamp {} is more recent than latest_ts {}" beyond the newest
  // version and with "Timestamp {} is too early, retry with a higher timestamp" before the oldest
  // one kept.
  DatabaseSnapshot snapshot(common::types::RepeatableTimestamp ts) const;
  // The view at the newest timestamp.
  DatabaseSnapshot latest_database_snapshot() const;
  // Whether the latest snapshot's table summaries (counts and sizes per table) are loaded.
  bool has_table_counts_bootstrapped() const;
  // Where `_tables` and `_index` live and the ids of their `by_id` indexes; fixed at load.
  const BootstrapGlobals& bootstrap_globals() const;
  // The newest version of the in-memory state.
  Snapshot latest_snapshot() const;
  std::pair<common::types::RepeatableTimestamp, Snapshot> latest_ts_and_snapshot() const;

  // An iterator over this database's persistence at `ts` (a repeatable timestamp still inside
  // retention), reading pages of `page_size`.
  table_iteration::TableIterator table_iterator(common::types::RepeatableTimestamp ts,
                                                size_t page_size) const;

  // Completes once the newest published snapshot is at or after `ts` (at once when it already
  // is). Fails for `ts` = 0, which has no predecessor.
  runtime::Future<void> wait_for_write_ts(sync_types::Timestamp ts) const;

  // The token's reads carried to `target` (at or after the token's timestamp) through the write
  // log, timed by `refresh_token_seconds`: a refusal when a write in between overlaps them or the
  // log no longer reaches back to the token. A target beyond the log's newest timestamp fails.
  RefreshOutcome refresh_token(const Token& token, sync_types::Timestamp target) const;

  // Subscribes `token`'s read set and completes when a commit after the token's timestamp
  // overlaps it, with that commit's timestamp (none when it is not known). Fails when the
  // subscription cannot be made (the workers are full or gone).
  runtime::Future<std::optional<sync_types::Timestamp>> subscribe_and_wait_for_invalidation(
      Token token) const;
  // The subscription workers' client, for subscriptions kept beyond one wait.
  const SubscriptionsClient& subscriptions() const;
  // The write log's reader: carries a read set's validity forward to a newer timestamp.
  const LogReader& log_reader() const;

  // ---- Vector search -------------------------------------------------------------------------

  // Runs `search` at the newest snapshot, retrying an `Overloaded` failure after a backoff
  // (150 ms initial, 2.5 s cap; at most `kVectorSearchMaxAttempts` attempts, each at the then
  // newest snapshot, logging "Retrying vector search error: {}" before each retry). Every other
  // error ends the call at once. `identity` does not restrict the search.
  runtime::Future<VectorSearchOutcome> vector_search(common::identity::Identity identity,
                                                     vector::VectorSearch search) const;
  // One attempt at `ts`. A table the search's component does not have gives no hits and no
  // usage; the index registry's errors (missing, backfilling), "Not supported for database
  // indexes!", the vector index manager's errors, "search_storage not initialized" and "Component
  // {} not found" fail it.
  runtime::Future<VectorSearchOutcome> vector_search_at_ts(
      vector::VectorSearch search, common::types::RepeatableTimestamp ts) const;

  // ---- Start-up steps and limits -------------------------------------------------------------

  // Asks the committer to hold the enabled indexes of these tables in memory. Fails with the
  // committer-full error when its queue has no room, or the shutdown error.
  runtime::Future<void> load_indexes_into_memory(std::set<value::TableName> tables) const;

  // Builds the search index bootstrap from the latest snapshot (its timestamp the replay's upper
  // bound) and spawns it as "search_and_vector_bootstrap" (search_index_bootstrap.h); `shutdown`
  // stops it. Called once, by the application, after the load.
  void start_search_and_vector_bootstrap() const;

  // ---- Table summaries ----------------------------------------------------------------------

  // Commits published since the load; read without a lock (only differences mean anything).
  uint64_t commit_count() const;
  // The table summaries at `ts` computed from persistence (table_summary/bootstrap.h).
  runtime::Future<table_summary::TableSummarySnapshot> table_summaries_at(
      common::types::RepeatableTimestamp ts) const;
  // Asks the committer to install table summaries (computed now, at the latest timestamp) in the
  // latest snapshot; from then on `Snapshot::table_count` answers. The committer's errors.
  runtime::Future<void> finish_table_summary_bootstrap() const;
  // The table shapes last published, none before the first.
  table_summary::TableShapesPtr table_shapes() const;
  // Replaces the published shapes (readers see the old or the new ones).
  void publish_table_shapes(table_summary::TableShapesPtr shapes) const;
  // None while no shapes were published; the published ones when they are at `ts`; else, logging
  // "Catching up table shapes from published ts {} to {}", the shapes computed for `ts` from
  // persistence (not published).
  runtime::Future<table_summary::TableShapesPtr> table_shapes_at(
      common::types::RepeatableTimestamp ts) const;

  // Refuses a mutation while the bytes committed within WRITE_THROUGHPUT_WINDOW exceed
  // MAX_BYTES_WRITTEN_PER_SECOND: RateLimited "TooManyWrites".
  void check_write_throughput_limit() const;

  // The slot for the application's invalidation callback (set once).
  const std::shared_ptr<InvalidationMetricCallback>& invalidation_callback() const;

  const runtime::RuntimePtr& runtime() const;
  const common::persistence::PersistencePtr& persistence() const;
  // The retention manager: the validator of every persistence read of this database.
  const std::shared_ptr<retention::LeaderRetentionManager>& retention_manager() const;

  // Stops the committer and the subscription workers, then releases the persistence. Later
  // commits and subscriptions fail with the shutdown error.
  runtime::Future<void> shutdown() const;

  struct Inner;

 private:
  explicit Database(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // After a retriable failure `error` of `execute_with_retries`: counts it in `backoff`; false
  // when `max_failures` attempts have now failed; otherwise logs "Retrying ...", sleeps the
  // backoff's delay and waits for the conflicting write to be readable, then true.
  runtime::Future<bool> retry_after_failure(const WriteSource& write_source,
                                            sync_types::Backoff& backoff, uint32_t max_failures,
                                            const errors::Error& error) const;
  // Logs "Giving up ..." and gives the error to throw.
  errors::Error give_up_retrying(const WriteSource& write_source, uint32_t failures,
                                 std::optional<errors::Error> last_error) const;

  // The search storage once set (else null) and the vector searcher (null when none was given).
  std::shared_ptr<storage::Storage> search_storage() const;
  vector::VectorSearcher* vector_searcher() const;

  std::shared_ptr<Inner> inner_;
};

// The attempts `execute_with_occ_retries` makes in all, and its backoff.
inline constexpr uint32_t kOccMaxAttempts = 3;
inline constexpr sync_types::Duration kOccInitialBackoff = sync_types::Duration::from_millis(10);
inline constexpr sync_types::Duration kOccMaxBackoff = sync_types::Duration::from_secs(2);

template <typename F>
auto Database::execute_with_occ_retries(common::identity::Identity identity,
                                        std::shared_ptr<FunctionUsageTracker> usage_tracker,
                                        WriteSource write_source, F body) const
    -> runtime::Future<
        OccRetryResult<typename std::invoke_result_t<F&, Transaction&>::value_type>> {
  co_return co_await execute_with_retries(
      std::move(identity), kOccMaxAttempts, sync_types::Backoff(kOccInitialBackoff, kOccMaxBackoff),
      std::move(usage_tracker), [](const errors::Error& e) { return errors::is_occ(e); },
      std::move(write_source), std::move(body));
}

template <typename F>
auto Database::execute_with_retries(common::identity::Identity identity, uint32_t max_failures,
                                    sync_types::Backoff backoff,
                                    std::shared_ptr<FunctionUsageTracker> usage_tracker,
                                    std::function<bool(const errors::Error&)> is_retriable,
                                    WriteSource write_source, F body) const
    -> runtime::Future<
        OccRetryResult<typename std::invoke_result_t<F&, Transaction&>::value_type>> {
  using T = typename std::invoke_result_t<F&, Transaction&>::value_type;
  OccRetryStats stats;
  std::optional<errors::Error> last_error;
  while (backoff.failures() < max_failures) {
    {
      Transaction tx = co_await begin_with_usage(identity, usage_tracker);
      try {
        T value = co_await body(tx);
        sync_types::Timestamp ts = co_await commit_with_write_source(std::move(tx), write_source);
        co_return OccRetryResult<T>{ts, std::move(value), stats};
      } catch (const errors::Error& e) {
        if (!is_retriable(e)) throw;
        last_error.emplace(e);
      }
    }
    // The handler above cannot wait: the sleep happens out here.
    const bool retry = co_await retry_after_failure(write_source, backoff, max_failures, *last_error);
    if (!retry) break;
    ++stats.retries;
  }
  throw give_up_retrying(write_source, backoff.failures(), std::move(last_error));
}

}  // namespace quorva::database
