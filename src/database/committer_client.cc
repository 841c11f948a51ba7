#include "database/committer_client.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <set>
#include <string>
#include <utility>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "database/bootstrap_model/next_persistence_index_id.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/metrics.h"
#include "database/table_summary/bootstrap.h"
#include "database/transaction.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::database {

namespace asio = boost::asio;
namespace knobs = common::knobs;
namespace qm = quorva::metrics;
namespace bm = common::bootstrap_model;

namespace {

constinit qm::Lazy<qm::HistogramVec> DATABASE_COMMIT_CLIENT_SECONDS{[] {
  return qm::register_histogram_vec("database_commit_client_seconds",
                                    "Time taken to submit a commit", {"identity"});
}};
constinit qm::Lazy<qm::HistogramVec> DATABASE_COMMIT_ID_REUSE_SECONDS{[] {
  return qm::register_histogram_vec("database_commit_id_reuse_seconds",
                                    "Time to check if IDs have been reused", {"status"});
}};
constinit qm::Lazy<qm::Histogram> DATABASE_COMMIT_QUEUE_SECONDS{[] {
  return qm::register_histogram(
      "database_commit_queue_seconds",
      "Time from enqueueing a commit to it reaching the committer thread: the committer queue "
      "wait, plus the wait for a pre-validation lane and the off-thread conflict check itself");
}};
constinit qm::Lazy<qm::Counter> DATABASE_COMMITTER_FULL_TOTAL{[] {
  return qm::register_counter("database_committer_full_total", "Committer queue full count");
}};

// The metric label of the caller's kind.
std::string_view identity_tag(const Identity& identity) {
  struct Visitor {
    std::string_view operator()(const Identity::InstanceAdmin&) const { return "instance_admin"; }
    std::string_view operator()(const Identity::System&) const { return "system"; }
    std::string_view operator()(const Identity::User&) const { return "user"; }
    std::string_view operator()(const Identity::ActingUser& a) const {
      return std::holds_alternative<common::identity::AdminIdentityPrincipal::Team>(
                 a.admin.principal.who)
                 ? "team_acting_user"
                 : "member_acting_user";
    }
    std::string_view operator()(const Identity::Unknown&) const { return "unknown"; }
  };
  return std::visit(Visitor{}, identity.variant());
}

// Waits for a notification or for `d`, whichever comes first; true when notified.
runtime::Future<bool> notified_within(runtime::Runtime& rt, runtime::Notify& notify,
                                      runtime::Duration d) {
  const size_t first = co_await runtime::first_of(notify.wait(), rt.wait(d));
  co_return first == 0;
}

// Turns the committer's reply into the caller's outcome.
template <typename T>
runtime::Future<T> take_reply(runtime::OneShotReceiver<CommitterReply<T>>& reply) {
  std::optional<CommitterReply<T>> answer = co_await reply.recv();
  if (!answer) throw metrics::shutdown_error();
  if (auto* error = std::get_if<errors::Error>(&*answer)) {
    errors::Error reported = co_await errors::recapture_stacktrace(std::move(*error));
    throw reported;
  }
  co_return std::move(std::get<T>(*answer));
}

}  // namespace

errors::ErrorMetadata committer_full_error() {
  qm::log_counter(*DATABASE_COMMITTER_FULL_TOTAL, 1);
  return errors::ErrorMetadata::overloaded(
      "CommitterFullError",
      "Too many concurrent commits in a short period of time. Spread your writes out over time or "
      "throttle them to avoid errors.");
}

// ---------------------------------------------------------------------------------------------
// Messages.

CommitMessage::CommitMessage(std::unique_ptr<FinalTransaction> transaction,
                             WriteSource write_source,
                             std::optional<common::tracing::SpanContext> parent_trace,
                             std::optional<qm::Timer> queue_timer,
                             runtime::OneShotSender<CommitReply> result)
    : transaction(std::move(transaction)),
      write_source(std::move(write_source)),
      parent_trace(parent_trace),
      queue_timer(std::move(queue_timer)),
      result(std::move(result)) {}
CommitMessage::CommitMessage(CommitMessage&&) noexcept = default;
CommitMessage::~CommitMessage() = default;

// ---------------------------------------------------------------------------------------------
// The channel.

