#include "database/committer.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/persistence/global_key.h"
#include "common/persistence/repeatable.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span_helpers.h"
#include "database/commit_chain.h"
#include "database/pre_validation.h"
#include "database/search_flusher_wake.h"
#include "database/snapshot.h"
#include "database/table_dependency.h"
#include "database/table_summary/bootstrap.h"
#include "database/transaction.h"
#include "database/validated_commit.h"
#include "database/write_batcher.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "sync_types/backoff.h"

namespace quorva::database {

namespace asio = boost::asio;
namespace knobs = common::knobs;
namespace qm = quorva::metrics;
using common::tracing::Span;
using common::tracing::SpanContext;

namespace {

constexpr std::string_view kTarget = "database::committer";

// ---------------------------------------------------------------------------------------------
// Metrics.

#define QUORVA_COMMITTER_HISTOGRAM(var, name, help) \
  constinit qm::Lazy<qm::Histogram> var{[] { return qm::register_histogram(name, help); }};
#define QUORVA_COMMITTER_STATUS_HISTOGRAM(var, name, help) \
  constinit qm::Lazy<qm::HistogramVec> var{                \
      [] { return qm::register_histogram_vec(name, help, {std::string("status")}); }};
#define QUORVA_COMMITTER_GAUGE(var, name, help) \
  constinit qm::Lazy<qm::Gauge> var{[] { return qm::register_gauge(name, help); }};

QUORVA_COMMITTER_STATUS_HISTOGRAM(DATABASE_COMMIT_SECONDS, "database_commit_seconds",
                                  "Time to commit a transaction in the committer")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_WRITE_TX_READ_INTERVALS_TOTAL,
                           "database_write_tx_read_intervals_total",
                           "Number of read intervals in a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_WRITE_TX_WRITES_TOTAL, "database_write_tx_writes_total",
                           "Bytes written by a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_WRITE_TX_NUM_WRITES_TOTAL, "database_write_tx_num_writes_total",
                           "Number of documents written by a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_USER_WRITE_TX_WRITES_TOTAL,
                           "database_user_write_tx_writes_total",
                           "Bytes written to user tables by a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_USER_WRITE_TX_NUM_WRITES_TOTAL,
                           "database_user_write_tx_num_writes_total",
                           "Number of user-table documents written by a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_SYSTEM_WRITE_TX_WRITES_TOTAL,
                           "database_system_write_tx_writes_total",
                           "Bytes written to system tables by a write transaction")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_SYSTEM_WRITE_TX_NUM_WRITES_TOTAL,
                           "database_system_write_tx_num_writes_total",
                           "Number of system-table documents written by a write transaction")
QUORVA_COMMITTER_STATUS_HISTOGRAM(DATABASE_COMMIT_IS_STALE_SECONDS,
                                  "database_commit_is_stale_seconds",
                                  "Time to check a commit against the write log and pending writes")
QUORVA_COMMITTER_STATUS_HISTOGRAM(DATABASE_COMMIT_PREPARE_WRITES_SECONDS,
                                  "database_commit_prepare_writes_seconds",
                                  "Time to compute a commit's writes")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_CONFLICT_CHECKER_APPEND_SECONDS,
                           "database_conflict_checker_append_seconds",
                           "Time to append a commit to the pending writes")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_COMMIT_VALIDATION_WINDOW_SECONDS,
                           "database_commit_validation_window_seconds",
                           "Width of the conflict-check window left to the committer thread")
QUORVA_COMMITTER_HISTOGRAM(NEXT_COMMIT_TS_SECONDS, "next_commit_ts_seconds",
                           "Time to compute the next commit timestamp")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_COMMIT_ROWS, "database_commit_rows",
                           "Number of document rows in a commit")
QUORVA_COMMITTER_STATUS_HISTOGRAM(DATABASE_COMMIT_APPLY_SECONDS, "database_commit_apply_seconds",
                                  "Time to publish a commit")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_APPLY_DOCUMENT_STORE_APPEND_SECONDS,
                           "database_apply_document_store_append_seconds",
                           "Time to append a commit to the write log")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_WRITE_LOG_COMMIT_BYTES, "database_write_log_commit_bytes",
                           "Bytes written to persistence by one commit")
QUORVA_COMMITTER_HISTOGRAM(BUMP_REPEATABLE_TS_SECONDS, "bump_repeatable_ts_seconds",
                           "Time to bump the max repeatable timestamp")
QUORVA_COMMITTER_HISTOGRAM(SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_SECONDS,
                           "search_and_vector_bootstrap_committer_update_seconds",
                           "Time to catch the bootstrapped search indexes up in the committer")
QUORVA_COMMITTER_HISTOGRAM(SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_REVISIONS_TOTAL,
                           "search_and_vector_bootstrap_committer_update_revisions_total",
                           "Revisions applied while catching up the bootstrapped search indexes")
QUORVA_COMMITTER_HISTOGRAM(SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_REVISIONS_BYTES,
                           "search_and_vector_bootstrap_committer_update_revisions_bytes",
                           "Bytes applied while catching up the bootstrapped search indexes")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_COMMIT_PRE_VALIDATE_BATCH_TOTAL,
                           "database_commit_pre_validate_batch_total",
                           "Number of commits pre-validated together in one batch")
QUORVA_COMMITTER_HISTOGRAM(DATABASE_COMMIT_ADMISSION_PAUSE_SECONDS,
                           "database_commit_admission_pause_seconds",
                           "How long the committer stopped admitting new commits")
QUORVA_COMMITTER_GAUGE(COMMITTER_CONCURRENT_COMMITS, "committer_concurrent_commits",
                       "Commits queued, pre-validating or being written in the committer")
QUORVA_COMMITTER_GAUGE(COMMITTER_AWAITING_PRE_VALIDATION_COMMITS,
                       "committer_awaiting_pre_validation_commits",
                       "Commits waiting for a pre-validation lane")
QUORVA_COMMITTER_GAUGE(COMMITTER_PRE_VALIDATING_COMMITS, "committer_pre_validating_commits",
                       "Commits inside running pre-validation batches")

#undef QUORVA_COMMITTER_HISTOGRAM
#undef QUORVA_COMMITTER_STATUS_HISTOGRAM
#undef QUORVA_COMMITTER_GAUGE

double seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

void log_write_tx(const FinalTransaction& tx) {
  const WriteSize& user = tx.writes.user_size();
  const WriteSize& system = tx.writes.system_size();
  qm::log_distribution(*DATABASE_WRITE_TX_READ_INTERVALS_TOTAL,
                       static_cast<double>(tx.reads.num_intervals()));
  qm::log_distribution(*DATABASE_WRITE_TX_WRITES_TOTAL,
                       static_cast<double>(user.bytes + system.bytes));
  qm::log_distribution(*DATABASE_WRITE_TX_NUM_WRITES_TOTAL,
                       static_cast<double>(user.documents + system.documents));
  qm::log_distribution(*DATABASE_USER_WRITE_TX_WRITES_TOTAL, static_cast<double>(user.bytes));
  qm::log_distribution(*DATABASE_USER_WRITE_TX_NUM_WRITES_TOTAL,
                       static_cast<double>(user.documents));
  qm::log_distribution(*DATABASE_SYSTEM_WRITE_TX_WRITES_TOTAL, static_cast<double>(system.bytes));
  qm::log_distribution(*DATABASE_SYSTEM_WRITE_TX_NUM_WRITES_TOTAL,
                       static_cast<double>(system.documents));
}

