#pragma once
// The state of one sync session: the client's query set, which queries have been answered and the
// digest of each answer, the subscriptions that watch the answered ones, the session's identity,
// and the versions that tie the client's view to the server's.
//
// One `SyncState` belongs to one session task and takes no locks. It runs no functions and sends
// nothing: the session loop applies the client's changes, an update round takes the subscriptions
// and the queries to run, and hands results back (`complete_fetch`, `refill_subscription`). Only a
// digest of each result is kept, so that a re-run whose result did not change sends nothing.
//
// A synced query whose re-run came back temporarily unavailable is marked awaiting its retry
// (`mark_awaiting_retry`): it keeps its digest and has no subscription; `need_fetch` lists it,
// `fill_invalidation_futures` and `validate` skip it, until a result completes it.
//
// Errors carry error metadata where the client caused them (BadRequest "BaseVersionMismatch",
// Unauthenticated "TokenExpired"); every other failure is an internal error.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application/api/subscriptions.h"
#include "application/function_log/redaction.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "sync_types/client_messages.h"
#include "sync_types/protocol_versions.h"
#include "sync_types/server_messages.h"
#include "sync_types/user_identifier.h"
#include "value/sha256.h"

namespace quorva::sync {

using SubscriptionHandle = std::shared_ptr<application::api::SubscriptionTrait>;

// The digest of one result: whether it was a value or an error, and SHA-256 over its bytes and
// its log lines.
struct ResultHash {
  bool success = true;
  value::Sha256Digest digest;
  friend bool operator==(const ResultHash&, const ResultHash&) = default;
};

namespace state_detail {
struct InvalidationWait;
}

// One query the client subscribed to that has been run at least once.
struct SyncedQuery {
  sync_types::Query query;
  SubscriptionHandle subscription;
  // This query's entry in the state's invalidation waits, while it is watched.
  std::shared_ptr<state_detail::InvalidationWait> invalidation_future;
  std::optional<ResultHash> result_hash;
  bool awaiting_retry = false;
};

// A query an update round has to run: a copy of it, and whether it already had a result.
struct QueryToFetch {
  sync_types::Query query;
  bool had_result = false;
};

// The versions the client has reached through its own messages.
struct ReceivedClientVersion {
  sync_types::QuerySetVersion query_set{0};
  sync_types::IdentityVersion identity{0};
};

using QueryResult = std::variant<value::JsonPackedValue<value::QuorvaValue>,
                                 application::function_log::RedactedJsError>;

// What `identity` answers: the identity to run as, or the stored token to re-authenticate.
using IdentityOrToken = std::variant<common::identity::Identity, sync_types::AuthenticationToken>;

// Lexicographic: query set, then identity, then timestamp.
bool version_less(const sync_types::StateVersion& a, const sync_types::StateVersion& b);

class SyncState {
 public:
  explicit SyncState(uint64_t partition_id);
  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // BadRequest "BaseVersionMismatch" when `base` is not the received query-set version; internal
  // when `base` is not below `new_version`. Queues the modifications for the next round.
  void modify_query_set(sync_types::QuerySetVersion base, sync_types::QuerySetVersion new_version,
                        std::vector<sync_types::QuerySetModification> modifications);
  // Internal error when `base` is not the received identity version; otherwise replaces the
  // identity and token and raises the received identity version by one.
  void modify_identity(common::identity::Identity identity, sync_types::AuthenticationToken token,
                       sync_types::IdentityVersion base);
  // Replaces the identity only; token and versions stay.
  void update_revalidated_identity(common::identity::Identity identity);
  // The identity to run as, or the stored token when an admin identity is due for revalidation
  // or expired; Unauthenticated "TokenExpired" for an expired user identity.
  IdentityOrToken identity(std::chrono::system_clock::time_point now) const;

  void insert(sync_types::Query query);
  void remove(sync_types::QueryId id);
  std::map<sync_types::QueryId, SubscriptionHandle> take_subscriptions();
  std::vector<QueryToFetch> need_fetch() const;
  // Records a run's result; none when it digests the same as the result already sent.
  std::optional<sync_types::StateModification> complete_fetch(sync_types::QueryId id,
                                                              QueryResult result,
                                                              std::vector<std::string> log_lines,
                                                              std::optional<std::string> journal,
                                                              SubscriptionHandle subscription);
  void refill_subscription(sync_types::QueryId id, SubscriptionHandle subscription);
  // The query (synced, with a result, its subscription taken by the round) is to be run again
  // after the worker's retry delay. Internal error for an unknown id or one without a result.
  void mark_awaiting_retry(sync_types::QueryId id);
  bool has_queries_awaiting_retry() const;
  void fill_invalidation_futures();
  // Waits for the next watched query to be invalidated (for ever while a refill is needed or
  // nothing is watched). Cancellable; the waits themselves carry on.
  runtime::Future<sync_types::QueryId> next_invalidated_query();
  void advance_version(sync_types::StateVersion version);
  void validate() const;

  const sync_types::StateVersion& current_version() const { return current_version_; }
  const ReceivedClientVersion& received_client_version() const { return received_; }
  std::vector<sync_types::QuerySetModification> take_pending_modifications() {
    return std::exchange(pending_, {});
  }
  bool refill_needed() const { return refill_needed_; }
  // Whether an invalidation wait would watch anything: the subscriptions are filled and at least
  // one query's wait is live. A wait started without one only sleeps until it is stopped.
  bool has_invalidations_to_watch() const;
  void set_session_id(sync_types::SessionId id) { session_id_ = id; }
  const std::optional<sync_types::SessionId>& session_id() const { return session_id_; }
  uint64_t partition_id() const { return partition_id_; }
  // Read access for the worker and tests.
  const std::map<sync_types::QueryId, SyncedQuery>& queries() const { return queries_; }
  const std::map<sync_types::QueryId, sync_types::Query>& new_queries() const {
    return new_queries_;
  }

 private:
  common::identity::Identity identity_;
  sync_types::AuthenticationToken auth_token_{sync_types::AuthenticationToken::None{}};
  ReceivedClientVersion received_;
  sync_types::StateVersion current_version_;
  std::map<sync_types::QueryId, SyncedQuery> queries_;
  std::map<sync_types::QueryId, sync_types::Query> new_queries_;
  std::vector<sync_types::QuerySetModification> pending_;
  std::vector<std::shared_ptr<state_detail::InvalidationWait>> invalidation_futures_;
  bool refill_needed_ = false;
  uint64_t partition_id_;
  std::optional<sync_types::SessionId> session_id_;
};

}  // namespace quorva::sync