namespace committer_channel {

Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}
Sender::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}
Sender& Sender::operator=(const Sender& other) {
  if (this != &other) {
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Sender::~Sender() { release(); }

void Sender::release() {
  auto state = std::move(state_);
  if (!state) return;
  bool last;
  {
    std::lock_guard lock(state->mu);
    last = --state->senders == 0;
  }
  if (last) state->receiver_wake->notify();
}

SendStatus Sender::try_send(CommitterMessage& message) {
  if (!state_) return SendStatus::Closed;
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone) return SendStatus::Closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::Full;
    state_->items.push_back(std::move(message));
  }
  state_->receiver_wake->notify();
  return SendStatus::Sent;
}

runtime::Future<SendStatus> Sender::send_timeout(runtime::Runtime& rt, runtime::Duration timeout,
                                                 CommitterMessage& message) {
  const runtime::Instant deadline = rt.monotonic_now() + timeout;
  auto state = state_;
  for (;;) {
    // A wake-up always tries the send before looking at the deadline.
    SendStatus status = try_send(message);
    if (status != SendStatus::Full) co_return status;
    const runtime::Instant now = rt.monotonic_now();
    if (now >= deadline) co_return SendStatus::Full;
    bool notified = co_await notified_within(rt, state->room, deadline - now);
    if (!notified) {
      status = try_send(message);
      co_return status;
    }
  }
}

bool Sender::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

Receiver::~Receiver() {
  if (!state_) return;
  std::deque<CommitterMessage> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
  }
  state_->room.notify();
  // `dropped` closes every reply slot unanswered here, outside the lock.
}

RecvStatus Receiver::try_recv(std::optional<CommitterMessage>& out) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) {
      return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }
    out.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
  }
  state_->room.notify();
  return RecvStatus::Message;
}

std::pair<Sender, Receiver> channel(size_t capacity,
                                    std::shared_ptr<runtime::Notify> receiver_wake) {
  auto state = std::make_shared<State>(capacity, std::move(receiver_wake));
  return {Sender(state), Receiver(state)};
}

}  // namespace committer_channel

// ---------------------------------------------------------------------------------------------
// Shared id-reuse reads.

namespace cp = common::persistence;

struct SharedPreviousRevisionReads::Waiter {
  std::set<cp::PrevRevisionKey> probes;
  // Set once: when the waiter is given the turn to read, or when its outcome is in.
  std::shared_ptr<runtime::AsyncEvent> woken = runtime::AsyncEvent::make();
  // Under the owner's `mu_`.
  bool turn = false;
  bool done = false;
  bool gone = false;
  // Written by the reader before `done`, read by the waiter after it.
  cp::PrevRevisionMap result;
  std::exception_ptr error;
};

// Held by each caller for its whole call. A caller that goes away (its task cancelled) is
// skipped when the turn is handed on; one that goes away holding the turn puts the members of
// its unfinished read back at the front of the queue and hands the turn on, so nobody is left
// waiting for a read that will never come.
class SharedPreviousRevisionReads::Turn {
 public:
  Turn(SharedPreviousRevisionReads& owner, std::shared_ptr<Waiter> waiter)
      : owner_(owner), waiter_(std::move(waiter)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(owner_.mu_);
      if (waiter_->done) return;
      waiter_->gone = true;
      if (!waiter_->turn) return;
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        if (*it != waiter_ && !(*it)->done) owner_.queued_.push_front(*it);
      }
      next = owner_.pass_turn_locked();
    }
    if (next) next->woken->set();
  }

  // The members of the read this caller runs (itself first); under the owner's `mu_`.
  std::vector<std::shared_ptr<Waiter>> batch;

 private:
  SharedPreviousRevisionReads& owner_;
  std::shared_ptr<Waiter> waiter_;
};

SharedPreviousRevisionReads::SharedPreviousRevisionReads(
    cp::PersistenceReaderPtr reader, cp::RetentionValidatorPtr retention_validator)
    : reader_(std::move(reader)), retention_validator_(std::move(retention_validator)) {}

SharedPreviousRevisionReads::~SharedPreviousRevisionReads() = default;

