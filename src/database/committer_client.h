#pragma once
// The handle through which the rest of the database hands finished transactions to the committer
// task (committer.h) and learns their commit timestamps, and the messages of the committer's one
// bounded channel.
//
// `_commit` does on the caller's own task everything that needs only the transaction and a read
// of persistence (persistence index ids for new database indexes, the id-reuse check, `finalize`,
// the in-memory index size check), then queues the commit with a bounded wait and waits for the
// committer's answer. It never retries: retrying a failed mutation is the caller's business.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/tracing/span.h"
#include "database/inbound_writes.h"
#include "database/search_index_managers.h"
#include "database/snapshot.h"
#include "database/write_source.h"
#include "errors/error_metadata.h"
#include "metrics/timer.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::database {

struct FinalTransaction;
class Transaction;

using sync_types::Timestamp;

// What the committer answers through a reply slot: the value, or the error that failed the request.
template <typename T>
using CommitterReply = std::variant<T, errors::Error>;
using CommitReply = CommitterReply<Timestamp>;
using UnitReply = CommitterReply<std::monostate>;

// `Commit`: one transaction to commit. Answered with its commit timestamp (its begin timestamp
// when it has no writes) or the error that failed it.
struct CommitMessage {
  std::unique_ptr<FinalTransaction> transaction;
  WriteSource write_source;
  // The caller's trace context when one was active.
  std::optional<common::tracing::SpanContext> parent_trace;
  // database_commit_queue_seconds, started when the client queued the message.
  std::optional<quorva::metrics::Timer> queue_timer;
  runtime::OneShotSender<CommitReply> result;
  // Counts the commit as on its way to the write batcher.
  InboundWrites::Token inbound;

  CommitMessage(std::unique_ptr<FinalTransaction> transaction, WriteSource write_source,
                std::optional<common::tracing::SpanContext> parent_trace,
                std::optional<quorva::metrics::Timer> queue_timer,
                runtime::OneShotSender<CommitReply> result);
  CommitMessage(CommitMessage&&) noexcept;
  CommitMessage& operator=(CommitMessage&&) = delete;
  ~CommitMessage();
};

// `LoadIndexesIntoMemory`: hold the enabled indexes of these tables in memory.
struct LoadIndexesIntoMemoryMessage {
  std::set<value::TableName> tables;
  runtime::OneShotSender<UnitReply> result;
};

// `FinishSearchAndVectorBootstrap`: install the bootstrapped text and vector index state, built at
// `bootstrap_ts`, caught up to the latest timestamp.
struct FinishSearchAndVectorBootstrapMessage {
  TextIndexManager text_index_manager;
  VectorIndexManager vector_index_manager;
  // The tablets that carry text or vector indexes.
  std::set<value::TabletId> tables_with_indexes;
  Timestamp bootstrap_ts;
  runtime::OneShotSender<UnitReply> result;
};

// `FinishTableSummaryBootstrap`: install table summaries computed (outside the committer) at
// `summaries.ts`; the committer brings them to its latest timestamp first.
struct FinishTableSummaryBootstrapMessage {
  table_summary::TableSummarySnapshot summaries;
  runtime::OneShotSender<UnitReply> result;
};

using CommitterMessage =
    std::variant<CommitMessage, LoadIndexesIntoMemoryMessage, FinishSearchAndVectorBootstrapMessage,
                 FinishTableSummaryBootstrapMessage>;

// The committer's bounded, many-sender channel. The committer owns the receiving end; every
// client copy holds a sending end. When every sender is gone the receiver sees the end; when the
// receiver is gone every send fails as closed.
namespace committer_channel {

struct State {
  explicit State(size_t capacity, std::shared_ptr<runtime::Notify> receiver_wake)
      : capacity(capacity), receiver_wake(std::move(receiver_wake)) {}
  std::mutex mu;
  size_t capacity;
  std::deque<CommitterMessage> items;
  size_t senders = 0;
  bool receiver_gone = false;
  // Woken on every message and when the last sender leaves.
  std::shared_ptr<runtime::Notify> receiver_wake;
  // Woken when a place frees up or the receiver leaves.
  runtime::Notify room;
};

enum class SendStatus { Sent, Full, Closed };

class Sender {
 public:
  explicit Sender(std::shared_ptr<State> state);
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Places the message if there is room now. On `Full` or `Closed` the message stays with the
  // caller.
  SendStatus try_send(CommitterMessage& message);
  // Places the message, waiting up to `timeout` for room; the message is never delivered when
  // the wait runs out first.
  runtime::Future<SendStatus> send_timeout(runtime::Runtime& rt, runtime::Duration timeout,
                                           CommitterMessage& message);
  bool is_closed() const;

 private:
  void release();
  std::shared_ptr<State> state_;
};

enum class RecvStatus { Message, Empty, Closed };

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  // Closes the channel: messages still queued are dropped (their reply slots close unanswered).
  ~Receiver();

  // `Message` with `out` set, `Empty` when none is queued, `Closed` when none is queued and every
  // sender is gone.
  RecvStatus try_recv(std::optional<CommitterMessage>& out);

 private:
  std::shared_ptr<State> state_;
};

std::pair<Sender, Receiver> channel(size_t capacity,
                                    std::shared_ptr<runtime::Notify> receiver_wake);

}  // namespace committer_channel

// `Overloaded` / "CommitterFullError"; adds one to database_committer_full_total.
errors::ErrorMetadata committer_full_error();