// ---------------------------------------------------------------------------------------------
// In-flight work: an operation whose outcome is left in a slot, the loop woken once it is there.
// Either a coroutine beside the committer loop (on its strand, `spawn_slot`), or a named task of
// its own that fills the slot itself (a task slot, started through `TaskLaunches`): the latter
// costs the loop no coroutine on its strand, no second task and no join. Dropping the committer
// cancels what is still running.

struct SlotBase {
  std::mutex mu;
  bool done = false;
  asio::cancellation_signal cancel;
  // A task slot: the task once started, and whether it was cancelled before or after.
  bool is_task = false;
  bool cancelled = false;
  std::optional<runtime::JoinHandle<void>> task;

  bool is_done() {
    std::lock_guard lock(mu);
    return done;
  }
};

template <typename T>
struct Slot : SlotBase {
  std::optional<T> value;
  std::optional<errors::Error> error;

  // Stores the outcome.
  void store(std::optional<T> v, std::optional<errors::Error> e) {
    std::lock_guard lock(mu);
    if (v) value.emplace(std::move(*v));
    error = std::move(e);
    done = true;
  }
  // Stores the outcome and wakes the loop.
  void finish(std::optional<T> v, std::optional<errors::Error> e, runtime::Notify& wake) {
    store(std::move(v), std::move(e));
    wake.notify();
  }
};

template <typename T>
runtime::Future<void> run_slot(std::shared_ptr<Slot<T>> slot, runtime::Future<T> future,
                               std::shared_ptr<runtime::Notify> wake) {
  std::optional<T> value;
  std::optional<errors::Error> error;
  try {
    T v = co_await std::move(future);
    value.emplace(std::move(v));
  } catch (...) {
    error.emplace(errors::current_exception_as_error());
  }
  slot->finish(std::move(value), std::move(error), *wake);
}

template <typename T>
std::shared_ptr<Slot<T>> spawn_slot(const asio::any_io_executor& ex, runtime::Future<T> future,
                                    const std::shared_ptr<runtime::Notify>& wake) {
  auto slot = std::make_shared<Slot<T>>();
  asio::co_spawn(ex, run_slot<T>(slot, std::move(future), wake),
                 asio::bind_cancellation_slot(slot->cancel.slot(), asio::detached));
  return slot;
}

// Called on the loop's strand.
void cancel_slot(SlotBase& slot) {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(slot.mu);
    if (slot.done) return;
    if (!slot.is_task) {
      slot.cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    slot.cancelled = true;
    if (slot.task) task.emplace(std::move(*slot.task));
    slot.task.reset();
  }
  if (task) task->abort();
}

// The task slots the loop starts while handling its ready events, started once it has nothing
// else to do. Starting a task wakes an executor thread, which costs the waking thread far more
// than the rest of a commit's work on the loop: a single task is started by the loop itself (the
// quickest way for a lone commit), several by one job handed to the executor, so that the loop
// pays one wake-up for all of them.
class TaskLaunches {
 public:
  // Registers `body` (which fills `slot`) to run as the task `name`.
  void add(std::shared_ptr<SlotBase> slot, runtime::TaskName name, runtime::Future<void> body) {
    slot->is_task = true;
    launches_.push_back(Launch{std::move(slot), name, std::move(body)});
  }
  bool empty() const { return launches_.empty(); }

  void start_all(const asio::any_io_executor& executor) {
    if (launches_.empty()) return;
    std::vector<Launch> launches;
    launches.swap(launches_);
    const asio::any_io_executor base = runtime::base_executor(executor);
    if (launches.size() == 1) {
      start(launches.front(), base);
      return;
    }
    asio::post(base, [launches = std::move(launches), base]() mutable {
      for (Launch& launch : launches) start(launch, base);
    });
  }

 private:
  struct Launch {
    std::shared_ptr<SlotBase> slot;
    runtime::TaskName name;
    runtime::Future<void> body;
  };

  // A slot cancelled before its task started gets no task: the body (and what it holds, such as
  // a commit's reply slot) is dropped unrun; one cancelled while its task was being started has
  // the task aborted here. The lock is not held while starting: the task may run at once, on
  // this thread, and fill the slot.
  static void start(Launch& launch, const asio::any_io_executor& base) {
    SlotBase& slot = *launch.slot;
    {
      std::lock_guard lock(slot.mu);
      if (slot.cancelled) return;
    }
    runtime::JoinHandle<void> handle =
        runtime::executor_spawn<void>(base, launch.name, std::move(launch.body));
    {
      std::lock_guard lock(slot.mu);
      if (!slot.cancelled) {
        slot.task.emplace(std::move(handle));
        return;
      }
    }
    handle.abort();
  }

  std::vector<Launch> launches_;
};

// Whether `e` is the cancellation of the running coroutine (it must unwind, not be stored).
bool is_cancellation(const std::exception_ptr& e);

// Wakes the committer loop at a deadline: one timer beside the loop (on its strand) notifies the
// loop's wake-up when it falls due, and is replaced only when the deadline moves. The loop's own
// waits are then plain wake-up waits: a fresh timer raced against every wait would be started
// and cancelled once per commit event.
class DeadlineWake {
 public:
  DeadlineWake(runtime::Runtime& rt, asio::any_io_executor executor,
               std::shared_ptr<runtime::Notify> wake)
      : rt_(rt), executor_(std::move(executor)), wake_(std::move(wake)) {}
  DeadlineWake(const DeadlineWake&) = delete;
  DeadlineWake& operator=(const DeadlineWake&) = delete;
  ~DeadlineWake() { disarm(); }

  // Arms the timer for `deadline`, unless it is armed for it already; none disarms it.
  void set(std::optional<runtime::Instant> deadline) {
    if (deadline == armed_) return;
    disarm();
    if (!deadline) return;
    armed_ = deadline;
    const runtime::Instant now = rt_.monotonic_now();
    const runtime::Duration delay = *deadline > now ? *deadline - now : runtime::Duration::zero();
    timer_ = std::make_shared<Timer>();
    asio::co_spawn(executor_, fire(timer_, rt_.wait(delay), wake_),
                   asio::bind_cancellation_slot(timer_->cancel.slot(), asio::detached));
  }

 private:
  // Touched only on the loop's strand.
  struct Timer {
    bool done = false;
    asio::cancellation_signal cancel;
  };