std::shared_ptr<SharedPreviousRevisionReads::Waiter>
SharedPreviousRevisionReads::pass_turn_locked() {
  while (!queued_.empty()) {
    std::shared_ptr<Waiter> next = std::move(queued_.front());
    queued_.pop_front();
    if (next->gone) continue;
    next->turn = true;
    return next;
  }
  reading_ = false;
  return nullptr;
}

runtime::Future<void> SharedPreviousRevisionReads::read_batch(
    const std::vector<std::shared_ptr<Waiter>>& batch) {
  for (const auto& member : batch) {
    member->result.clear();
    member->error = nullptr;
  }
  if (batch.size() > 1) {
    std::set<cp::PrevRevisionKey> all;
    for (const auto& member : batch) all.insert(member->probes.begin(), member->probes.end());
    std::optional<cp::PrevRevisionMap> merged;
    try {
      merged.emplace(co_await reader_->previous_revisions(std::move(all), retention_validator_));
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      // Read again below, each member alone.
    }
    if (merged) {
      for (const auto& member : batch) {
        for (const cp::PrevRevisionKey& key : member->probes) {
          auto found = merged->find(key);
          if (found != merged->end()) member->result.emplace(found->first, found->second);
        }
      }
      co_return;
    }
  }
  for (const auto& member : batch) {
    try {
      member->result =
          co_await reader_->previous_revisions(member->probes, retention_validator_);
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      member->error = std::current_exception();
    }
  }
}

runtime::Future<cp::PrevRevisionMap> SharedPreviousRevisionReads::previous_revisions(
    std::set<cp::PrevRevisionKey> probes) {
  auto waiter = std::make_shared<Waiter>();
  waiter->probes = std::move(probes);
  Turn turn(*this, waiter);
  bool mine;
  {
    std::lock_guard lock(mu_);
    mine = !reading_;
    if (mine) {
      reading_ = true;
      waiter->turn = true;
    } else {
      queued_.push_back(waiter);
    }
  }
  if (!mine) {
    co_await waiter->woken->wait();
    std::lock_guard lock(mu_);
    mine = !waiter->done;
  }
  if (mine) {
    {
      std::lock_guard lock(mu_);
      turn.batch.push_back(waiter);
      for (auto& queued : queued_) {
        if (!queued->gone) turn.batch.push_back(std::move(queued));
      }
      queued_.clear();
    }
    co_await read_batch(turn.batch);
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      for (const auto& member : turn.batch) member->done = true;
      next = pass_turn_locked();
    }
    for (size_t i = 1; i < turn.batch.size(); ++i) turn.batch[i]->woken->set();
    if (next) next->woken->set();
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
  co_return std::move(waiter->result);
}

// ---------------------------------------------------------------------------------------------
// The client.

CommitterClient::CommitterClient(
    std::shared_ptr<std::pair<std::mutex, std::unique_ptr<runtime::SpawnHandle>>> handle,
    committer_channel::Sender sender, common::persistence::PersistenceReaderPtr persistence_reader,
    common::persistence::RetentionValidatorPtr retention_validator,
    SnapshotManagerReader snapshot_manager,
    std::shared_ptr<SearchFlusherWakeSignals> search_flusher_wake_signals,
    runtime::RuntimePtr runtime, std::shared_ptr<InboundWrites> inbound_writes)
    : handle_(std::move(handle)),
      sender_(std::move(sender)),
      persistence_reader_(std::move(persistence_reader)),
      retention_validator_(std::move(retention_validator)),
      snapshot_manager_(std::move(snapshot_manager)),
      search_flusher_wake_signals_(std::move(search_flusher_wake_signals)),
      runtime_(std::move(runtime)),
      id_reuse_reads_(std::make_shared<SharedPreviousRevisionReads>(persistence_reader_,
                                                                    retention_validator_)),
      inbound_writes_(std::move(inbound_writes)) {}