// The id-reuse reads of concurrent commits, run as few persistence reads: while one read is in
// flight, the probes of the commits arriving meanwhile wait and then go together in the next
// one, run by the first of them. (On a store with one connection, each read waits for the writes
// ahead of it; one read per commit would queue behind them one by one.) Each caller gets exactly
// the revisions of its own probes. When a shared read fails, each caller's probes are read again
// alone, so that one commit's failure (a begin timestamp out of retention) is never another's.
class SharedPreviousRevisionReads {
 public:
  SharedPreviousRevisionReads(common::persistence::PersistenceReaderPtr reader,
                              common::persistence::RetentionValidatorPtr retention_validator);
  ~SharedPreviousRevisionReads();

  // `PersistenceReader::previous_revisions` of `probes` with the retention validator.
  runtime::Future<common::persistence::PrevRevisionMap> previous_revisions(
      std::set<common::persistence::PrevRevisionKey> probes);

 private:
  struct Waiter;
  class Turn;
  // Under `mu_`: hands the next read to the oldest live waiter, or notes that none runs. The
  // returned waiter (if any) must be woken after the lock is released.
  std::shared_ptr<Waiter> pass_turn_locked();
  // Reads `batch` (its first member is the caller) and records every member's outcome.
  runtime::Future<void> read_batch(const std::vector<std::shared_ptr<Waiter>>& batch);

  common::persistence::PersistenceReaderPtr reader_;
  common::persistence::RetentionValidatorPtr retention_validator_;
  std::mutex mu_;
  // Whether a waiter holds the turn (is reading, or has been woken to read).
  bool reading_ = false;
  std::deque<std::shared_ptr<Waiter>> queued_;
};

class CommitterClient {
 public:
  CommitterClient(
      std::shared_ptr<std::pair<std::mutex, std::unique_ptr<runtime::SpawnHandle>>> handle,
      committer_channel::Sender sender,
      common::persistence::PersistenceReaderPtr persistence_reader,
      common::persistence::RetentionValidatorPtr retention_validator,
      SnapshotManagerReader snapshot_manager,
      std::shared_ptr<SearchFlusherWakeSignals> search_flusher_wake_signals,
      runtime::RuntimePtr runtime, std::shared_ptr<InboundWrites> inbound_writes = nullptr);

  // Commits `transaction`, consuming it. Returns the commit timestamp, or the begin timestamp for
  // a transaction without writes. Errors: those of the preparation steps (the transaction is
  // dropped and nothing reaches the committer), "CommitterFullError" when the channel stays full
  // for SEND_COMMIT_MESSAGE_TIMEOUT_MILLIS (the commit certainly did not happen), the shutdown
  // error when the committer is gone (a queued commit may or may not have been written), or the
  // committer's own answer (OCC, out of retention, ...).
  runtime::Future<Timestamp> _commit(Transaction transaction, WriteSource write_source);

  // Steps 6-8 of `_commit` for a transaction already frozen and checked: queues it (waiting up to
  // SEND_COMMIT_MESSAGE_TIMEOUT_MILLIS for room) and waits for the committer's answer.
  runtime::Future<Timestamp> send_commit(std::unique_ptr<FinalTransaction> transaction,
                                         WriteSource write_source,
                                         InboundWrites::Token inbound = {});

  // The start-up messages: placed without waiting ("CommitterFullError" when the channel is
  // full, the shutdown error when closed), then the committer's answer.
  runtime::Future<void> load_indexes_into_memory(std::set<value::TableName> tables);
  runtime::Future<void> finish_search_and_vector_bootstrap(
      TextIndexManager text_index_manager, VectorIndexManager vector_index_manager,
      std::set<value::TabletId> tables_with_indexes, Timestamp bootstrap_ts);
  // Computes the table summaries at the latest timestamp on the caller's task (from the stored
  // checkpoint or a scan), then has the committer catch them up and install them in the latest
  // snapshot, from which every later snapshot keeps them current.
  runtime::Future<void> finish_table_summary_bootstrap();

  // Aborts the committer task at its next suspension point. Nothing is drained: queued and
  // running commits get no answer and their callers receive the shutdown error.
  void shutdown();

 private:
  // Sends a start-up message and awaits its reply.
  runtime::Future<void> send_startup_message(CommitterMessage message,
                                             runtime::OneShotReceiver<UnitReply> reply);
  // Step 2 of `_commit`: persistence index ids for new database indexes.
  runtime::Future<void> allocate_persistence_index_ids(Transaction& transaction);
  // Step 3 of `_commit`: no created id may exist or have existed at the begin timestamp.
  runtime::Future<void> check_generated_ids(Transaction& transaction);

  std::shared_ptr<std::pair<std::mutex, std::unique_ptr<runtime::SpawnHandle>>> handle_;
  committer_channel::Sender sender_;
  common::persistence::PersistenceReaderPtr persistence_reader_;
  common::persistence::RetentionValidatorPtr retention_validator_;
  SnapshotManagerReader snapshot_manager_;
  std::shared_ptr<SearchFlusherWakeSignals> search_flusher_wake_signals_;
  runtime::RuntimePtr runtime_;
  // Shared by every copy of the client.
  std::shared_ptr<SharedPreviousRevisionReads> id_reuse_reads_;
  // The write batcher's count of commits on their way (none: not counted).
  std::shared_ptr<InboundWrites> inbound_writes_;
};

}  // namespace quorva::database
