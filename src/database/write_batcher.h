#pragma once
// Persistence write batching. Every commit's rows must be stored before the committer publishes
// it; writing each commit alone would cost one store round trip per commit. The commit task
// (`track_and_write_to_persistence`) turns its commit into rows and sends them through a
// `WriteBatcher` to one task, "committer_write_batcher" (`batch_writer_loop`), which groups the
// rows of commits arriving close together into one `Persistence::write` and runs up to
// `max_concurrent_write_batches` such writes ("committer_write_batch", `write_batch`) at once.
// Each commit gets its own answer: the outcome of the one write that carried its rows.
//
// A batch write retries transient store errors forever. If an attempt timed out after the store
// had in fact committed the rows, the retry fails on the rows it finds already there; the rows
// are then read back, and when they are exactly the batch's rows the write counts as done.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/components/component_path.h"
#include "common/persistence/persistence.h"
#include "common/persistence/rows.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/component_registry.h"
#include "database/inbound_writes.h"
#include "database/usage.h"
#include "database/validated_commit.h"
#include "database/write_log.h"
#include "database/write_source.h"
#include "indexing/index_registry.h"
#include "metrics/registry.h"
#include "metrics/timer.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"

namespace quorva::database {

class CommitChainLink;

namespace metrics {

// Adds n to `database_commit_index_rows`.
void commit_index_rows(uint64_t n);
// One observation each of `database_write_batch_commits`, `_documents` and `_bytes`.
void log_write_batch(uint64_t commits, uint64_t documents, uint64_t bytes);
// A `database_commit_persistence_write_seconds` status timer.
quorva::metrics::StatusTimer commit_persistence_write_timer();

quorva::metrics::Counter& database_commit_index_rows();
quorva::metrics::Histogram& database_write_batch_commits();
quorva::metrics::Histogram& database_write_batch_documents();
quorva::metrics::Histogram& database_write_batch_bytes();
quorva::metrics::HistogramVec& database_commit_persistence_write_seconds();

}  // namespace metrics

// ---------------------------------------------------------------------------------------------
// Rows of a commit.

// The persistence rows of one commit, in write order, with their counted size.
struct CommitRows {
  std::vector<common::persistence::DocumentLogEntry> documents;
  std::vector<common::persistence::PersistenceIndexEntry> indexes;
  // `write_size`: the sum of the rows' sizes below.
  uint64_t bytes = 0;
};

// 41, plus the document's size when there is one, plus 8 with a previous revision timestamp.
uint64_t document_row_write_size(const common::persistence::DocumentLogEntry& row);
// The key's byte length plus 57 for a row that points to a document, plus 24 for a deletion.
uint64_t index_row_write_size(const common::persistence::PersistenceIndexEntry& row);

// Each document write becomes one `DocumentLogEntry` and each index update one
// `PersistenceIndexEntry` at `commit_ts`, in order.
CommitRows commit_rows(Timestamp commit_ts,
                       const std::vector<ValidatedDocumentWrite>& document_writes,
                       const std::vector<common::persistence::DatabaseIndexUpdate>& index_updates);

// ---------------------------------------------------------------------------------------------
// Configuration.

struct WriteBatcherConfig {
  // A batch stops growing once it holds this many document rows.
  size_t max_write_batch_documents = 64;
  // A batch stops growing once its bytes reach this.
  uint64_t max_write_batch_bytes = 65536;
  // Most batch writes running at once (at least 1).
  size_t max_concurrent_write_batches = 16;
  // A request is written at once while (running writes + 1) is below this; within
  // [1, max_concurrent_write_batches].
  size_t batch_write_threshold = 3;
  // Longest wait for more requests once batching has started.
  runtime::Duration max_commit_delay = std::chrono::milliseconds(1);

  // The five COMMITTER_* knobs, clamped as above.
  static WriteBatcherConfig from_knobs();
  // Applies the clamps to explicit values.
  static WriteBatcherConfig make(size_t max_write_batch_documents, uint64_t max_write_batch_bytes,
                                 size_t max_concurrent_write_batches, size_t batch_write_threshold,
                                 runtime::Duration max_commit_delay);
};

// ---------------------------------------------------------------------------------------------
// Requests, batches and the channel between the commit tasks and the batch writer.

// The answer to one write request: none for success.
using WriteOutcome = std::optional<errors::Error>;

struct WriteRequest {
  std::vector<common::persistence::DocumentLogEntry> documents;
  std::vector<common::persistence::PersistenceIndexEntry> indexes;
  uint64_t bytes = 0;
  runtime::OneShotSender<WriteOutcome> result;
};

// The rows of one or more commits written together. Rows of one commit are never split between
// batches and stay contiguous and in arrival order.
struct Batch {
  std::vector<common::persistence::DocumentLogEntry> documents;
  std::vector<common::persistence::PersistenceIndexEntry> indexes;
  // One per commit, in arrival order.
  std::vector<runtime::OneShotSender<WriteOutcome>> results;
  uint64_t bytes = 0;

