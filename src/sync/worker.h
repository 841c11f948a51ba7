#pragma once
// The server side of one live sync session: one `SyncWorker` per sync WebSocket connection.
//
// The endpoint builds the worker with the connection's configuration, the receiving end of the
// client-message channel and the sending end of the outgoing channel (worker_channels.h), and
// awaits `go` inside the session's task. The worker owns the session's `SyncState` and turns the
// client's messages, the completion of its mutations and actions, and invalidations of its
// queries into server messages: responses, Transitions made by update rounds, and Pings. `go`
// ends with success when either channel closes, and with the error that ended the session
// otherwise; the endpoint turns that error into the AuthError, FatalError or close frame it sends.
//
// How the session loop waits (worker.cc). Everything the worker does runs on the session task's
// strand, so no field needs a lock. Each source the loop waits on is either a plain check of the
// worker's own fields or a `ChildTask`: a coroutine started on that same strand whose outcome
// lands in a slot of its own and which then notifies the loop's one `LoopWake`. The loop sleeps on
// the wake, then looks at the sources in a fixed order (client messages, mutation results, action
// results, invalidations, the round, the unavailable-query retry, transition-consumed, the ping
// timer) and takes only the first that is ready; the others keep their outcome for a later turn.
// A child task never touches the worker: it only fills its slot, so nothing changes under the
// loop while it acts on one outcome. Dropping a child task cancels its coroutine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "application/api/api.h"
#include "application/api/subscriptions.h"
#include "application/function_log/redaction.h"
#include "common/execution_context/request_metadata.h"
#include "common/http/resolved_hostname.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/worker_threads.h"
#include "common/version/client_version.h"
#include "metrics/timer.h"
#include "sync/state.h"
#include "sync/subscription_reconnect.h"
#include "sync/worker_channels.h"
#include "sync_types/client_messages.h"
#include "sync_types/protocol_versions.h"
#include "sync_types/server_messages.h"
#include "sync_types/udf_path.h"
#include "sync_types/user_identifier.h"

namespace quorva::sync {

// The delay before queries that came back temporarily unavailable are run again (knob, whole
// seconds).
runtime::Duration search_indexes_unavailable_retry_delay();
// A round starts only while fewer Transitions than this wait in the outgoing channel (knob).
uint64_t sync_max_send_transition_count();

inline constexpr runtime::Duration kSyncPingInterval = std::chrono::seconds(15);
inline constexpr size_t kMaxQueryTasksPerRound = 20;

struct SyncWorkerConfig {
  common::version::ClientVersion client_version;
  std::shared_ptr<SubscriptionReconnectRateLimiter> reconnect_rate_limiter;
  // Only the endpoint's send loop reads it.
  bool supports_transition_chunks = false;
};

// ---- the session loop's waiting machinery

// The one wake-up of the session loop: every child task notifies it when it ends.
class LoopWake {
 public:
  void notify() { notify_.notify(); }
  runtime::Future<void> wait() { return notify_.wait(); }