  static runtime::Future<void> fire(std::shared_ptr<Timer> timer, runtime::Future<void> wait,
                                    std::shared_ptr<runtime::Notify> wake) {
    struct MarkDone {
      Timer& timer;
      ~MarkDone() { timer.done = true; }
    } mark{*timer};
    co_await std::move(wait);
    wake->notify();
  }

  void disarm() {
    if (timer_ && !timer_->done) timer_->cancel.emit(asio::cancellation_type::terminal);
    timer_.reset();
    armed_.reset();
  }

  runtime::Runtime& rt_;
  asio::any_io_executor executor_;
  std::shared_ptr<runtime::Notify> wake_;
  std::optional<runtime::Instant> armed_;
  std::shared_ptr<Timer> timer_;
};

// ---------------------------------------------------------------------------------------------
// The results of `persistence_writes`.

struct CommitWrite {
  PendingWriteHandle pending_write;
  runtime::OneShotSender<CommitReply> result;
  uint64_t write_size = 0;
  IndexKeyWrites index_key_writes;
  uint64_t seq = 0;
  qm::StatusTimer commit_timer;
  std::optional<SpanContext> parent_trace;
};

struct MaxRepeatableTsBump {
  Timestamp new_max_repeatable;
  uint64_t seq = 0;
  qm::Timer bump_timer;
};

using PersistenceWrite = std::variant<CommitWrite, MaxRepeatableTsBump>;

// The body of the task "Commit::write_to_persistence": one commit's persistence write, its
// outcome left in `slot`. Aborted (the committer ended), it leaves the slot empty: its reply slot
// closes unanswered.
runtime::Future<void> commit_write_task(
    std::shared_ptr<Slot<PersistenceWrite>> slot, std::shared_ptr<runtime::Notify> wake,
    ValidatedCommit commit, WriteSource write_source, indexing::IndexRegistry index_registry,
    value::TableMapping table_mapping, ComponentRegistry component_registry,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    WriteBatcher write_batcher, runtime::OneShotSender<CommitReply> result,
    qm::StatusTimer commit_timer, std::optional<SpanContext> parent_trace, uint64_t seq,
    InboundWrites::Token inbound, CommitChain chain) {
  const PendingWriteHandle pending_write = commit.pending_write;
  std::optional<PersistenceWrite> out;
  std::optional<errors::Error> error;
  // A chained commit's link finishes with its write, however the write ends (an abort included).
  struct FinishLink {
    std::shared_ptr<CommitChainLink> link;
    ~FinishLink() {
      if (link) link->finish(false);
    }
  } finish_link{chain.self};
  try {
    PersistedCommit persisted = co_await track_and_write_to_persistence(
        commit.commit_ts, std::move(commit.document_writes), std::move(commit.index_updates),
        std::move(commit.updates), std::move(write_source), std::move(index_registry),
        std::move(table_mapping), std::move(component_registry), std::move(usage_tracker),
        std::move(virtual_system_mapping), std::move(write_batcher), std::move(inbound),
        chain.after);
    // The next commit of the chain may write now (the first call wins: the guard's is then none).
    if (chain.self) chain.self->finish(true);
    out.emplace(std::in_place_type<CommitWrite>,
                CommitWrite{pending_write, std::move(result), persisted.write_size,
                            std::move(persisted.index_key_writes), seq, std::move(commit_timer),
                            parent_trace});
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    error.emplace(errors::current_exception_as_error());
  }
  slot->finish(std::move(out), std::move(error), *wake);
}

// Checks one batch, its outcome stored in `slot` (the loop is not woken).
void pre_validate_into(Slot<std::vector<PreValidation>>& slot, const WriteLogSnapshot& snapshot,
                       std::vector<CommitRequest> batch) {
  std::optional<std::vector<PreValidation>> out;
  std::optional<errors::Error> error;
  try {
    out.emplace(timed_pre_validation(snapshot, std::move(batch)));
  } catch (...) {
    error.emplace(errors::current_exception_as_error());
  }
  slot.store(std::move(out), std::move(error));
}

// The body of the task "commit_pre_validate": checks one batch, its outcome left in `slot`.
runtime::Future<void> pre_validation_task(std::shared_ptr<Slot<std::vector<PreValidation>>> slot,
                                          std::shared_ptr<runtime::Notify> wake,
                                          WriteLogSnapshot snapshot,
                                          std::vector<CommitRequest> batch) {
  pre_validate_into(*slot, snapshot, std::move(batch));
  wake->notify();
  co_return;
}

// Writes the max repeatable timestamp durably, retrying until it succeeds.
runtime::Future<PersistenceWrite> bump_write_item(common::persistence::PersistencePtr persistence,
                                                  runtime::RuntimePtr rt,
                                                  Timestamp new_max_repeatable,
                                                  qm::Timer bump_timer, uint64_t seq) {
  sync_types::Backoff backoff(
      sync_types::Duration::from_chrono(
          runtime::Duration(*knobs::INITIAL_PERSISTENCE_WRITES_BACKOFF)),
      sync_types::Duration::from_chrono(runtime::Duration(*knobs::MAX_PERSISTENCE_WRITES_BACKOFF)));
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await persistence->write_persistence_global(
          common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp,
          new_max_repeatable.to_json());
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure) break;
    runtime::Duration delay;
    {
      auto rng = rt->rng();
      delay = backoff.fail(*rng).to_chrono();
    }
    co_await errors::report_error(*failure);
    log::error(kTarget, "Failed to bump max repeatable timestamp, retrying after {:.2f}s",
               seconds(delay));
    co_await rt->wait(delay);
  }
  PersistenceWrite out(std::in_place_type<MaxRepeatableTsBump>,
                       MaxRepeatableTsBump{new_max_repeatable, seq, std::move(bump_timer)});
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// The committer's state. Only the committer task touches it.

class CommitterState {
 public:
  CommitterState(LogWriter log, SnapshotManagerWriter snapshot_manager,
                 common::persistence::PersistencePtr persistence, runtime::RuntimePtr runtime,
                 common::persistence::RetentionValidatorPtr retention_validator,
                 common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
                 std::optional<indexing::IndexCacheHandle> index_cache, std::string instance_name,
                 StartedWriteBatcher write_batcher)
      : log_(std::move(log)),
        snapshot_manager_(std::move(snapshot_manager)),
        persistence_(std::move(persistence)),
        runtime_(std::move(runtime)),
        retention_validator_(std::move(retention_validator)),
        virtual_system_mapping_(std::move(virtual_system_mapping)),
        index_cache_(std::move(index_cache)),
        instance_name_(std::move(instance_name)),
        write_batcher_(std::move(write_batcher.batcher)),
        write_batcher_handle_(std::move(write_batcher.handle)) {}

  CommitterState(const CommitterState&) = delete;
  CommitterState& operator=(const CommitterState&) = delete;

  ~CommitterState() {
    for (auto& slot : persistence_writes_) cancel_slot(*slot);
    write_batcher_handle_.abort();
  }

  runtime::Future<void> go(committer_channel::Receiver receiver,
                           std::shared_ptr<runtime::Notify> wake);