  // A batch holding exactly `request`.
  explicit Batch(WriteRequest request);
  // Appends the request's rows after those present, adds its bytes and its result slot.
  void push(WriteRequest request);
};

namespace detail {
struct WriteChannelState {
  std::mutex mu;
  std::deque<WriteRequest> queue;
  size_t senders = 0;
  bool receiver_closed = false;
  runtime::Notify notify;
};
// Counts one live sender for as long as it exists.
struct WriteSenderToken {
  explicit WriteSenderToken(std::shared_ptr<WriteChannelState> s);
  ~WriteSenderToken();
  WriteSenderToken(const WriteSenderToken&) = delete;
  WriteSenderToken& operator=(const WriteSenderToken&) = delete;
  std::shared_ptr<WriteChannelState> state;
};
}  // namespace detail

// The sending end of the unbounded request channel. Copies share it; the channel stays open for
// the batch writer until every copy is gone.
class WriteBatcher {
 public:
  // Sends the rows as one request and waits for its answer. Throws the batch's error, or
  // "committer write batcher has shut down" when the batch writer has ended (at once) or ends
  // before answering (as context over "channel closed").
  // `inbound` (the commit's count as on its way) is released once the request is queued.
  runtime::Future<void> write(std::vector<common::persistence::DocumentLogEntry> documents,
                              std::vector<common::persistence::PersistenceIndexEntry> indexes,
                              uint64_t bytes, InboundWrites::Token inbound = {}) const;

 private:
  friend std::pair<WriteBatcher, class WriteRequestReceiver> write_batcher_channel();
  explicit WriteBatcher(std::shared_ptr<detail::WriteSenderToken> token)
      : token_(std::move(token)) {}
  std::shared_ptr<detail::WriteSenderToken> token_;
};

// The receiving end; owned by `batch_writer_loop`. Dropping or closing it drops every queued
// request, so their writers see their slots close.
class WriteRequestReceiver {
 public:
  WriteRequestReceiver(WriteRequestReceiver&&) noexcept = default;
  WriteRequestReceiver& operator=(WriteRequestReceiver&&) noexcept = default;
  WriteRequestReceiver(const WriteRequestReceiver&) = delete;
  WriteRequestReceiver& operator=(const WriteRequestReceiver&) = delete;
  ~WriteRequestReceiver() { close(); }

  struct Empty {};
  struct Closed {};
  using TryRecv = std::variant<WriteRequest, Empty, Closed>;

  // The next request; none once every sender is gone and the queue is empty.
  runtime::Future<std::optional<WriteRequest>> recv();
  // A ready request, `Empty` when none is queued but senders remain, `Closed` when none is
  // queued and every sender is gone.
  TryRecv try_recv();
  // Completes when a request may be ready or the channel may have closed (spurious wake-ups
  // are possible: check with `try_recv`).
  runtime::Future<void> wait_readable();
  // Something that wakes `wait_readable` (a spurious wake-up) and stays valid after the receiver
  // is gone: for events other than requests that its owner waits for as well.
  std::function<void()> waker() const;
  // Refuses new requests and drops the queued ones.
  void close();