runtime::Future<void> CommitterClient::allocate_persistence_index_ids(Transaction& transaction) {
  if (transaction.is_nested()) throw errors::Error("Nested transaction in progress");
  // New database indexes without a persistence index id, in document-id order.
  std::vector<std::pair<value::ResolvedDocumentId, bm::TabletIndexMetadata>> kept;
  for (const value::ResolvedDocumentId& id : transaction.writes().new_index_document_ids()) {
    const common::document::PendingDocumentUpdate* update = transaction.writes().get(id);
    QUORVA_CHECK(update != nullptr && update->new_document.has_value(),
                 "new index document without a pending update");
    const common::document::ResolvedDocument* document = update->new_document->as_resolved();
    if (document == nullptr)
      throw errors::Error("new index metadata must be concrete before commit");
    bm::TabletIndexMetadata metadata =
        std::move(bm::TabletIndexMetadata::from_document(*document)).into_value();
    auto* database = std::get_if<bm::IndexConfig::Database>(&metadata.config.v);
    if (database == nullptr || database->persistence_index_id.has_value()) continue;
    kept.emplace_back(id, std::move(metadata));
  }
  if (kept.empty()) co_return;

  std::vector<common::types::PersistenceIndexId> ids;
  std::optional<errors::Error> failure;
  try {
    ids = co_await bootstrap_model::NextPersistenceIndexIdModel(transaction).allocate(kept.size());
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure) {
    // Not fatal: the indexes are committed without persistence index ids.
    failure->context("Failed to allocate persistence index IDs");
    co_await errors::report_error(*failure);
    co_return;
  }
  QUORVA_CHECK(ids.size() == kept.size(), "allocated the wrong number of persistence index IDs");
  bootstrap_model::SystemMetadataModel model(transaction, value::TableNamespace::global());
  for (size_t i = 0; i < kept.size(); ++i) {
    auto& [id, metadata] = kept[i];
    std::get<bm::IndexConfig::Database>(metadata.config.v).persistence_index_id = ids[i];
    co_await model.replace(id, metadata.to_object());
  }
}

runtime::Future<void> CommitterClient::check_generated_ids(Transaction& transaction) {
  const Timestamp begin_ts = transaction.begin_timestamp();
  const Timestamp probe_ts = begin_ts.succ();
  qm::StatusTimer timer(*DATABASE_COMMIT_ID_REUSE_SECONDS);
  if (transaction.is_nested()) throw errors::Error("Nested transaction in progress");
  const std::vector<value::ResolvedDocumentId> created = transaction.writes().generated_ids();
  if (created.empty()) {
    timer.finish();
    co_return;
  }
  std::set<common::persistence::PrevRevisionKey> probes;
  for (const value::ResolvedDocumentId& id : created) {
    probes.emplace(id.internal_document_id(), probe_ts);
  }
  // Only revisions at or before the begin timestamp count: the query asks, per id, for the
  // newest revision strictly below the begin timestamp's successor.
  common::persistence::PrevRevisionMap previous =
      co_await id_reuse_reads_->previous_revisions(std::move(probes));
  if (previous.empty()) {
    timer.finish();
    co_return;
  }
  const auto& [key, entry] = *previous.begin();
  const value::InternalDocumentId& internal = key.first;
  std::string rendered = internal.to_string();
  for (const value::ResolvedDocumentId& id : created) {
    if (id.internal_document_id() == internal) {
      rendered = id.developer_id.encode();
      break;
    }
  }
  if (entry.value.has_value()) {
    throw errors::Error("DocumentExists")
        .context(errors::ErrorMetadata::bad_request(
            "DocumentExists",
            fmt::format("Cannot create document with _id {} that already exists. Try to update "
                        "it with `db.patch` or `db.replace`.",
                        rendered)));
  }
  throw errors::Error("DocumentDeleted")
      .context(errors::ErrorMetadata::bad_request(
          "DocumentDeleted",
          fmt::format("Cannot recreate document with _id {} that was deleted. Try to insert it "
                      "without an _id or insert into another table.",
                      rendered)));
}