 private:
  struct PreValidationBatch {
    std::shared_ptr<Slot<std::vector<PreValidation>>> slot;
    size_t len;
  };

  Timestamp next_commit_ts();
  std::optional<std::shared_ptr<Slot<PersistenceWrite>>> start_commit(CommitRequest request,
                                                                      uint64_t seq,
                                                                      const Span* root_span,
                                                                      Timestamp validated_through);
  ValidatedCommit validate_commit(FinalTransaction& tx, const WriteSource& write_source,
                                  Timestamp validated_through,
                                  std::optional<indexing::IndexRegistry>& registry);
  void publish_commit(PendingWriteHandle handle, uint64_t write_size,
                      IndexKeyWrites index_key_writes);
  void bump_max_repeatable_ts(uint64_t seq);
  // Whether it appended to the write log (its waiters are not woken: the caller does that).
  bool publish_max_repeatable_ts(Timestamp new_max_repeatable);
  // Answers published commits with their timestamps, then (with `wake_log`) wakes the write
  // log's waiters. Each of these wakes a thread; beyond one answer they go to the executor as one
  // job, so that the loop pays one wake-up for all of them.
  void answer_published(
      std::vector<std::pair<runtime::OneShotSender<CommitReply>, Timestamp>> replies,
      bool wake_log);

  runtime::Future<void> load_indexes_into_memory(LoadIndexesIntoMemoryMessage message);
  runtime::Future<void> finish_search_and_vector_bootstrap(
      FinishSearchAndVectorBootstrapMessage message);
  runtime::Future<void> finish_table_summary_bootstrap(FinishTableSummaryBootstrapMessage message);

  // The latest timestamp must not move between the read and the write phase of a start-up step:
  // only the committer publishes, and it is busy with the step.
  void check_latest_unchanged(Timestamp expected) const;

  LogWriter log_;
  SnapshotManagerWriter snapshot_manager_;
  common::persistence::PersistencePtr persistence_;
  runtime::RuntimePtr runtime_;
  common::persistence::RetentionValidatorPtr retention_validator_;
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping_;
  std::optional<indexing::IndexCacheHandle> index_cache_;
  std::string instance_name_;
  WriteBatcher write_batcher_;
  runtime::JoinHandle<void> write_batcher_handle_;

  PendingWrites<Snapshot> pending_writes_;
  // In push order; yielded strictly in that order.
  std::deque<std::shared_ptr<Slot<PersistenceWrite>>> persistence_writes_;
  // Tasks of slots in `persistence_writes_` and in the loop's pre-validations not started yet.
  TaskLaunches launches_;
  Timestamp last_assigned_ts_ = Timestamp::min();
  asio::any_io_executor executor_;
  std::shared_ptr<runtime::Notify> wake_;
};

Timestamp CommitterState::next_commit_ts() {
  qm::Timer timer(*NEXT_COMMIT_TS_SECONDS);
  const Timestamp latest = snapshot_manager_.read()->latest_ts();
  const Timestamp now = Timestamp::from_system_time(runtime_->system_time());
  const Timestamp ts = std::max({latest.succ(), now, last_assigned_ts_.succ()});
  last_assigned_ts_ = ts;
  return ts;
}

void CommitterState::check_latest_unchanged(Timestamp expected) const {
  const Timestamp now = snapshot_manager_.read()->latest_ts();
  QUORVA_CHECK(now == expected, "Snapshots were changed concurrently during commit?");
}