 private:
  runtime::Notify notify_;
};

// A coroutine running on the session's strand, its outcome kept until taken. Destroying the
// handle before the outcome is in cancels the coroutine (its outcome is then dropped).
template <typename T>
class ChildTask {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  ChildTask(const boost::asio::any_io_executor& ex, runtime::Future<T> future,
            std::shared_ptr<LoopWake> wake);
  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&& other) noexcept {
    if (this != &other) {
      cancel();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ChildTask(const ChildTask&) = delete;
  ~ChildTask() { cancel(); }

  bool done() const { return shared_ && shared_->done; }
  // Started and not yet done (a taken handle is neither).
  bool running() const { return shared_ && !shared_->done; }
  // The outcome of a done task; rethrows what the coroutine threw.
  Value take();
  // Asks the coroutine to stop; `done` turns true once it has (with whatever it ended with).
  void request_stop();

 private:
  struct Shared {
    bool done = false;
    bool stop_requested = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::shared_ptr<LoopWake> wake;
    boost::asio::cancellation_signal signal;
  };
  static runtime::Future<void> run(std::shared_ptr<Shared> shared, runtime::Future<T> future);
  void cancel();
  std::shared_ptr<Shared> shared_;
};

// The queued mutations of a session: at most `kCapacity` waiting, run one at a time in the order
// they were queued; results come out in that order.
class MutationFutures {
 public:
  static constexpr size_t kCapacity = 1000;

  // Mutations waiting, the running one not counted.
  size_t queued() const { return waiting_.size(); }
  // False (and the mutation is dropped) when `kCapacity` mutations wait already.
  bool try_push(runtime::Future<sync_types::ServerMessage> mutation);

 private:
  friend class SyncWorker;
  void start_next();
  bool ready() const { return running_ && running_->done(); }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<LoopWake> wake_;
  std::deque<runtime::Future<sync_types::ServerMessage>> waiting_;
  std::optional<ChildTask<sync_types::ServerMessage>> running_;
};

// The running actions of a session; results come out in the order they finish.
class InFlightActions {
 public:
  static constexpr size_t kMaxInFlight = 1000;

  // Actions added and whose result has not reached the session loop yet.
  size_t size() const { return running_.size(); }
  bool empty() const { return running_.empty(); }
  void push(runtime::Future<sync_types::ServerMessage> action);

 private:
  friend class SyncWorker;
  // The first finished action, if any.
  std::optional<ChildTask<sync_types::ServerMessage>> take_finished();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<LoopWake> wake_;
  std::vector<ChildTask<sync_types::ServerMessage>> running_;
};

template <typename T>
ChildTask<T>::ChildTask(const boost::asio::any_io_executor& ex, runtime::Future<T> future,
                        std::shared_ptr<LoopWake> wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
  // The coroutine's machinery clears its cancellation slot (held in `Shared`) only after the
  // completion handler has run: the handler hands `Shared` to work posted behind it, so the slot
  // outlives that clearing even when the loop has dropped its handle meanwhile.
  boost::asio::co_spawn(
      ex, run(shared_, std::move(future)),
      boost::asio::bind_cancellation_slot(shared_->signal.slot(),
                                          [keep = shared_, ex](std::exception_ptr) mutable {
                                            boost::asio::post(ex, [keep = std::move(keep)] {});
                                          }));
}

template <typename T>
runtime::Future<void> ChildTask<T>::run(std::shared_ptr<Shared> shared, runtime::Future<T> future) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(future);
      shared->value.emplace();
    } else {
      T value = co_await std::move(future);
      shared->value.emplace(std::move(value));
    }
  } catch (...) {
    shared->error = std::current_exception();
  }
  shared->done = true;
  shared->wake->notify();
}

template <typename T>
typename ChildTask<T>::Value ChildTask<T>::take() {
  std::shared_ptr<Shared> shared = std::move(shared_);
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->value);
}

template <typename T>
void ChildTask<T>::request_stop() {
  if (shared_ && !shared_->done && !shared_->stop_requested) {
    shared_->stop_requested = true;
    shared_->signal.emit(boost::asio::cancellation_type::terminal);
  }
}

template <typename T>
void ChildTask<T>::cancel() {
  request_stop();
  shared_.reset();
}

// ---- update rounds

// The outcome of one query in a round that gave the state something to keep.
struct RoundQueryOutcome {
  sync_types::QueryId query_id;
  // A new result to complete the query with; none when its subscription was still valid.
  struct NewResult {
    QueryResult result;
    std::vector<std::string> log_lines;
    std::optional<std::string> journal;
  };
  std::optional<NewResult> new_result;
  SubscriptionHandle subscription;
};

// What the round future hands to `finish_update_queries`.
struct RoundResult {
  std::vector<RoundQueryOutcome> outcomes;  // completion order
  std::optional<quorva::metrics::StatusTimer> timer;
  std::map<sync_types::QueryId, sync_types::StateModification> removed;
  sync_types::StateVersion start_version;
  sync_types::StateVersion end_version;
  // Queries that came back temporarily unavailable; `had_result` tells which were synced.
  std::vector<QueryToFetch> temporarily_unavailable;
};

using OnConnect = std::function<void(sync_types::SessionId)>;

class SyncWorker {
 public:
  SyncWorker(application::api::ApplicationApiPtr application, runtime::RuntimePtr rt,
             common::http::ResolvedHostname host,
             common::execution_context::RequestMetadata request_metadata, SyncWorkerConfig config,
             ClientMessageReceiver client_messages, SingleFlightSender outgoing,
             OnConnect on_connect, uint64_t partition_id);
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;
  ~SyncWorker();

  // Runs the session loop; after a recoverable subscription-stream failure holds the connection
  // open (paced by the reconnect limiter) before returning that same error. Await it on the
  // session's task.
  runtime::Future<void> go();

  // ---- identity and paths