 private:
  friend std::pair<WriteBatcher, WriteRequestReceiver> write_batcher_channel();
  explicit WriteRequestReceiver(std::shared_ptr<detail::WriteChannelState> s)
      : state_(std::move(s)) {}
  std::shared_ptr<detail::WriteChannelState> state_;
};

std::pair<WriteBatcher, WriteRequestReceiver> write_batcher_channel();

// ---------------------------------------------------------------------------------------------
// The tasks.

// The body of "committer_write_batcher": forms batches from the requests and writes each in a
// "committer_write_batch" task. While commits counted in `inbound` are on their way, a batch
// waits for them (up to `max_commit_delay`) even when few writes are running. Ends with success once every `WriteBatcher` is gone and the queue
// is drained (no commit is then waiting for an answer), or, as soon as it is seen, with the
// failure of a batch write task (an internal fault or a cancellation) as an error. On ending,
// running writes are aborted and queued requests dropped, so their writers fail with "committer
// write batcher has shut down".
runtime::Future<void> batch_writer_loop(runtime::RuntimePtr runtime,
                                        common::persistence::PersistencePtr persistence,
                                        WriteBatcherConfig config, WriteRequestReceiver receiver,
                                        std::shared_ptr<const InboundWrites> inbound = nullptr);

// The body of one "committer_write_batch": writes the batch (refusing to overwrite rows),
// retrying transient errors forever with backoff (INITIAL/MAX_PERSISTENCE_WRITES_BACKOFF_MS), and
// answers every result slot: success, or its own copy of a non-transient error.
runtime::Future<void> write_batch(runtime::RuntimePtr runtime,
                                  common::persistence::PersistencePtr persistence, Batch batch);

// The batch writer started as the task "committer_write_batcher" on `executor`, with the sending
// end for commits. Abort the handle to stop it (the committer does when it is dropped).
struct StartedWriteBatcher {
  WriteBatcher batcher;
  runtime::JoinHandle<void> handle;
};
StartedWriteBatcher spawn_write_batcher(const runtime::asio::any_io_executor& executor,
                                        runtime::RuntimePtr runtime,
                                        common::persistence::PersistencePtr persistence,
                                        WriteBatcherConfig config,
                                        std::shared_ptr<const InboundWrites> inbound = nullptr);

// ---------------------------------------------------------------------------------------------
// The commit side.

// Adds a commit's ingress to the usage tracker (null: nothing is tracked): per index row that
// points to a document, its key size; per document write, one row, its index rows and, for a new
// document, its size (and its vector and text ingress). Tables whose namespace, component path or
// name cannot be found are skipped. Runs in the span
// "database::committer::Committer::track_commit".
void track_commit(FunctionUsageTracker* usage_tracker,
                  const std::vector<common::persistence::DatabaseIndexUpdate>& index_updates,
                  const std::vector<ValidatedDocumentWrite>& document_writes,
                  const value::TableMapping& table_mapping,
                  const ComponentRegistry& component_registry,
                  const common::virtual_system_mapping::VirtualSystemMapping&
                      virtual_system_mapping);

// What a written commit gives back to the committer.
struct PersistedCommit {
  // `write_size` of the commit's rows (for `publish_commit`).
  uint64_t write_size = 0;
  // The commit's write-log entry.
  IndexKeyWrites index_key_writes;
};

// `Committer::track_and_write_to_persistence`: records the commit's usage, builds its write-log
// entry, turns its writes into rows, counts its index rows in `database_commit_index_rows`, and
// writes them through `write_batcher`. A failed write is thrown with the context
// "Commit ({write source debug form}) failed to write to persistence". A commit chained after
// another (`write_after`, see commit_chain.h) sends its rows only once the earlier rows are stored,
// and fails when they will not be; while it waits it no longer counts as on its way.
runtime::Future<PersistedCommit> track_and_write_to_persistence(
    Timestamp commit_ts, std::vector<ValidatedDocumentWrite> document_writes,
    std::vector<common::persistence::DatabaseIndexUpdate> index_updates, PackedUpdates updates,
    WriteSource write_source, indexing::IndexRegistry index_registry,
    value::TableMapping table_mapping, ComponentRegistry component_registry,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    WriteBatcher write_batcher, InboundWrites::Token inbound = {},
    std::shared_ptr<CommitChainLink> write_after = nullptr);

// The same over any source of a document's index keys (the index registry's, or a test's).
runtime::Future<PersistedCommit> track_and_write_to_persistence(
    Timestamp commit_ts, std::vector<ValidatedDocumentWrite> document_writes,
    std::vector<common::persistence::DatabaseIndexUpdate> index_updates, PackedUpdates updates,
    WriteSource write_source, std::shared_ptr<const DocumentIndexKeysSource> index_keys,
    value::TableMapping table_mapping, ComponentRegistry component_registry,
    std::shared_ptr<FunctionUsageTracker> usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    WriteBatcher write_batcher, InboundWrites::Token inbound = {},
    std::shared_ptr<CommitChainLink> write_after = nullptr);

// The index registry as a source of a document's index keys for the write log.
class IndexRegistryKeys final : public DocumentIndexKeysSource {
 public:
  explicit IndexRegistryKeys(indexing::IndexRegistry registry) : registry_(std::move(registry)) {}
  std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId& id,
      const std::optional<common::document::PackedDocument>& old_document,
      const std::optional<common::document::PackedDocument>& new_document) const override;

 private:
  indexing::IndexRegistry registry_;
};

}  // namespace quorva::database