ValidatedCommit CommitterState::validate_commit(FinalTransaction& tx,
                                                const WriteSource& write_source,
                                                Timestamp validated_through,
                                                std::optional<indexing::IndexRegistry>& registry) {
  auto span = Span::enter_with_local_parent("database::committer::Committer::validate_commit");
  const Timestamp commit_ts = next_commit_ts();
  qm::log_distribution(*DATABASE_COMMIT_VALIDATION_WINDOW_SECONDS,
                       commit_ts.secs_since_f64(validated_through));

  {
    auto conflict_span =
        Span::enter_with_local_parent("database::committer::Committer::commit_has_conflict");
    qm::StatusTimer timer(*DATABASE_COMMIT_IS_STALE_SECONDS);
    const ReadSet& reads = tx.reads.read_set();
    std::optional<ConflictingReadWithWriteSource> conflict =
        log_.is_stale(reads, validated_through, commit_ts);
    if (!conflict) conflict = pending_writes_.is_stale(reads);
    if (conflict) {
      throw conflict_into_error(*conflict, tx.table_mapping, tx.component_registry, write_source);
    }
    timer.finish();
  }

  std::vector<common::document::DocumentUpdateWithPrevTs> updates;
  std::vector<common::persistence::DatabaseIndexUpdate> index_updates;
  std::vector<ValidatedDocumentWrite> document_writes;
  std::optional<Snapshot> snapshot_holder;
  {
    auto writes_span =
        Span::enter_with_local_parent("database::committer::Committer::compute_writes");
    qm::StatusTimer timer(*DATABASE_COMMIT_PREPARE_WRITES_SECONDS);
    std::vector<common::document::PendingDocumentUpdate> pending =
        std::move(tx.writes).into_coalesced_writes();
    updates.reserve(pending.size());
    for (common::document::PendingDocumentUpdate& update : pending) {
      updates.push_back(std::move(update).resolve(commit_ts));
    }

    const auto global = tx.table_mapping.namespace_view(value::TableNamespace::global());
    auto tables = global.id_and_number_if_exists(value::TableName::from_str("_tables"));
    QUORVA_CHECK(tables.has_value(), "_tables should exist");
    auto index = global.id_if_exists(value::TableName::from_str("_index"));
    QUORVA_CHECK(index.has_value(), "_index should exist");
    const BootstrapTableIds bootstrap{*tables, *index};
    std::vector<std::pair<std::pair<uint64_t, value::ResolvedDocumentId>, size_t>> order;
    order.reserve(updates.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      const auto& u = updates[i];
      order.emplace_back(
          table_dependency_sort_key(bootstrap, u.id, u.new_document ? &*u.new_document : nullptr),
          i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<common::document::DocumentUpdateWithPrevTs> sorted;
    sorted.reserve(updates.size());
    for (const auto& [key, i] : order) sorted.push_back(std::move(updates[i]));
    updates = std::move(sorted);

    snapshot_holder = pending_writes_.latest_snapshot();
    if (!snapshot_holder) snapshot_holder.emplace(snapshot_manager_.read()->latest_snapshot());
    Snapshot& snapshot = *snapshot_holder;
    document_writes.reserve(updates.size());
    for (const auto& u : updates) {
      DocumentUpdate update{u.id, std::nullopt, u.new_document};
      if (u.old_document) update.old_document = u.old_document->first;
      SnapshotUpdateResult result = snapshot.update(update, commit_ts);
      const uint64_t num_index_rows = result.index_updates.size();
      for (auto& row : result.index_updates) index_updates.push_back(std::move(row));
      document_writes.push_back(ValidatedDocumentWrite{
          u.id, commit_ts,
          u.old_document ? std::optional<Timestamp>(u.old_document->second) : std::nullopt,
          u.new_document, num_index_rows, result.vector_index_bytes, result.text_index_bytes});
    }
    timer.finish();
  }

  qm::Timer append_timer(*DATABASE_CONFLICT_CHECKER_APPEND_SECONDS);
  auto packed = std::make_shared<std::vector<PackedDocumentUpdate>>();
  packed->reserve(updates.size());
  for (const auto& u : updates) {
    PackedDocumentUpdate p{u.id, std::nullopt, std::nullopt};
    if (u.old_document)
      p.old_document = common::document::PackedDocument::pack(u.old_document->first);
    if (u.new_document) p.new_document = common::document::PackedDocument::pack(*u.new_document);
    packed->push_back(std::move(p));
  }
  PackedUpdates shared_updates = packed;
  registry.emplace(snapshot_holder->index_registry);
  PendingWriteHandle handle = pending_writes_.push_back(commit_ts, shared_updates, write_source,
                                                        std::move(*snapshot_holder));
  return ValidatedCommit{commit_ts, std::move(index_updates), std::move(document_writes),
                         std::move(shared_updates), handle};
}

std::optional<std::shared_ptr<Slot<PersistenceWrite>>> CommitterState::start_commit(
    CommitRequest request, uint64_t seq, const Span* root_span, Timestamp validated_through) {
  auto span = Span::enter_with_local_parent("database::committer::Committer::start_commit");
  qm::StatusTimer commit_timer(*DATABASE_COMMIT_SECONDS);
  FinalTransaction& tx = *request.transaction;
  log_write_tx(tx);
  const uint64_t intervals = tx.reads.num_intervals();
  if (intervals > *knobs::TRANSACTION_WARN_READ_SET_INTERVALS) {
    log::warn(kTarget, "Transaction with write source {} has {} read intervals: {}",
              request.write_source.debug_string(), intervals, tx.reads.top_three_intervals());
  }
  std::optional<indexing::IndexRegistry> registry;
  std::optional<ValidatedCommit> commit;
  try {
    commit.emplace(validate_commit(tx, request.write_source, validated_through, registry));
  } catch (const errors::Error& e) {
    request.result.send(CommitReply(e));
    return std::nullopt;
  } catch (const std::exception& e) {
    request.result.send(CommitReply(errors::Error(e.what())));
    return std::nullopt;
  }
  if (tx.chain.self) tx.chain.self->accept();
  Span item_span =
      make_committer_span("Committer::persistence_writes_future", root_span, request.parent_trace);
  common::tracing::LocalParentGuard guard(item_span);
  auto slot = std::make_shared<Slot<PersistenceWrite>>();
  launches_.add(slot, runtime::task_names::kCommitWriteToPersistence,
                commit_write_task(slot, wake_, std::move(*commit), request.write_source,
                                  std::move(*registry), tx.table_mapping, tx.component_registry,
                                  tx.usage_tracker, virtual_system_mapping_, write_batcher_,
                                  std::move(request.result), std::move(commit_timer),
                                  request.parent_trace, seq, std::move(request.inbound),
                                  std::move(tx.chain)));
  return slot;
}

void CommitterState::publish_commit(PendingWriteHandle handle, uint64_t write_size,
                                    IndexKeyWrites index_key_writes) {
  auto span = Span::enter_with_local_parent("database::committer::Committer::publish_commit");
  qm::StatusTimer apply_timer(*DATABASE_COMMIT_APPLY_SECONDS);
  const Timestamp commit_ts = handle.ts;
  PendingWrites<Snapshot>::Pending pending = pending_writes_.pop_first(handle);
  qm::log_distribution(*DATABASE_COMMIT_ROWS, static_cast<double>(pending.updates->size()));
  qm::log_distribution(*DATABASE_WRITE_LOG_COMMIT_BYTES, static_cast<double>(write_size));
  {
    qm::Timer append_timer(*DATABASE_APPLY_DOCUMENT_STORE_APPEND_SECONDS);
    auto database_writes = index_key_writes.database;
    // The log's waiters are woken once the loop has published every ready commit.
    log_.append_without_waking(commit_ts, std::move(index_key_writes));
    if (index_cache_) {
      std::vector<indexing::IndexCacheHandle::IndexWrites> writes;
      writes.reserve(database_writes.size());
      for (const auto& [name, entry] : database_writes) {
        writes.push_back(indexing::IndexCacheHandle::IndexWrites{
            name, std::span<const DatabaseIndexWrite>(entry->writes)});
      }
      const indexing::IndexRegistry& registry = pending.snapshot.index_registry;
      index_cache_->apply_writes(
          writes,
          [&registry](const TabletIndexName& name) -> std::optional<common::types::IndexId> {
            const indexing::Index* index = registry.get_enabled(name);
            if (index == nullptr) return std::nullopt;
            return index->id();
          });
    }
  }
  auto guard = snapshot_manager_.write();
  guard->push(commit_ts, std::move(pending.snapshot), write_size);
  guard->count_commit();
  apply_timer.finish();
}

void CommitterState::bump_max_repeatable_ts(uint64_t seq) {
  qm::Timer bump_timer(*BUMP_REPEATABLE_TS_SECONDS);
  // Never past a pending commit: with commits pending the bump stops one nanosecond before the
  // oldest; otherwise it consumes a fresh commit timestamp so that no later commit lands at or
  // below it. Either failing (timestamps exhausted) leaves the committer unable to go on.
  std::optional<Timestamp> min_pending = pending_writes_.min_ts();
  const Timestamp new_max_repeatable = min_pending ? min_pending->pred() : next_commit_ts();
  Span item_span = Span::enter_with_local_parent("bump_max_repeatable_ts");
  common::tracing::LocalParentGuard guard(item_span);
  persistence_writes_.push_back(spawn_slot<PersistenceWrite>(
      executor_,
      bump_write_item(persistence_, runtime_, new_max_repeatable, std::move(bump_timer), seq),
      wake_));
}

void CommitterState::answer_published(
    std::vector<std::pair<runtime::OneShotSender<CommitReply>, Timestamp>> replies,
    bool wake_log) {
  if (replies.size() <= 1) {
    if (!replies.empty()) replies.front().first.send(CommitReply(replies.front().second));
    if (wake_log) log_.wake_waiters();
    return;
  }
  asio::post(runtime::base_executor(executor_),
             [replies = std::move(replies), wake_log, log = log_]() mutable {
               for (auto& [result, ts] : replies) result.send(CommitReply(ts));
               if (wake_log) log.wake_waiters();
             });
}

bool CommitterState::publish_max_repeatable_ts(Timestamp new_max_repeatable) {
  auto guard = snapshot_manager_.write();
  const bool pushed = guard->bump_persisted_max_repeatable_ts(new_max_repeatable);
  // Lock order: the snapshot manager first, then the write log.
  if (pushed) log_.append_without_waking(new_max_repeatable, IndexKeyWrites{});
  return pushed;
}

runtime::Future<void> CommitterState::load_indexes_into_memory(
    LoadIndexesIntoMemoryMessage message) {
  auto [latest_repeatable, latest] = snapshot_manager_.read()->latest();
  const Timestamp latest_ts = latest_repeatable;
  std::shared_ptr<indexing::BackendInMemoryIndexes> loaded;
  std::optional<errors::Error> failure;
  try {
    common::persistence::RepeatablePersistence repeatable(
        persistence_->reader(), RepeatableTimestamp::new_validated(latest_ts),
        retention_validator_);
    common::persistence::PersistenceSnapshot persistence_snapshot =
        repeatable.read_snapshot(latest_ts);
    loaded = std::make_shared<indexing::BackendInMemoryIndexes>(*latest.in_memory_indexes);
    co_await loaded->load_enabled_for_tables(latest.index_registry, latest.table_mapping(),
                                             persistence_snapshot, std::move(message.tables));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure) {
    message.result.send(UnitReply(std::move(*failure)));
    co_return;
  }
  {
    check_latest_unchanged(latest_ts);
    auto guard = snapshot_manager_.write();
    guard->overwrite_last_snapshot_in_memory_indexes(std::move(loaded), pending_writes_);
  }
  log::info(kTarget, "Loaded indexes into memory");
  message.result.send(UnitReply(std::monostate{}));
}

runtime::Future<void> CommitterState::finish_search_and_vector_bootstrap(
    FinishSearchAndVectorBootstrapMessage message) {
  auto [latest_repeatable, latest] = snapshot_manager_.read()->latest();
  const Timestamp latest_ts = latest_repeatable;
  TextIndexManager text = std::move(message.text_index_manager);
  VectorIndexManager vector = std::move(message.vector_index_manager);
  if (message.bootstrap_ts < latest_ts) {
    qm::Timer timer(*SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_SECONDS);
    if (text.is_bootstrapping()) {
      message.result.send(
          UnitReply(errors::Error("Trying to update search index while it's still bootstrapping")));
      co_return;
    }
    if (vector.is_bootstrapping()) {
      message.result.send(
          UnitReply(errors::Error("Trying to update vector index while it's still bootstrapping")));
      co_return;
    }
    // Catch the managers up over the revisions of the indexed tables in
    // (bootstrap_ts, latest_ts], in timestamp order.
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::optional<errors::Error> failure;
    try {
      common::persistence::RepeatablePersistence repeatable(
          persistence_->reader(), RepeatableTimestamp::new_validated(latest_ts),
          retention_validator_);
      std::vector<common::persistence_helpers::RevisionPair> pairs;
      const auto range =
          common::persistence::TimestampRange::inclusive(message.bootstrap_ts.succ(), latest_ts);
      for (const value::TabletId& tablet : message.tables_with_indexes) {
        auto stream = repeatable.load_revision_pairs(tablet, range, common::interval::Order::Asc);
        for (;;) {
          std::optional<common::persistence_helpers::RevisionPair> pair = co_await stream->next();
          if (!pair) break;
          pairs.push_back(std::move(*pair));
        }
      }
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.ts() < b.ts(); });
      for (const auto& pair : pairs) {
        ++count;
        const common::document::ResolvedDocument* new_document =
            pair.document() ? &*pair.document() : nullptr;
        const common::document::ResolvedDocument* old_document = pair.prev_document();
        if (new_document != nullptr) bytes += new_document->size();
        const auto ts = common::types::WriteTimestamp::committed(pair.ts());
        text.update(latest.index_registry, old_document, new_document, ts);
        vector.update(latest.index_registry, old_document, new_document, ts);
      }
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (failure) {
      message.result.send(UnitReply(std::move(*failure)));
      co_return;
    }
    qm::log_distribution(*SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_REVISIONS_TOTAL,
                         static_cast<double>(count));
    qm::log_distribution(*SEARCH_AND_VECTOR_BOOTSTRAP_COMMITTER_UPDATE_REVISIONS_BYTES,
                         static_cast<double>(bytes));
  }
  {
    check_latest_unchanged(latest_ts);
    auto guard = snapshot_manager_.write();
    guard->overwrite_last_snapshot_text_and_vector_indexes(std::move(text), std::move(vector),
                                                           pending_writes_);
  }
  log::info(kTarget, "Committed backfilled vector indexes");
  message.result.send(UnitReply(std::monostate{}));
}

runtime::Future<void> CommitterState::finish_table_summary_bootstrap(
    FinishTableSummaryBootstrapMessage message) {
  // The summaries were computed outside the loop; only the commits since then are applied here.
  auto [latest_repeatable, latest] = snapshot_manager_.read()->latest();
  const Timestamp latest_ts = latest_repeatable;
  std::optional<table_summary::TableSummarySnapshot> caught_up;
  std::optional<errors::Error> failure;
  try {
    if (message.summaries.ts > latest_ts) {
      throw errors::Error(fmt::format("Table summaries at {} are newer than the latest snapshot {}",
                                      message.summaries.ts.display(), latest_ts.display()));
    }
    caught_up = co_await table_summary::stream_transactions(
        std::move(message.summaries), persistence_->reader(), retention_validator_,
        RepeatableTimestamp::new_validated(latest_ts));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure) {
    message.result.send(UnitReply(std::move(*failure)));
    co_return;
  }
  {
    check_latest_unchanged(latest_ts);
    auto guard = snapshot_manager_.write();
    guard->overwrite_last_snapshot_table_summaries(std::move(caught_up->tables), pending_writes_);
  }
  log::info(kTarget, "Finished table summary bootstrap at {}", latest_ts.display());
  message.result.send(UnitReply(std::monostate{}));
}

runtime::Future<void> CommitterState::go(committer_channel::Receiver receiver,
                                         std::shared_ptr<runtime::Notify> wake) {
  executor_ = co_await asio::this_coro::executor;
  wake_ = wake;
  runtime::Runtime& rt = *runtime_;

  runtime::Instant last_bump_time = rt.monotonic_now();
  std::optional<runtime::Duration> next_bump_wait =
      runtime::Duration(*knobs::MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY);
  std::optional<std::pair<Span, uint64_t>> root_span;
  uint64_t next_seq = 0;
  std::deque<CommitRequest> awaiting_pre_validation;
  std::list<PreValidationBatch> pre_validations;
  size_t pre_validating_commits = 0;
  std::optional<runtime::Instant> admission_paused_since;

  const size_t max_pre_validations = *knobs::COMMITTER_MAX_CONCURRENT_PRE_VALIDATIONS;
  const size_t max_batch = *knobs::COMMITTER_MAX_PRE_VALIDATE_BATCH_SIZE;
  const size_t limit = std::max<size_t>(*knobs::COMMITTER_MAX_CONCURRENT_COMMITS, 1);

  DeadlineWake bump_wake(rt, executor_, wake);

  // Drops the in-flight pre-validation batches when the loop ends, whatever the way.
  struct CancelBatches {
    std::list<PreValidationBatch>* batches;
    ~CancelBatches() {
      for (auto& batch : *batches) cancel_slot(*batch.slot);
    }
  } cancel_batches{&pre_validations};

  auto open_root = [&](std::string_view name) {
    if (root_span) return;
    auto rng = rt.rng();
    Span span = common::tracing::get_sampled_span(instance_name_, name,
                                                  [&rng]() { return rng->next_u64(); });
    root_span.emplace(std::move(span), next_seq);
  };
  // Closes the root span when this item opened it. (The span layer cannot withdraw a trace
  // once collected, so roots of items faster than COMMIT_TRACE_THRESHOLD are reported too.)
  auto close_root_if_opened_by = [&](uint64_t seq) {
    if (root_span && root_span->second == seq) root_span.reset();
  };

  for (;;) {
    // 1. Launch pre-validations.
    while (!awaiting_pre_validation.empty() && pre_validations.size() < max_pre_validations) {
      const size_t n = std::min(max_batch, awaiting_pre_validation.size());
      std::vector<CommitRequest> batch;
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(awaiting_pre_validation.front()));
        awaiting_pre_validation.pop_front();
      }
      pre_validating_commits += n;
      qm::log_distribution(*DATABASE_COMMIT_PRE_VALIDATE_BATCH_TOTAL, static_cast<double>(n));
      WriteLogSnapshot snapshot = log_.snapshot();
      auto slot = std::make_shared<Slot<std::vector<PreValidation>>>();
      if (needs_no_check(snapshot, batch)) {
        // Nothing to check: the outcomes are known now, without a task.
        pre_validate_into(*slot, snapshot, std::move(batch));
      } else {
        launches_.add(slot, runtime::task_names::kCommitPreValidate,
                      pre_validation_task(slot, wake, std::move(snapshot), std::move(batch)));
      }
      pre_validations.push_back(PreValidationBatch{std::move(slot), n});
    }

    // 2. The bump timer, measured from the previous bump.
    std::optional<runtime::Instant> bump_deadline;
    if (next_bump_wait) bump_deadline = last_bump_time + *next_bump_wait;

    // 3. Gauges.
    const size_t in_flight =
        persistence_writes_.size() + awaiting_pre_validation.size() + pre_validating_commits;
    qm::log_gauge(*COMMITTER_CONCURRENT_COMMITS, static_cast<double>(in_flight));
    qm::log_gauge(*COMMITTER_AWAITING_PRE_VALIDATION_COMMITS,
                  static_cast<double>(awaiting_pre_validation.size()));
    qm::log_gauge(*COMMITTER_PRE_VALIDATING_COMMITS, static_cast<double>(pre_validating_commits));

    // 4. Admission.
    const bool receiving = in_flight < limit;
    if (receiving) {
      if (admission_paused_since) {
        qm::log_distribution(*DATABASE_COMMIT_ADMISSION_PAUSE_SECONDS,
                             seconds(rt.monotonic_now() - *admission_paused_since));
        admission_paused_since.reset();
      }
    } else if (!admission_paused_since) {
      admission_paused_since = rt.monotonic_now();
    }

    // 5. The first ready event, in priority order.
    for (;;) {
      // (a) The bump timer.
      if (bump_deadline && rt.monotonic_now() >= *bump_deadline) {
        open_root("bump_max_repeatable");
        next_bump_wait.reset();
        const uint64_t seq = next_seq;
        {
          std::optional<common::tracing::LocalParentGuard> parent;
          if (root_span) parent.emplace(root_span->first);
          bump_max_repeatable_ts(seq);
        }
        next_seq += 1;
        last_bump_time = rt.monotonic_now();
        break;
      }

      // (b) Every result of `persistence_writes` that is ready, in push order. The write log's
      // waiters are woken and the clients answered once the whole run is published.
      if (!persistence_writes_.empty() && persistence_writes_.front()->is_done()) {
        std::vector<std::pair<runtime::OneShotSender<CommitReply>, Timestamp>> replies;
        bool appended = false;
        // Answers the commits published so far (also when a later result fails the loop).
        auto answer = [&] {
          answer_published(std::move(replies), appended);
          appended = false;
          replies.clear();
        };
        while (!persistence_writes_.empty() && persistence_writes_.front()->is_done()) {
          std::shared_ptr<Slot<PersistenceWrite>> slot = std::move(persistence_writes_.front());
          persistence_writes_.pop_front();
          std::optional<PersistenceWrite> write;
          {
            std::lock_guard lock(slot->mu);
            if (slot->error) {
              errors::Error error = std::move(*slot->error);
              error.context("Write failed. Unsure if transaction committed to disk.");
              answer();
              throw error;
            }
            write.emplace(std::move(*slot->value));
          }
          uint64_t seq = 0;
          if (auto* bump = std::get_if<MaxRepeatableTsBump>(&*write)) {
            seq = bump->seq;
            {
              Span publish_span;
              if (root_span) {
                common::tracing::LocalParentGuard parent(root_span->first);
                publish_span = Span::enter_with_local_parent("publish_max_repeatable_ts");
              }
              appended |= publish_max_repeatable_ts(bump->new_max_repeatable);
            }
            // An idle frequency of 0 would bump in a busy loop; it counts as one second.
            const uint64_t idle = std::max<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    runtime::Duration(*knobs::MAX_REPEATABLE_TIMESTAMP_IDLE_FREQUENCY))
                    .count(),
                1'000'000'000);
            uint32_t draw;
            {
              auto rng = rt.rng();
              draw = rng->next_u32();
            }
            // Uniform over [I, 2I).
            const uint64_t extra =
                static_cast<uint64_t>(static_cast<unsigned __int128>(idle) * draw >> 32);
            next_bump_wait = runtime::Duration(static_cast<int64_t>(idle + extra));
            bump->bump_timer.finish();
          } else {
            CommitWrite& commit = std::get<CommitWrite>(*write);
            seq = commit.seq;
            const Timestamp commit_ts = commit.pending_write.ts;
            {
              Span publish_span = make_committer_span("Committer::publish_commit",
                                                      root_span ? &root_span->first : nullptr,
                                                      commit.parent_trace);
              common::tracing::LocalParentGuard parent(publish_span);
              publish_commit(commit.pending_write, commit.write_size,
                             std::move(commit.index_key_writes));
              appended = true;
            }
            replies.emplace_back(std::move(commit.result), commit_ts);
            if (next_bump_wait) {
              next_bump_wait = runtime::Duration(*knobs::MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY);
            }
            commit.commit_timer.finish();
          }
          close_root_if_opened_by(seq);
        }
        answer();
        break;
      }

      // (c) A finished pre-validation batch.
      auto finished = std::find_if(pre_validations.begin(), pre_validations.end(),
                                   [](const PreValidationBatch& b) { return b.slot->is_done(); });
      if (finished != pre_validations.end()) {
        PreValidationBatch batch = std::move(*finished);
        pre_validations.erase(finished);
        std::vector<PreValidation> results;
        {
          std::lock_guard lock(batch.slot->mu);
          if (batch.slot->error) throw std::move(*batch.slot->error);
          results = std::move(*batch.slot->value);
        }
        pre_validating_commits -= batch.len;
        for (PreValidation& pv : results) {
          CommitRequest& request = pv.request;
          if (auto* error = std::get_if<errors::Error>(&pv.outcome)) {
            qm::StatusTimer commit_timer(*DATABASE_COMMIT_SECONDS);
            log_write_tx(*request.transaction);
            request.result.send(CommitReply(std::move(*error)));
            request.transaction.reset();
            if (request.queue_timer) request.queue_timer->finish();
            continue;
          }
          const Timestamp validated_through = std::get<Timestamp>(pv.outcome);
          open_root("commit");
          std::optional<Span> handle_span;
          handle_span.emplace(make_committer_span("handle_commit_message",
                                                  root_span ? &root_span->first : nullptr,
                                                  request.parent_trace));
          if (request.queue_timer) {
            handle_span->add_property("time_in_queue_ms",
                                      fmt::format("{}", std::chrono::duration<double, std::milli>(
                                                            request.queue_timer->elapsed())
                                                            .count()));
            request.queue_timer->finish();
          }
          const uint64_t seq = next_seq;
          std::optional<std::shared_ptr<Slot<PersistenceWrite>>> item;
          {
            common::tracing::LocalParentGuard parent(*handle_span);
            item = start_commit(std::move(request), seq, root_span ? &root_span->first : nullptr,
                                validated_through);
          }
          if (item) {
            persistence_writes_.push_back(std::move(*item));
            next_seq += 1;
          } else if (root_span && root_span->second == seq) {
            root_span.reset();
          }
        }
        break;
      }

      // (d) A message, while receiving is enabled.
      if (receiving) {
        std::optional<CommitterMessage> message;
        const committer_channel::RecvStatus status = receiver.try_recv(message);
        if (status == committer_channel::RecvStatus::Closed) {
          log::info(kTarget, "All clients have gone away, shutting down committer...");
          co_return;
        }
        if (status == committer_channel::RecvStatus::Message) {
          if (auto* commit = std::get_if<CommitMessage>(&*message)) {
            if (commit->transaction->is_readonly()) {
              const Timestamp begin_ts = commit->transaction->begin_timestamp;
              commit->result.send(CommitReply(begin_ts));
              if (commit->queue_timer) commit->queue_timer->finish();
            } else {
              awaiting_pre_validation.push_back(CommitRequest::from_message(std::move(*commit)));
            }
          } else if (auto* load = std::get_if<LoadIndexesIntoMemoryMessage>(&*message)) {
            // The tasks of commits already started go on while the step runs.
            launches_.start_all(executor_);
            co_await load_indexes_into_memory(std::move(*load));
          } else if (auto* finish = std::get_if<FinishSearchAndVectorBootstrapMessage>(&*message)) {
            launches_.start_all(executor_);
            co_await finish_search_and_vector_bootstrap(std::move(*finish));
          } else {
            launches_.start_all(executor_);
            co_await finish_table_summary_bootstrap(
                std::move(std::get<FinishTableSummaryBootstrapMessage>(*message)));
          }
          break;
        }
      }

      bump_wake.set(bump_deadline);
      launches_.start_all(executor_);
      co_await wake->wait();
    }
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