  // The identity to act under, re-authenticating with the stored token when the state says so.
  runtime::Future<common::identity::Identity> revalidate_identity();
  runtime::Future<common::identity::Identity> fetch_identity(sync_types::AuthenticationToken token);
  // Unauthenticated, Forbidden and BadRequest become AuthUpdateFailed (same short message and
  // message); any other error is returned as it is.
  static errors::Error authentication_update_error(errors::Error error);
  void schedule_unavailable_query_retry();
  // Errors: the component path's parse error; "Only admin or system users can call functions on
  // non-root components directly".
  static common::components::CanonicalizedComponentFunctionPath parse_admin_component_path(
      std::string_view component_path, const sync_types::UdfPath& udf_path,
      const common::identity::Identity& identity);

  // ---- client messages (client_messages.cc)

  runtime::Future<void> handle_message(sync_types::ClientMessage message);

  // ---- update rounds (update_queries.cc)

  // Applies the pending query-set changes, takes the subscriptions and returns the round future.
  runtime::Future<RoundResult> begin_update_queries(
      common::identity::Identity identity,
      std::shared_ptr<application::api::SubscriptionClient> subscription_client);
  sync_types::ServerMessage finish_update_queries(RoundResult round);

  // ---- read access (tests, the endpoint)

  const SyncState& state() const { return state_; }
  const SyncWorkerConfig& config() const { return config_; }
  uint64_t partition_id() const { return partition_id_; }
  std::optional<int64_t> client_clock_skew() const { return client_clock_skew_; }
  bool update_scheduled() const { return update_scheduled_; }

 private:
  runtime::Future<void> go_inner();
  runtime::Future<void> delay_recoverable_subscription_failure();

  // Client-message handlers (client_messages.cc).
  runtime::Future<void> handle_connect(sync_types::ClientMessage::Connect message);
  runtime::Future<void> handle_modify_query_set(sync_types::ClientMessage::ModifyQuerySet message);
  runtime::Future<void> handle_mutation(sync_types::ClientMessage::Mutation message);
  runtime::Future<void> handle_action(sync_types::ClientMessage::Action message);
  runtime::Future<void> handle_authenticate(sync_types::ClientMessage::Authenticate message);
  void handle_event(sync_types::ClientMessage::Event message);

  // Session loop helpers (worker.cc).
  void attach_to_session_task(const boost::asio::any_io_executor& ex);
  // Queues a message; false when the outgoing channel is closed (the run then ends).
  bool send_message(sync_types::ServerMessage message);
  void restart_ping_timer();
  // Whether the ping alarm fired since it was last armed.
  bool ping_due() const { return *ping_due_; }
  void ensure_client_message_wait();
  void ensure_invalidation_wait();
  void ensure_transition_consumed_wait();
  // Asks the invalidation wait to end; it is started afresh once it has.
  void stop_invalidation_wait();
  // Stops every child task and waits until all have ended: some borrow the worker's channels and
  // state, and none may outlive the run.
  runtime::Future<void> stop_children();

  runtime::RuntimePtr rt_;
  application::api::ApplicationApiPtr application_;
  SyncState state_;
  common::http::ResolvedHostname host_;
  common::execution_context::RequestMetadata request_metadata_;
  SyncWorkerConfig config_;
  // The connect timer and the on-connect callback, until the first Connect takes them.
  std::optional<std::pair<quorva::metrics::StatusTimer, OnConnect>> on_connect_;
  ClientMessageReceiver client_messages_;
  SingleFlightSender outgoing_;
  MutationFutures mutation_futures_;
  InFlightActions in_flight_actions_;
  uint64_t pending_mutation_count_ = 0;
  std::map<sync_types::QuerySetVersion, quorva::metrics::StatusTimer> modify_query_set_timers_;
  uint64_t partition_id_;
  bool update_scheduled_ = false;
  std::optional<ChildTask<RoundResult>> round_slot_;
  std::optional<ChildTask<void>> retry_slot_;
  std::optional<int64_t> client_clock_skew_;

  // The session loop's own sources (worker.cc).
  boost::asio::any_io_executor executor_;
  std::shared_ptr<LoopWake> wake_ = std::make_shared<LoopWake>();
  std::optional<ChildTask<std::optional<ReceivedClientMessage>>> client_message_wait_;
  std::optional<ChildTask<sync_types::QueryId>> invalidation_wait_;
  bool invalidation_stop_requested_ = false;
  std::optional<ChildTask<bool>> transition_consumed_wait_;
  // The ping timer, re-armed by every message sent: an alarm, whose re-arming cancels a timer
  // wait without the exception a cancelled timer task costs. `ping_due_` turns true when it fires.
  std::unique_ptr<runtime::Alarm> ping_alarm_;
  std::shared_ptr<bool> ping_due_ = std::make_shared<bool>(false);
};

}  // namespace quorva::sync
