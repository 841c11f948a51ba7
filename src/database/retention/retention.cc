#include "database/retention/retention.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "common/errors/report.h"
#include "common/interval/interval.h"
#include "common/knobs/knobs.h"
#include "common/persistence/global_key.h"
#include "common/persistence/repeatable.h"
#include "common/runtime/task_names.h"
#include "database/retention/document_retention.h"
#include "database/retention/index_retention.h"
#include "database/retention/metrics.h"
#include "database/retention/tablet_deletion.h"
#include "errors/error_metadata.h"
#include "sync_types/backoff.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::database::retention {

namespace knobs = common::knobs;
namespace names = runtime::task_names;
using cp::PersistenceGlobalKey;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "database::retention";

// The advance loop waits a random time of up to this between passes.
constexpr runtime::Duration kAdvanceInterval = std::chrono::seconds(30);

PersistenceGlobalKey bound_key(RetentionType type) {
  return type == RetentionType::Index ? PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp
                                      : PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp;
}
PersistenceGlobalKey checkpoint_key(RetentionType type) {
  return type == RetentionType::Index
             ? PersistenceGlobalKey::IndexRetentionConfirmedDeletedTimestamp
             : PersistenceGlobalKey::DocumentRetentionConfirmedDeletedTimestamp;
}

json::Value timestamp_global(Timestamp ts) {
  return value::to_internal_json(value::QuorvaValue::int64(static_cast<int64_t>(ts.nanos())));
}

// A stored timestamp global: 0 when absent, `invalid` (filled with the value's debug form) when
// the value is not a non-negative Int64.
runtime::Future<Timestamp> read_timestamp_global(cp::PersistenceReader& reader,
                                                 PersistenceGlobalKey key,
                                                 std::string_view invalid) {
  std::optional<json::Value> stored = co_await reader.get_persistence_global(key);
  if (!stored.has_value()) co_return Timestamp::min();
  const value::QuorvaValue v = value::from_internal_json(*stored);
  const std::optional<int64_t> n = v.as_int64();
  if (!n.has_value() || *n < 0) {
    throw Error(fmt::format(fmt::runtime(invalid), v.debug_string()));
  }
  co_return Timestamp::from_i64(*n);
}