runtime::Future<void> committer_task(std::shared_ptr<CommitterState> state,
                                     committer_channel::Receiver receiver,
                                     std::shared_ptr<runtime::Notify> wake,
                                     runtime::ShutdownSignal shutdown) {
  std::optional<errors::Error> failure;
  try {
    co_await state->go(std::move(receiver), wake);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    failure.emplace(errors::current_exception_as_error());
  }
  // Dropping the state closes every reply slot still held and aborts the writes in flight.
  state.reset();
  if (failure) {
    shutdown.signal(std::move(*failure));
    log::error(kTarget, "Shutting down committer");
  }
}

}  // namespace

Span make_committer_span(std::string name, const Span* root_span,
                         const std::optional<SpanContext>& parent_trace) {
  if (!parent_trace) {
    if (root_span == nullptr || root_span->is_noop()) return Span();
    common::tracing::LocalParentGuard parent(*root_span);
    return Span::enter_with_local_parent(std::move(name));
  }
  Span span = Span::continue_root(std::move(name), parent_trace->trace_id, parent_trace->span_id,
                                  parent_trace->sampled);
  if (root_span != nullptr && !root_span->is_noop()) {
    if (auto root = root_span->context()) {
      span.add_property("link.trace_id",
                        fmt::format("{:016x}{:016x}", root->trace_id.high, root->trace_id.low));
      span.add_property("link.span_id", fmt::format("{:016x}", root->span_id));
    }
  }
  return span;
}

