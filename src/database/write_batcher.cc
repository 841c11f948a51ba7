#include "database/write_batcher.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <string>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "common/errors/report.h"
#include "common/interval/interval.h"
#include "common/knobs/knobs.h"
#include "common/persistence/retention_validator.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "database/commit_chain.h"
#include "database/reads.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "sync_types/backoff.h"

namespace quorva::database {

namespace asio = boost::asio;
namespace cp = common::persistence;
using common::components::ComponentId;
using common::components::ComponentPath;

namespace {

constexpr std::string_view kTarget = "database::write_batcher";
constexpr const char* kShutDown = "committer write batcher has shut down";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Metrics.

namespace metrics {
namespace {

inline constinit quorva::metrics::Lazy<quorva::metrics::Counter> DATABASE_COMMIT_INDEX_ROWS{[] {
  return quorva::metrics::register_counter("database_commit_index_rows",
                                           "Number of index rows written to persistence");
}};
inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram> DATABASE_WRITE_BATCH_COMMITS{[] {
  return quorva::metrics::register_histogram(
      "database_write_batch_commits",
      "Number of commits combined into one batched persistence write");
}};
inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram> DATABASE_WRITE_BATCH_DOCUMENTS{
    [] {
      return quorva::metrics::register_histogram(
          "database_write_batch_documents",
          "Number of document rows in one batched persistence write");
    }};
inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram> DATABASE_WRITE_BATCH_BYTES{[] {
  return quorva::metrics::register_histogram("database_write_batch_bytes",
                                             "Serialized size of one batched persistence write");
}};
inline constinit quorva::metrics::Lazy<quorva::metrics::HistogramVec>
    DATABASE_COMMIT_PERSISTENCE_WRITE_SECONDS{[] {
      return quorva::metrics::register_histogram_vec(
          "database_commit_persistence_write_seconds",
          "Time to write one batch of commits to persistence. Sampled once per batch, so a batch "
          "carrying several commits contributes a single observation",
          {std::string(quorva::metrics::kStatusLabel)});
    }};

}  // namespace

quorva::metrics::Counter& database_commit_index_rows() { return *DATABASE_COMMIT_INDEX_ROWS; }
quorva::metrics::Histogram& database_write_batch_commits() { return *DATABASE_WRITE_BATCH_COMMITS; }
quorva::metrics::Histogram& database_write_batch_documents() {
  return *DATABASE_WRITE_BATCH_DOCUMENTS;
}
quorva::metrics::Histogram& database_write_batch_bytes() { return *DATABASE_WRITE_BATCH_BYTES; }
quorva::metrics::HistogramVec& database_commit_persistence_write_seconds() {
  return *DATABASE_COMMIT_PERSISTENCE_WRITE_SECONDS;
}

void commit_index_rows(uint64_t n) {
  quorva::metrics::log_counter(*DATABASE_COMMIT_INDEX_ROWS, n);
}

void log_write_batch(uint64_t commits, uint64_t documents, uint64_t bytes) {
  quorva::metrics::log_distribution(*DATABASE_WRITE_BATCH_COMMITS, static_cast<double>(commits));
  quorva::metrics::log_distribution(*DATABASE_WRITE_BATCH_DOCUMENTS,
                                    static_cast<double>(documents));
  quorva::metrics::log_distribution(*DATABASE_WRITE_BATCH_BYTES, static_cast<double>(bytes));
}

quorva::metrics::StatusTimer commit_persistence_write_timer() {
  return quorva::metrics::StatusTimer(*DATABASE_COMMIT_PERSISTENCE_WRITE_SECONDS);
}

}  // namespace metrics

// ---------------------------------------------------------------------------------------------
// Rows.

uint64_t document_row_write_size(const cp::DocumentLogEntry& row) {
  uint64_t size = 41;
  if (row.value) size += row.value->size();
  if (row.prev_ts) size += 8;
  return size;
}

uint64_t index_row_write_size(const cp::PersistenceIndexEntry& row) {
  return row.key.len() + (row.value ? 57 : 24);
}

CommitRows commit_rows(Timestamp commit_ts,
                       const std::vector<ValidatedDocumentWrite>& document_writes,
                       const std::vector<cp::DatabaseIndexUpdate>& index_updates) {
  CommitRows rows;
  rows.documents.reserve(document_writes.size());
  for (const ValidatedDocumentWrite& write : document_writes) {
    cp::DocumentLogEntry entry{commit_ts, write.id.internal_document_id(), write.new_document,
                               write.prev_ts};
    rows.bytes += document_row_write_size(entry);
    rows.documents.push_back(std::move(entry));
  }
  rows.indexes.reserve(index_updates.size());
  for (const cp::DatabaseIndexUpdate& update : index_updates) {
    cp::PersistenceIndexEntry entry = cp::PersistenceIndexEntry::from_index_update(commit_ts, update);
    rows.bytes += index_row_write_size(entry);
    rows.indexes.push_back(std::move(entry));
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Configuration.

WriteBatcherConfig WriteBatcherConfig::make(size_t max_write_batch_documents,
                                            uint64_t max_write_batch_bytes,
                                            size_t max_concurrent_write_batches,
                                            size_t batch_write_threshold,
                                            runtime::Duration max_commit_delay) {
  WriteBatcherConfig config;
  config.max_write_batch_documents = max_write_batch_documents;
  config.max_write_batch_bytes = max_write_batch_bytes;
  config.max_concurrent_write_batches = std::max<size_t>(max_concurrent_write_batches, 1);
  config.batch_write_threshold =
      std::clamp<size_t>(batch_write_threshold, 1, config.max_concurrent_write_batches);
  config.max_commit_delay = max_commit_delay;
  return config;
}

WriteBatcherConfig WriteBatcherConfig::from_knobs() {
  namespace knobs = common::knobs;
  return make(knobs::COMMITTER_MAX_WRITE_BATCH_DOCUMENTS.get(),
              knobs::COMMITTER_MAX_WRITE_BATCH_BYTES.get(),
              knobs::COMMITTER_MAX_CONCURRENT_WRITE_BATCHES.get(),
              knobs::COMMITTER_BATCH_WRITE_THRESHOLD.get(),
              std::chrono::duration_cast<runtime::Duration>(
                  knobs::COMMITTER_MAX_COMMIT_DELAY.get()));
}

// ---------------------------------------------------------------------------------------------
// Batches.

Batch::Batch(WriteRequest request)
    : documents(std::move(request.documents)),
      indexes(std::move(request.indexes)),
      bytes(request.bytes) {
  results.push_back(std::move(request.result));
}

void Batch::push(WriteRequest request) {
  documents.insert(documents.end(), std::make_move_iterator(request.documents.begin()),
                   std::make_move_iterator(request.documents.end()));
  indexes.insert(indexes.end(), std::make_move_iterator(request.indexes.begin()),
                 std::make_move_iterator(request.indexes.end()));
  bytes += request.bytes;
  results.push_back(std::move(request.result));
}

// ---------------------------------------------------------------------------------------------
// The channel.

namespace detail {

WriteSenderToken::WriteSenderToken(std::shared_ptr<WriteChannelState> s) : state(std::move(s)) {
  std::lock_guard lock(state->mu);
  ++state->senders;
}

WriteSenderToken::~WriteSenderToken() {
  bool last = false;
  {
    std::lock_guard lock(state->mu);
    last = --state->senders == 0;
  }
  if (last) state->notify.notify();
}

}  // namespace detail

std::pair<WriteBatcher, WriteRequestReceiver> write_batcher_channel() {
  auto state = std::make_shared<detail::WriteChannelState>();
  auto token = std::make_shared<detail::WriteSenderToken>(state);
  return {WriteBatcher(std::move(token)), WriteRequestReceiver(std::move(state))};
}

runtime::Future<void> WriteBatcher::write(std::vector<cp::DocumentLogEntry> documents,
                                          std::vector<cp::PersistenceIndexEntry> indexes,
                                          uint64_t bytes, InboundWrites::Token inbound) const {
  // Keeps the channel open for this sender while the answer is awaited, whatever happens to the
  // object this was called on.
  std::shared_ptr<detail::WriteSenderToken> token = token_;
  auto [sender, receiver] = runtime::oneshot<WriteOutcome>();
  {
    const auto& state = token->state;
    std::lock_guard lock(state->mu);
    if (state->receiver_closed) throw errors::Error(kShutDown);
    state->queue.push_back(
        WriteRequest{std::move(documents), std::move(indexes), bytes, std::move(sender)});
  }
  inbound.release();
  token->state->notify.notify();
  std::optional<WriteOutcome> answer = co_await receiver.recv();
  if (!answer) throw errors::Error("channel closed").context(kShutDown);
  if (*answer) throw std::move(**answer);
}

runtime::Future<std::optional<WriteRequest>> WriteRequestReceiver::recv() {
  for (;;) {
    TryRecv next = try_recv();
    if (auto* request = std::get_if<WriteRequest>(&next)) {
      co_return std::optional<WriteRequest>(std::move(*request));
    }
    if (std::holds_alternative<Closed>(next)) co_return std::nullopt;
    co_await state_->notify.wait();
  }
}

WriteRequestReceiver::TryRecv WriteRequestReceiver::try_recv() {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty()) {
    WriteRequest request = std::move(state_->queue.front());
    state_->queue.pop_front();
    return request;
  }
  if (state_->senders == 0 || state_->receiver_closed) return Closed{};
  return Empty{};
}

runtime::Future<void> WriteRequestReceiver::wait_readable() { co_await state_->notify.wait(); }

std::function<void()> WriteRequestReceiver::waker() const {
  return [state = state_] { state->notify.notify(); };
}

void WriteRequestReceiver::close() {
  if (!state_) return;
  std::deque<WriteRequest> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
    dropped.swap(state_->queue);
  }
  // Their result slots close here, outside the lock: each writer sees "shut down".
  dropped.clear();
}

// ---------------------------------------------------------------------------------------------
// Writing one batch.

namespace {

// Whether every row of the batch is stored exactly as the batch has it. Asked only after a
// failed attempt that followed a transient failure: the earlier attempt may have committed in
// the store even though it reported a time-out, and then the retry trips over its own rows.
runtime::Future<bool> rows_already_written(cp::PersistencePtr persistence, const Batch& batch) {
  cp::PersistenceReaderPtr reader = persistence->reader();
  auto validator = std::make_shared<cp::NoopRetentionValidator>();
  if (!batch.documents.empty()) {
    std::set<cp::DocumentPrevTsQuery> queries;
    for (const cp::DocumentLogEntry& row : batch.documents) {
      queries.insert(cp::DocumentPrevTsQuery{row.id, row.ts, row.ts});
    }
    cp::PrevTsRevisionMap stored =
        co_await reader->previous_revisions_of_documents(std::move(queries), validator);
    for (const cp::DocumentLogEntry& row : batch.documents) {
      auto it = stored.find(cp::DocumentPrevTsQuery{row.id, row.ts, row.ts});
      if (it == stored.end()) co_return false;
      const cp::DocumentLogEntry& found = it->second;
      if (found.ts != row.ts || found.id != row.id || found.value != row.value ||
          found.prev_ts != row.prev_ts) {
        co_return false;
      }
    }
  }
  for (const cp::PersistenceIndexEntry& row : batch.indexes) {
    // The newest row of the key at the row's timestamp: for a stored row pointing to a
    // document it is that row itself; a stored deletion row leaves the key out.
    value::TabletId tablet = row.value ? row.value->table() : value::TabletId{};
    cp::BoxStream<cp::IndexScanItem> scan = reader->index_scan(
        row.index_id, tablet, row.ts, common::interval::Interval::singleton(common::interval::BinaryKey(row.key.bytes())),
        common::interval::Order::Asc, 2, validator);
    std::vector<cp::IndexScanItem> items = co_await cp::collect(*scan);
    if (!row.value) {
      if (!items.empty()) co_return false;
      continue;
    }
    if (items.size() != 1) co_return false;
    const cp::LatestDocument& latest = items.front().second;
    if (latest.ts != row.ts || latest.value.id().internal_document_id() != *row.value) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

runtime::Future<void> write_batch(runtime::RuntimePtr runtime, cp::PersistencePtr persistence,
                                  Batch batch) {
  metrics::log_write_batch(batch.results.size(), batch.documents.size(), batch.bytes);
  sync_types::Backoff backoff(
      sync_types::Duration::from_chrono(common::knobs::INITIAL_PERSISTENCE_WRITES_BACKOFF.get()),
      sync_types::Duration::from_chrono(common::knobs::MAX_PERSISTENCE_WRITES_BACKOFF.get()));
  bool failed_transiently = false;
  for (;;) {
    quorva::metrics::StatusTimer timer = metrics::commit_persistence_write_timer();
    std::optional<errors::Error> error;
    try {
      co_await persistence->write(batch.documents, batch.indexes, cp::ConflictStrategy::Error);
    } catch (const errors::Error& e) {
      error = e;
    }
    if (!error) {
      timer.finish();
      for (auto& slot : batch.results) slot.send(WriteOutcome{});
      co_return;
    }
    if (errors::is_transient_db_error(*error)) {
      failed_transiently = true;
      auto rng = runtime->rng();
      const runtime::Duration delay = backoff.fail(*rng).to_chrono();
      rng.reset();
      log::error(kTarget, "Failed to write to persistence because database timed out");
      co_await errors::report_error(*error);
      co_await runtime->wait(delay);
      // The timer ends here with status error; its observation includes the wait.
      continue;
    }
    if (failed_transiently) {
      bool written = false;
      try {
        written = co_await rows_already_written(persistence, batch);
      } catch (const errors::Error& e) {
        log::warn(kTarget, "Could not read back the rows of a failed batch write: {}", e.chain());
      }
      if (written) {
        log::warn(kTarget,
                  "A batch write that timed out had been stored; its retry failed on its own "
                  "rows: {}",
                  error->chain());
        timer.finish();
        for (auto& slot : batch.results) slot.send(WriteOutcome{});
        co_return;
      }
    }
    for (auto& slot : batch.results) {
      slot.send(WriteOutcome(errors::recapture_stacktrace_noreport(*error)));
    }
    co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// The batch writer.

namespace {

// Counts the batch writes that have ended (however they ended), so that the loop can collect
// finished writes without waiting for a running one. Each end also wakes the loop's wait for
// requests, so that one wait covers both.
struct FinishedCount {
  explicit FinishedCount(std::function<void()> wake) : wake(std::move(wake)) {}
  std::atomic<size_t> count{0};
  std::function<void()> wake;
};

runtime::Future<void> run_write_batch(std::shared_ptr<FinishedCount> finished,
                                      runtime::RuntimePtr runtime, cp::PersistencePtr persistence,
                                      Batch batch) {
  struct CountOnExit {
    std::shared_ptr<FinishedCount> finished;
    ~CountOnExit() {
      finished->count.fetch_add(1);
      finished->wake();
    }
  } on_exit{std::move(finished)};
  co_await write_batch(std::move(runtime), std::move(persistence), std::move(batch));
}

// Rethrows the failure of a joined batch write as the loop's error.
void check_outcome(runtime::TaskOutcome<void>& outcome) {
  if (outcome.ok()) return;
  try {
    std::move(outcome).get();
  } catch (...) {
    throw errors::current_exception_as_error();
  }
}

// Sleeps until the channel may have a request or `delay` has passed.
runtime::Future<void> wait_readable_or(runtime::Runtime& rt, WriteRequestReceiver& receiver,
                                       runtime::Duration delay) {
  co_await runtime::first_of(receiver.wait_readable(), rt.wait(delay));
}

// Joins every batch write that has ended (each is in the set, or about to be); a write that
// failed as a task ends the loop with its failure.
runtime::Future<void> collect_finished(runtime::JoinSet<void>& running,
                                       const FinishedCount& finished, size_t& collected) {
  while (finished.count.load() > collected) {
    std::optional<runtime::TaskOutcome<void>> outcome = co_await running.join_next();
    if (!outcome) break;
    ++collected;
    check_outcome(*outcome);
  }
}

runtime::Future<void> run_batch_writer_loop(runtime::RuntimePtr runtime,
                                            cp::PersistencePtr persistence,
                                            const WriteBatcherConfig& config,
                                            WriteRequestReceiver& receiver,
                                            const InboundWrites* inbound) {
  auto on_their_way = [inbound] { return inbound != nullptr && inbound->count() > 0; };
  runtime::JoinSet<void> running;
  auto finished = std::make_shared<FinishedCount>(receiver.waker());
  size_t collected = 0;
  for (;;) {
    co_await collect_finished(running, *finished, collected);
    if (running.size() >= config.max_concurrent_write_batches) {
      std::optional<runtime::TaskOutcome<void>> outcome = co_await running.join_next();
      if (outcome) {
        ++collected;
        check_outcome(*outcome);
      }
    }

    // The next request. A batch write failing as a task meanwhile ends the loop at once rather
    // than with the next request: nothing more is written after an internal fault.
    std::optional<WriteRequest> first;
    for (;;) {
      WriteRequestReceiver::TryRecv next = receiver.try_recv();
      if (auto* request = std::get_if<WriteRequest>(&next)) {
        first.emplace(std::move(*request));
        break;
      }
      if (std::holds_alternative<WriteRequestReceiver::Closed>(next)) co_return;
      co_await collect_finished(running, *finished, collected);
      // Woken by a request, the channel's end, or a batch write's end.
      co_await receiver.wait_readable();
    }
    Batch batch(std::move(*first));

    // Batching: with enough writes running, or with other commits on their way (a request
    // written at once would leave them a transaction behind).
    const bool busy = running.size() + 1 >= config.batch_write_threshold;
    if (busy || on_their_way()) {
      const runtime::Instant deadline = runtime->monotonic_now() + config.max_commit_delay;
      while (batch.documents.size() < config.max_write_batch_documents &&
             batch.bytes < config.max_write_batch_bytes) {
        WriteRequestReceiver::TryRecv next = receiver.try_recv();
        if (auto* request = std::get_if<WriteRequest>(&next)) {
          batch.push(std::move(*request));
          continue;
        }
        if (!busy && !on_their_way()) break;
        const runtime::Instant now = runtime->monotonic_now();
        if (now >= deadline) break;
        if (std::holds_alternative<WriteRequestReceiver::Closed>(next)) break;
        co_await wait_readable_or(*runtime, receiver, deadline - now);
      }
    }

    running.spawn(runtime::task_names::kCommitterWriteBatch,
                  run_write_batch(finished, runtime, persistence, std::move(batch)));
  }
}

}  // namespace

runtime::Future<void> batch_writer_loop(runtime::RuntimePtr runtime,
                                        cp::PersistencePtr persistence, WriteBatcherConfig config,
                                        WriteRequestReceiver receiver,
                                        std::shared_ptr<const InboundWrites> inbound) {
  // Whichever way the loop ends, its join set (and with it every running write) goes first, then
  // the receiver closes and drops what is still queued.
  try {
    co_await run_batch_writer_loop(std::move(runtime), std::move(persistence), config, receiver,
                                   inbound.get());
  } catch (...) {
    receiver.close();
    throw;
  }
  receiver.close();
}

StartedWriteBatcher spawn_write_batcher(const runtime::asio::any_io_executor& executor,
                                        runtime::RuntimePtr runtime,
                                        cp::PersistencePtr persistence,
                                        WriteBatcherConfig config,
                                        std::shared_ptr<const InboundWrites> inbound) {
  auto [batcher, receiver] = write_batcher_channel();
  runtime::JoinHandle<void> handle = runtime::executor_spawn<void>(
      executor, runtime::task_names::kCommitterWriteBatcher,
      batch_writer_loop(std::move(runtime), std::move(persistence), config, std::move(receiver),
                        std::move(inbound)));
  return StartedWriteBatcher{std::move(batcher), std::move(handle)};
}

// ---------------------------------------------------------------------------------------------
// The commit side.

namespace {

struct TableOfTablet {
  ComponentPath component_path;
  value::TableName name;
};

// The component path and name of a tablet; none when the mapping or the registry lacks either.
std::optional<TableOfTablet> table_of_tablet(const value::TabletId& tablet,
                                             const value::TableMapping& table_mapping,
                                             const ComponentRegistry& component_registry,
                                             TransactionReadSet& scratch_reads) {
  if (!table_mapping.id_exists(tablet)) return std::nullopt;
  const value::TabletMetadata& metadata = table_mapping.get_table_metadata(tablet);
  const ComponentId component = metadata.table_namespace.component_id().value_or(ComponentId::root());
  std::optional<ComponentPath> path = component_registry.get_component_path(component, scratch_reads);
  if (!path) return std::nullopt;
  return TableOfTablet{std::move(*path), metadata.name};
}

}  // namespace

void track_commit(FunctionUsageTracker* usage_tracker,
                  const std::vector<cp::DatabaseIndexUpdate>& index_updates,
                  const std::vector<ValidatedDocumentWrite>& document_writes,
                  const value::TableMapping& table_mapping,
                  const ComponentRegistry& component_registry,
                  const common::virtual_system_mapping::VirtualSystemMapping&
                      virtual_system_mapping) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("database::committer::Committer::track_commit");
  common::tracing::LocalParentGuard in_span(span);
  if (usage_tracker == nullptr) return;
  // Component paths are looked up for accounting only: the reads they record go nowhere.
  TransactionReadSet scratch_reads;
  for (const cp::DatabaseIndexUpdate& update : index_updates) {
    const auto& document_id = update.value.document_id();
    if (!document_id) continue;
    std::optional<TableOfTablet> table =
        table_of_tablet(document_id->tablet_id, table_mapping, component_registry, scratch_reads);
    if (!table) continue;
    const uint64_t size = update.key.size();
    const bool system = table->name.is_system() || update.is_system_index;
    usage_tracker->track_database_ingress(table->component_path, table->name, size, system);
    usage_tracker->track_database_ingress_v2(table->component_path, table->name, size, system);
    if (const value::TableName* virtual_table =
            virtual_system_mapping.associated_virtual_table_name(table->name)) {
      usage_tracker->track_virtual_table_ingress(table->component_path, *virtual_table, size);
    }
  }
  for (const ValidatedDocumentWrite& write : document_writes) {
    std::optional<TableOfTablet> table =
        table_of_tablet(write.id.tablet_id, table_mapping, component_registry, scratch_reads);
    if (!table) continue;
    const bool system = table->name.is_system();
    usage_tracker->track_database_ingress_rows(table->component_path, table->name, 1, system);
    usage_tracker->track_database_ingress_index_rows(write.num_index_rows, system);
    if (!write.new_document) continue;
    const uint64_t size = write.new_document->size();
    usage_tracker->track_database_ingress(table->component_path, table->name, size, system);
    usage_tracker->track_database_ingress_v2(table->component_path, table->name, size, system);
    if (const value::TableName* virtual_table =
            virtual_system_mapping.associated_virtual_table_name(table->name)) {
      usage_tracker->track_virtual_table_ingress(table->component_path, *virtual_table, size);
    }
    if (write.vector_ingress != 0) {
      usage_tracker->track_vector_ingress(table->component_path, table->name, size,
                                          write.vector_ingress, system);
    }
    if (write.text_ingress != 0) {
      usage_tracker->track_text_ingress(table->component_path, table->name, write.text_ingress,
                                        system);
    }
  }
}

std::map<TabletIndexName, common::document_index_keys::IndexUpdate>
IndexRegistryKeys::document_index_keys(
    const value::ResolvedDocumentId& id,
    const std::optional<common::document::PackedDocument>& old_document,
    const std::optional<common::document::PackedDocument>& new_document) const {
  return registry_.document_index_keys(id, old_document ? &*old_document : nullptr,
                                       new_document ? &*new_document : nullptr);
}

runtime::Future<PersistedCommit> track_and_write_to_persistence(
    Timestamp commit_ts, std::vector<ValidatedDocumentWrite> document_writes,
    std::vector<cp::DatabaseIndexUpdate> index_updates, PackedUpdates updates,
    WriteSource write_source, std::shared_ptr<const DocumentIndexKeysSource> index_keys,
    value::TableMapping table_mapping, ComponentRegistry component_registry,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    WriteBatcher write_batcher, InboundWrites::Token inbound,
    std::shared_ptr<CommitChainLink> write_after) {
  track_commit(usage_tracker.get(), index_updates, document_writes, table_mapping,
               component_registry, virtual_system_mapping);
  static const std::vector<PackedDocumentUpdate> kNoUpdates;
  IndexKeyWrites index_key_writes = index_keys_from_full_documents(
      commit_ts, updates ? *updates : kNoUpdates, write_source, *index_keys);
  CommitRows rows = commit_rows(commit_ts, document_writes, index_updates);
  metrics::commit_index_rows(rows.indexes.size());
  const uint64_t write_size = rows.bytes;
  std::optional<errors::Error> failure;
  try {
    if (write_after && !write_after->is_finished()) {
      // The batcher would hold the earlier rows back for this commit.
      inbound.release();
    }
    if (write_after && !co_await write_after->wait_stored()) {
      throw errors::Error("An earlier commit of its chain was not stored");
    }
    co_await write_batcher.write(std::move(rows.documents), std::move(rows.indexes), write_size,
                                 std::move(inbound));
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure) {
    throw std::move(*failure).context(
        fmt::format("Commit ({}) failed to write to persistence", write_source.debug_string()));
  }
  co_return PersistedCommit{write_size, std::move(index_key_writes)};
}

runtime::Future<PersistedCommit> track_and_write_to_persistence(
    Timestamp commit_ts, std::vector<ValidatedDocumentWrite> document_writes,
    std::vector<cp::DatabaseIndexUpdate> index_updates, PackedUpdates updates,
    WriteSource write_source, indexing::IndexRegistry index_registry,
    value::TableMapping table_mapping, ComponentRegistry component_registry,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    WriteBatcher write_batcher, InboundWrites::Token inbound,
    std::shared_ptr<CommitChainLink> write_after) {
  auto keys = std::make_shared<const IndexRegistryKeys>(std::move(index_registry));
  co_return co_await track_and_write_to_persistence(
      commit_ts, std::move(document_writes), std::move(index_updates), std::move(updates),
      std::move(write_source), std::move(keys), std::move(table_mapping),
      std::move(component_registry), std::move(usage_tracker), std::move(virtual_system_mapping),
      std::move(write_batcher), std::move(inbound), std::move(write_after));
}

}  // namespace quorva::database