std::optional<Timestamp> system_now(runtime::Runtime& rt) {
  try {
    return Timestamp::from_system_time(rt.system_time());
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view retention_type_debug(RetentionType type) {
  return type == RetentionType::Index ? "Index" : "Document";
}

void SnapshotBounds::advance_min_snapshot_ts(RepeatableTimestamp ts) {
  min_snapshot_ts = std::max(min_snapshot_ts, ts);
}
void SnapshotBounds::advance_min_document_snapshot_ts(RepeatableTimestamp ts) {
  min_document_snapshot_ts = std::max(min_document_snapshot_ts, ts);
}

void Checkpoint::advance_checkpoint(RepeatableTimestamp ts) {
  if (!checkpoint.has_value() || *checkpoint < ts) checkpoint = ts;
}

Error snapshot_invalid_error(Timestamp ts, Timestamp min_ts, RetentionType type,
                             std::string_view window) {
  return Error(errors::ErrorMetadata::out_of_retention())
      .context(fmt::format("{} snapshot timestamp out of {} retention window: {} < {}",
                           retention_type_debug(type), window, ts.display(), min_ts.display()));
}

// ---- LeaderRetentionManager ----

LeaderRetentionManager::LeaderRetentionManager(runtime::RuntimePtr runtime, BoundsReader bounds,
                                               CheckpointReader index_checkpoint,
                                               CheckpointReader document_checkpoint)
    : runtime_(std::move(runtime)),
      bounds_(std::move(bounds)),
      index_checkpoint_(std::move(index_checkpoint)),
      document_checkpoint_(std::move(document_checkpoint)) {}

void LeaderRetentionManager::validate_index(Timestamp ts, bool optimistic,
                                            std::string_view window) {
  const Timestamp bound = bounds_.lock()->min_snapshot_ts;
  metrics::log_snapshot_verification_age(system_now(*runtime_), ts, bound, optimistic, true);
  if (ts < bound) throw snapshot_invalid_error(ts, bound, RetentionType::Index, window);
}

void LeaderRetentionManager::optimistic_validate_snapshot(Timestamp ts) {
  validate_index(ts, true, "optimistic leader");
}

runtime::Future<void> LeaderRetentionManager::validate_snapshot(Timestamp ts) {
  validate_index(ts, false, "leader");
  co_return;
}

runtime::Future<void> LeaderRetentionManager::validate_document_snapshot(Timestamp ts) {
  const Timestamp bound = bounds_.lock()->min_document_snapshot_ts;
  if (ts < bound) throw snapshot_invalid_error(ts, bound, RetentionType::Document, "leader");
  co_return;
}

runtime::Future<Timestamp> LeaderRetentionManager::min_snapshot_ts() {
  co_return bounds_.lock()->min_snapshot_ts.ts();
}

runtime::Future<Timestamp> LeaderRetentionManager::min_document_snapshot_ts() {
  co_return bounds_.lock()->min_document_snapshot_ts.ts();
}

// ---- Shared pieces ----

runtime::Future<Timestamp> latest_retention_min_snapshot_ts(cp::PersistenceReader& reader,
                                                            RetentionType type) {
  quorva::metrics::Timer timer = type == RetentionType::Index
                                     ? metrics::latest_min_snapshot_timer()
                                     : metrics::latest_min_document_snapshot_timer();
  co_return co_await read_timestamp_global(reader, bound_key(type),
                                           "invalid retention snapshot {}");
}

runtime::Future<RepeatableTimestamp> get_checkpoint(cp::PersistenceReader& reader,
                                                    const SnapshotManagerReader& snapshot_manager,
                                                    RetentionType type) {
  const Timestamp stored = co_await read_timestamp_global(reader, checkpoint_key(type),
                                                          "invalid retention checkpoint {}");
  const RepeatableTimestamp max = RepeatableTimestamp::new_validated(
      snapshot_manager.lock()->persisted_max_repeatable_ts());
  co_return max.prior_ts(stored);
}

runtime::Future<void> checkpoint(cp::Persistence& persistence, RepeatableTimestamp cursor,
                                 CheckpointWriter& checkpoint_writer, RetentionType type,
                                 const BoundsReader& bounds,
                                 const SnapshotManagerReader& snapshot_manager) {
  co_await persistence.write_persistence_global(checkpoint_key(type), timestamp_global(cursor));
  checkpoint_writer.write()->advance_checkpoint(cursor);
  const bool index = type == RetentionType::Index;
  if (cursor.ts() == Timestamp::min()) {
    index ? metrics::log_index_retention_no_cursor() : metrics::log_document_retention_no_cursor();
    co_return;
  }
  const Timestamp persisted = snapshot_manager.lock()->persisted_max_repeatable_ts();
  const SnapshotBounds current = *bounds.lock();
  const double age = metrics::signed_seconds_between(cursor, persisted);
  const Timestamp bound = index ? current.min_snapshot_ts.ts() : current.min_document_snapshot_ts.ts();
  const double lag = metrics::signed_seconds_between(cursor, bound);
  if (index) {
    metrics::log_index_retention_cursor_age(age);
    metrics::log_index_retention_cursor_lag(lag);
  } else {
    metrics::log_document_retention_cursor_age(age);
    metrics::log_document_retention_cursor_lag(lag);
  }
}

runtime::Future<void> back_off_after_failure(runtime::Runtime& rt, sync_types::Backoff& backoff,
                                             errors::Error& failure, std::string_view worker) {
  co_await errors::report_error(failure);
  auto rng = rt.rng();
  const sync_types::Duration delay = backoff.fail(*rng);
  log::debug(kTarget, "{}: error, {}, delaying {}", worker, failure.chain(),
             runtime::format_duration_short(delay.to_chrono()));
  co_await rt.wait(delay.to_chrono());
}

runtime::Future<void> wait_with_jitter(runtime::Runtime& rt, runtime::Duration delay) {
  // One failure of a backoff whose initial and largest delay are both `delay`.
  const auto d = sync_types::Duration::from_chrono(std::max(delay, runtime::Duration::zero()));
  sync_types::Backoff backoff(d, d);
  auto rng = rt.rng();
  const sync_types::Duration wait = backoff.fail(*rng);
  co_await rt.wait(wait.to_chrono());
}

runtime::Future<std::optional<RepeatableTimestamp>> advance_timestamp(
    BoundsWriter& bounds, cp::Persistence& persistence,
    const SnapshotManagerReader& snapshot_manager, RetentionType type,
    const runtime::ShutdownSignal& shutdown, const CheckpointReader& index_checkpoint) {
  const auto delay = type == RetentionType::Index ? knobs::INDEX_RETENTION_DELAY.get()
                                                  : knobs::DOCUMENT_RETENTION_DELAY.get();
  const RepeatableTimestamp persisted = RepeatableTimestamp::new_validated(
      snapshot_manager.lock()->persisted_max_repeatable_ts());
  RepeatableTimestamp candidate = RepeatableTimestamp::min();
  try {
    candidate = persisted.sub(sync_types::Duration::from_secs(static_cast<uint64_t>(delay.count())));
  } catch (Error& e) {
    throw std::move(e).context("Cannot calculate retention timestamp");
  }
  if (type == RetentionType::Document) {
    // Never past the point up to which index rows are gone; nothing before the first checkpoint.
    const std::optional<RepeatableTimestamp> index_cp = index_checkpoint.lock()->checkpoint;
    candidate = index_cp.has_value() ? std::min(candidate, *index_cp) : RepeatableTimestamp::min();
  }
  {
    const SnapshotBounds current = *bounds.read();
    const RepeatableTimestamp now = type == RetentionType::Index ? current.min_snapshot_ts
                                                                 : current.min_document_snapshot_ts;
    if (now >= candidate) co_return std::nullopt;
  }
  std::optional<Error> failure;
  try {
    co_await persistence.write_persistence_global(bound_key(type), timestamp_global(candidate));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure.has_value()) {
    if (failure->is<errors::LeaseLostError>()) {
      shutdown.signal(errors::lease_lost_error().context("Failed to advance timestamp"));
    }
    throw std::move(*failure);
  }
  {
    auto guard = bounds.write();
    if (type == RetentionType::Index) {
      guard->advance_min_snapshot_ts(candidate);
    } else {
      guard->advance_min_document_snapshot_ts(candidate);
    }
  }
  log::debug(kTarget, "Advance {} min snapshot to {}", retention_type_debug(type),
             candidate.display());
  // Only a failure matters here: a stored checkpoint above the persisted max repeatable
  // timestamp is reported with the pass.
  co_await get_checkpoint(*persistence.reader(), snapshot_manager, type);
  co_return candidate;
}

std::pair<DeletedTabletSender, DeletedTabletReceiver> deleted_tablet_channel() {
  return runtime::bounded_channel<value::TabletId>(kDeletedTabletChannelCapacity);
}

runtime::RateLimiterPtr new_document_deletion_limiter(runtime::RuntimePtr runtime) {
  return std::make_shared<runtime::RateLimiter>(
      std::move(runtime),
      runtime::Quota::per_second(knobs::DOCUMENT_RETENTION_RATE_LIMIT.get().get()));
}

// ---- The advance loop ----

namespace {

using BoundSender = runtime::WatchSender<RepeatableTimestamp>;

runtime::Future<void> emit_timestamp(BoundSender& sender,
                                     runtime::Future<std::optional<RepeatableTimestamp>> advance,
                                     RetentionType type) {
  std::optional<Error> failure;
  std::optional<RepeatableTimestamp> advanced;
  try {
    advanced = co_await std::move(advance);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure.has_value()) {
    co_await errors::report_error(*failure);
    co_return;
  }
  if (!advanced.has_value()) co_return;
  metrics::log_retention_ts_advanced(type == RetentionType::Index);
  if (!sender.send(*advanced)) {
    Error e(fmt::format("Failed to send {} retention bound: no receiver left",
                        retention_type_debug(type)));
    co_await errors::report_error(e);
  }
}

struct AdvanceWorker {
  runtime::RuntimePtr runtime;
  cp::PersistencePtr persistence;
  SnapshotManagerReader snapshot_manager;
  BoundsWriter bounds;
  CheckpointReader index_checkpoint;
  runtime::ShutdownSignal shutdown;
  BoundSender index_sender;
  BoundSender document_sender;
};

runtime::Future<void> go_advance_min_snapshot(AdvanceWorker w) {
  for (;;) {
    {
      quorva::metrics::Timer timer = metrics::retention_advance_timestamp_timer();
      co_await emit_timestamp(w.index_sender,
                              advance_timestamp(w.bounds, *w.persistence, w.snapshot_manager,
                                                RetentionType::Index, w.shutdown,
                                                w.index_checkpoint),
                              RetentionType::Index);
      co_await emit_timestamp(w.document_sender,
                              advance_timestamp(w.bounds, *w.persistence, w.snapshot_manager,
                                                RetentionType::Document, w.shutdown,
                                                w.index_checkpoint),
                              RetentionType::Document);
    }
    co_await wait_with_jitter(*w.runtime, kAdvanceInterval);
  }
}

void check_usable_knobs() {
  if (*knobs::DOCUMENT_RETENTION_DELETE_PARALLEL == 0) {
    throw Error("DOCUMENT_RETENTION_DELETE_PARALLEL must be at least 1");
  }
  if (*knobs::DELETE_TABLET_CHUNK_SIZE == 0) {
    throw Error("DELETE_TABLET_CHUNK_SIZE must be at least 1");
  }
}

}  // namespace

// ---- Start-up ----

runtime::Future<LeaderRetentionWorkerSeed> load_snapshot_bounds(runtime::RuntimePtr runtime,
                                                                cp::PersistencePtr persistence,
                                                                RepeatableTimestamp load_ts) {
  cp::PersistenceReaderPtr reader = persistence->reader();
  const Timestamp min_snapshot_ts =
      co_await latest_retention_min_snapshot_ts(*reader, RetentionType::Index);
  const Timestamp min_document_snapshot_ts =
      co_await latest_retention_min_snapshot_ts(*reader, RetentionType::Document);
  if (load_ts.ts() < min_snapshot_ts) {
    throw snapshot_invalid_error(load_ts, min_snapshot_ts, RetentionType::Index,
                                 "follower initialization");
  }
  if (load_ts.ts() < min_document_snapshot_ts) {
    throw snapshot_invalid_error(load_ts, min_document_snapshot_ts, RetentionType::Document,
                                 "follower initialization");
  }
  // Both lie at or before the load timestamp, which is repeatable.
  const SnapshotBounds bounds{load_ts.prior_ts(min_snapshot_ts),
                              load_ts.prior_ts(min_document_snapshot_ts)};
  auto [bounds_reader, bounds_writer] = runtime::new_split_rw_lock(bounds);
  auto [index_cp_reader, index_cp_writer] = runtime::new_split_rw_lock(Checkpoint{});
  auto [doc_cp_reader, doc_cp_writer] = runtime::new_split_rw_lock(Checkpoint{});
  auto manager = std::make_shared<LeaderRetentionManager>(
      std::move(runtime), std::move(bounds_reader), std::move(index_cp_reader),
      std::move(doc_cp_reader));
  LeaderRetentionWorkerSeed seed{std::move(manager), std::move(persistence),
                                 std::move(bounds_writer), std::move(index_cp_writer),
                                 std::move(doc_cp_writer)};
  co_return seed;
}

runtime::Future<std::vector<std::unique_ptr<runtime::SpawnHandle>>> start_leader_retention_workers(
    LeaderRetentionWorkerSeed seed, RetentionWorkersStart start) {
  check_usable_knobs();
  const SnapshotBounds bounds = seed.manager->bounds();
  cp::RetentionValidatorPtr validator = seed.manager;
  cp::PersistenceReaderPtr reader = seed.persistence->reader();

  // The database indexes retention applies to: `_index` at the index bound, then its changes up
  // to the latest timestamp.
  cp::IndexMap index_map;
  {
    cp::BoxStream<cp::IndexScanItem> scan =
        reader->index_scan(start.index_by_id, start.index_table_id, bounds.min_snapshot_ts,
                           common::interval::Interval::all(), common::interval::Order::Asc,
                           std::numeric_limits<size_t>::max(), validator);
    for (;;) {
      std::optional<cp::IndexScanItem> item = co_await scan->next();
      if (!item.has_value()) break;
      accumulate_index_document(item->second.value, index_map);
    }
  }
  Timestamp index_cursor = bounds.min_snapshot_ts;
  // A local, not a guard's temporary: no lock may be held across the read below.
  const Timestamp latest_ts = start.snapshot_manager.lock()->latest_ts();
  co_await accumulate_indexes(*seed.persistence, index_map, index_cursor, latest_ts,
                              start.index_table_id, validator);

  auto [index_sender, index_receiver] = runtime::watch(bounds.min_snapshot_ts);
  auto [document_sender, document_receiver] = runtime::watch(bounds.min_document_snapshot_ts);
  // Cloned before the senders move into the advance task.
  runtime::WatchReceiver<RepeatableTimestamp> tablet_receiver = document_receiver;

  // Each worker is built as a named value first: g++ 12 may destroy a braced temporary inside a
  // coroutine body twice.
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
  handles.reserve(4);
  AdvanceWorker advance_worker{start.runtime,
                               seed.persistence,
                               start.snapshot_manager,
                               std::move(seed.bounds),
                               seed.index_checkpoint.reader(),
                               start.shutdown,
                               std::move(index_sender),
                               std::move(document_sender)};
  handles.push_back(start.runtime->spawn(names::kRetentionAdvanceMinSnapshot,
                                         go_advance_min_snapshot(std::move(advance_worker))));

  const RepeatableTimestamp index_checkpoint =
      co_await get_checkpoint(*reader, start.snapshot_manager, RetentionType::Index);
  const std::optional<runtime::Quota> checkpoint_quota = runtime::Quota::with_period(
      std::chrono::duration_cast<runtime::Duration>(knobs::RETENTION_CHECKPOINT_PERIOD_SECS.get()));
  if (!checkpoint_quota.has_value()) throw Error("Checkpoint period cannot be zero");

  BoundsReader bounds_reader = seed.manager->bounds_reader();
  IndexRetentionWorker index_worker{
      start.runtime,          seed.persistence,
      start.snapshot_manager, bounds_reader,
      std::move(seed.index_checkpoint), std::move(index_receiver),
      validator,              std::move(index_map),
      index_cursor,           index_checkpoint,
      start.index_table_id,
      std::make_shared<runtime::RateLimiter>(start.runtime, *checkpoint_quota)};
  handles.push_back(
      start.runtime->spawn(names::kRetentionDelete, go_delete_indexes(std::move(index_worker))));

  const RepeatableTimestamp document_checkpoint =
      co_await get_checkpoint(*reader, start.snapshot_manager, RetentionType::Document);
  DocumentRetentionWorker document_worker{
      start.runtime,
      seed.persistence,
      start.snapshot_manager,
      bounds_reader,
      std::move(seed.document_checkpoint),
      std::move(document_receiver),
      document_checkpoint,
      std::make_shared<runtime::RateLimiter>(start.runtime, *checkpoint_quota),
      start.document_deletion_limiter};
  handles.push_back(start.runtime->spawn(names::kDocumentRetentionDelete,
                                         go_delete_documents(std::move(document_worker))));

  const Snapshot latest = start.snapshot_manager.lock()->latest_snapshot();
  std::map<value::TabletId, Timestamp> pending = tablets_to_delete(latest, start.tables_by_id);
  // The first wait of the tablet deletion returns at once.
  tablet_receiver.mark_changed();
  TabletDeletionWorker tablet_worker{start.runtime,
                                     seed.persistence,
                                     bounds_reader,
                                     std::move(tablet_receiver),
                                     start.document_deletion_limiter,
                                     std::move(start.deleted_tablet_sender),
                                     std::move(pending)};
  handles.push_back(start.runtime->spawn(names::kRetentionTabletDeletion,
                                         go_delete_table_documents(std::move(tablet_worker))));
  co_return handles;
}

}  // namespace quorva::database::retention