CommitterClient Committer::start(
    LogWriter log, SnapshotManagerWriter snapshot_manager,
    common::persistence::PersistencePtr persistence, runtime::RuntimePtr runtime,
    common::persistence::RetentionValidatorPtr retention_validator,
    runtime::ShutdownSignal shutdown,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    std::optional<indexing::IndexCacheHandle> index_cache, std::string instance_name) {
  common::persistence::PersistenceReaderPtr reader = persistence->reader();
  const size_t capacity = *knobs::COMMITTER_QUEUE_SIZE;
  QUORVA_CHECK(capacity >= 1, "COMMITTER_QUEUE_SIZE must be at least 1");
  auto wake = std::make_shared<runtime::Notify>();
  auto [sender, receiver] = committer_channel::channel(capacity, wake);

  auto inbound = std::make_shared<InboundWrites>();
  StartedWriteBatcher batcher = spawn_write_batcher(runtime->executor(), runtime, persistence,
                                                    WriteBatcherConfig::from_knobs(), inbound);
  SnapshotManagerReader snapshot_reader = snapshot_manager.reader();
  auto state = std::make_shared<CommitterState>(
      std::move(log), std::move(snapshot_manager), persistence, runtime, retention_validator,
      std::move(virtual_system_mapping), std::move(index_cache), std::move(instance_name),
      std::move(batcher));
  auto handle = std::make_shared<std::pair<std::mutex, std::unique_ptr<runtime::SpawnHandle>>>();
  handle->second = runtime->spawn(
      runtime::task_names::kCommitter,
      committer_task(std::move(state), std::move(receiver), wake, std::move(shutdown)));
  // The search index workers reach the signals through the store (search_flusher_wake.h).
  std::shared_ptr<SearchFlusherWakeSignals> wake_signals = SearchFlusherWakeSignals::make();
  publish_search_flusher_wake_signals(persistence.get(), wake_signals);
  return CommitterClient(std::move(handle), std::move(sender), std::move(reader),
                         std::move(retention_validator), std::move(snapshot_reader),
                         std::move(wake_signals), std::move(runtime), std::move(inbound));
}

}  // namespace quorva::database