runtime::Future<Timestamp> CommitterClient::_commit(Transaction transaction,
                                                    WriteSource write_source) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::committer::CommitterClient::_commit");
  qm::Timer client_timer = qm::Timer::with_labels(*DATABASE_COMMIT_CLIENT_SECONDS);
  client_timer.add_label(qm::MetricLabel("identity", identity_tag(transaction.identity())));

  if (*knobs::PERSISTENCE_INDEX_ID_ALLOCATION_ENABLED) {
    co_await allocate_persistence_index_ids(transaction);
  }
  co_await check_generated_ids(transaction);

  auto final_tx = std::make_unique<FinalTransaction>(std::move(transaction).finalize());

  {
    Snapshot latest = snapshot_manager_.lock()->latest_snapshot();
    final_tx->validate_memory_index_sizes(latest, *search_flusher_wake_signals_);
  }

  // From here on nothing but the committer stands between the commit and the write batcher.
  InboundWrites::Token inbound(inbound_writes_);
  Timestamp ts =
      co_await send_commit(std::move(final_tx), std::move(write_source), std::move(inbound));
  co_return ts;
}

runtime::Future<Timestamp> CommitterClient::send_commit(
    std::unique_ptr<FinalTransaction> transaction, WriteSource write_source,
    InboundWrites::Token inbound) {
  auto [reply_tx, reply_rx] = runtime::oneshot<CommitReply>();
  CommitterMessage message(std::in_place_type<CommitMessage>, std::move(transaction),
                           std::move(write_source), common::tracing::current_local_parent_context(),
                           std::optional<qm::Timer>(std::in_place, *DATABASE_COMMIT_QUEUE_SECONDS),
                           std::move(reply_tx));
  std::get<CommitMessage>(message).inbound = std::move(inbound);
  const committer_channel::SendStatus status =
      co_await sender_.send_timeout(*runtime_, *knobs::SEND_COMMIT_MESSAGE_TIMEOUT_MILLIS, message);
  switch (status) {
    case committer_channel::SendStatus::Sent:
      break;
    case committer_channel::SendStatus::Full:
      throw errors::Error("CommitterFullError").context(committer_full_error());
    case committer_channel::SendStatus::Closed:
      throw metrics::shutdown_error();
  }
  Timestamp ts = co_await take_reply<Timestamp>(reply_rx);
  co_return ts;
}

runtime::Future<void> CommitterClient::send_startup_message(
    CommitterMessage message, runtime::OneShotReceiver<UnitReply> reply) {
  switch (sender_.try_send(message)) {
    case committer_channel::SendStatus::Sent:
      break;
    case committer_channel::SendStatus::Full:
      throw errors::Error("CommitterFullError").context(committer_full_error());
    case committer_channel::SendStatus::Closed:
      throw metrics::shutdown_error();
  }
  co_await take_reply<std::monostate>(reply);
}

// The messages are built before the co_await: g++ 12 destroys the temporaries of a braced
// initializer inside a co_await expression twice.
runtime::Future<void> CommitterClient::load_indexes_into_memory(std::set<value::TableName> tables) {
  auto [tx, rx] = runtime::oneshot<UnitReply>();
  CommitterMessage message(LoadIndexesIntoMemoryMessage{std::move(tables), std::move(tx)});
  co_await send_startup_message(std::move(message), std::move(rx));
}

runtime::Future<void> CommitterClient::finish_search_and_vector_bootstrap(
    TextIndexManager text_index_manager, VectorIndexManager vector_index_manager,
    std::set<value::TabletId> tables_with_indexes, Timestamp bootstrap_ts) {
  auto [tx, rx] = runtime::oneshot<UnitReply>();
  CommitterMessage message(FinishSearchAndVectorBootstrapMessage{
      std::move(text_index_manager), std::move(vector_index_manager),
      std::move(tables_with_indexes), bootstrap_ts, std::move(tx)});
  co_await send_startup_message(std::move(message), std::move(rx));
}

runtime::Future<void> CommitterClient::finish_table_summary_bootstrap() {
  const RepeatableTimestamp latest = snapshot_manager_.lock()->latest_ts();
  table_summary::TableSummarySnapshot summaries = co_await table_summary::bootstrap(
      runtime_, persistence_reader_, retention_validator_, latest);
  auto [tx, rx] = runtime::oneshot<UnitReply>();
  FinishTableSummaryBootstrapMessage finish{std::move(summaries), std::move(tx)};
  CommitterMessage message(std::move(finish));
  co_await send_startup_message(std::move(message), std::move(rx));
}

void CommitterClient::shutdown() {
  std::lock_guard lock(handle_->first);
  if (handle_->second) handle_->second->shutdown();
}

}  // namespace quorva::database
