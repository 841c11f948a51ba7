#pragma once
// The process-wide store of query results.
//
// One `QueryCache` serves every application of the process; each application keys its entries
// with a `QueryCacheTenantId` of its own. An entry is either a ready result or a marker that one
// request is computing it; other requests for the same key wait on that request's one-result
// channel instead of running the query again. The store is bounded by bytes (estimated sizes of
// keys, outcomes and read sets) and evicts least recently used entries.
//
// One plain mutex guards the store. It is held only for map, list and arithmetic work, never
// across a wait.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/udf_type.h"
#include "common/identity/identity.h"
#include "common/identity/identity_cache_key.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/types/repeatable_timestamp.h"
#include "database/token.h"
#include "sync_types/serialized_args.h"
#include "udf/access.h"
#include "udf/udf_outcome.h"

namespace quorva::application::cache {

// Distinguishes the applications that share one process-wide query cache.
class QueryCacheTenantId {
 public:
  // The next value of a process-wide counter starting at 0; the largest 32-bit value is never
  // handed out ("tenant id overflow").
  static QueryCacheTenantId allocate();
  uint32_t value() const { return value_; }
  friend bool operator==(const QueryCacheTenantId&, const QueryCacheTenantId&) = default;

 private:
  explicit QueryCacheTenantId(uint32_t v) : value_(v) {}
  uint32_t value_;
};

// The time budget of one query request, waits and retries included: DATABASE_UDF_USER_TIMEOUT
// plus DATABASE_UDF_SYSTEM_TIMEOUT (16 s by default), read once.
runtime::Duration total_query_timeout();
// How long a result that read the wall clock may be served: the budget plus one second.
runtime::Duration max_cache_age();

// The key an entry is stored under. `identity` is absent for results that do not depend on who
// asked. Arguments compare as text, byte for byte.
class StoredCacheKey {
 public:
  StoredCacheKey(QueryCacheTenantId tenant_id, common::components::PublicFunctionPath path,
                 sync_types::SerializedArgs args,
                 std::optional<common::identity::IdentityCacheKey> identity,
                 common::query::QueryJournal journal,
                 common::functions::AllowedVisibility allowed_visibility);

  QueryCacheTenantId tenant_id() const { return tenant_id_; }
  const common::components::PublicFunctionPath& path() const { return path_; }
  const sync_types::SerializedArgs& args() const { return args_; }
  const std::optional<common::identity::IdentityCacheKey>& identity() const { return identity_; }
  const common::query::QueryJournal& journal() const { return journal_; }
  common::functions::AllowedVisibility allowed_visibility() const { return allowed_visibility_; }
  size_t hash() const { return hash_; }

  // The same key under another journal or identity part.
  StoredCacheKey with_journal(common::query::QueryJournal journal) const;
  StoredCacheKey with_identity(std::optional<common::identity::IdentityCacheKey> identity) const;

  // The record's own size plus the heap bytes of path, argument text, identity key and cursor.
  size_t size() const;
  std::string debug_string() const;

  friend bool operator==(const StoredCacheKey& a, const StoredCacheKey& b);

 private:
  size_t compute_hash() const;

  QueryCacheTenantId tenant_id_;
  common::components::PublicFunctionPath path_;
  sync_types::SerializedArgs args_;
  std::optional<common::identity::IdentityCacheKey> identity_;
  common::query::QueryJournal journal_;
  common::functions::AllowedVisibility allowed_visibility_;
  size_t hash_;
};

// The key of one request: the requesting identity is always known.
class RequestedCacheKey {
 public:
  // At most two keys, kept inline.
  using Keys = boost::container::small_vector<StoredCacheKey, 2>;

  RequestedCacheKey(QueryCacheTenantId tenant_id, common::components::PublicFunctionPath path,
                    sync_types::SerializedArgs args, common::identity::IdentityCacheKey identity,
                    common::query::QueryJournal journal,
                    common::functions::AllowedVisibility allowed_visibility);

  const StoredCacheKey& precise_cache_key() const { return precise_; }
  // The precise key, then the same key without identity.
  const Keys& _possible_cache_keys() const { return possible_; }
  // Where a successful run's result is stored: with the identity only when the run read it;
  // under the outcome's journal first when it differs from the request's, then under the
  // request's.
  Keys cache_keys_after_execution(const udf::UdfOutcome& outcome) const;

  const common::components::PublicFunctionPath& path() const { return precise_.path(); }
  const sync_types::SerializedArgs& args() const { return precise_.args(); }
  const common::query::QueryJournal& journal() const { return precise_.journal(); }
  common::functions::AllowedVisibility allowed_visibility() const {
    return precise_.allowed_visibility();
  }

 private:
  StoredCacheKey precise_;
  Keys possible_;
};

// A computed result as the cache holds and hands it out; copies share the outcome.
struct CacheResult {
  std::shared_ptr<const udf::UdfOutcome> outcome;
  // The read set and the timestamp it is known valid at.
  database::Token token;
  // The timestamp the query ran at.
  sync_types::Timestamp run_ts;
  // Absent only on the stand-in result of a refused cache hit.
  std::optional<udf::VisibilityInfo> visibility;

  // The outcome's and the read set's heap bytes.
  size_t heap_size() const;
};

// A one-result broadcast channel. The sender publishes at most once; every receiver, whenever
// cloned, sees the published result, or the channel's closing once the sender is gone.
namespace detail {
struct ResultSlot {
  std::mutex mu;
  std::optional<CacheResult> value;  // under mu
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
};
}  // namespace detail

class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<detail::ResultSlot> slot) : slot_(std::move(slot)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&& o) noexcept;
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;
  ~ResultSender() { close(); }

  // Publishes `result` and closes the channel.
  void send(CacheResult result);
  // Closes the channel without a result (when nothing was sent).
  void close();

 private:
  std::shared_ptr<detail::ResultSlot> slot_;
};

class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<detail::ResultSlot> slot) : slot_(std::move(slot)) {}
  // The channel has closed, with or without a result.
  bool closed() const { return slot_->done->is_set(); }
  // Completes once the channel closes. Cancellable.
  runtime::Future<void> wait() const;
  // Waits at most `timeout` for the channel to close; whether it has. The deadline is an alarm,
  // so a wait that ends in time costs no cancelled timer task.
  runtime::Future<bool> wait_for(runtime::Runtime& rt, runtime::Duration timeout) const;
  // Once closed: the published result, or none.
  std::optional<CacheResult> result() const;

 private:
  std::shared_ptr<detail::ResultSlot> slot_;
};

std::pair<ResultSender, ResultReceiver> result_channel();

// A planning decision.
struct CacheOp {
  struct Ready {
    CacheResult result;
  };
  struct Wait {
    uint64_t id;
    ResultReceiver receiver;
    runtime::Duration timeout;
  };
  struct Go {
    // A waiting entry was inserted for this request, with this id.
    bool inserted;
    uint64_t id;
    ResultSender sender;
  };
  std::variant<Ready, Wait, Go> v;

  // "Ready", "Wait" or "Go".
  std::string_view name() const;
};

class QueryCache {
 public:
  // A store bounded by UDF_CACHE_MAX_SIZE bytes.
  QueryCache();
  explicit QueryCache(size_t size_limit);
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // Decides for one request: a ready result at or before `ts`, a wait for a peer computing it at
  // or before `ts`, or computing it (inserting a waiting entry when none exists under either
  // possible key). None after removing a peer's waiting entry that outlived the request budget:
  // plan again. `hint` is the key of an earlier decision of the same request.
  std::optional<std::pair<CacheOp, StoredCacheKey>> plan_cache_op(
      const RequestedCacheKey& requested, const std::optional<StoredCacheKey>& hint,
      runtime::Instant start, runtime::Instant now, common::types::RepeatableTimestamp ts);

  // Removes the ready entry under `key` if it ran at `run_ts`; the entry becomes most recently
  // used either way.
  void remove_ready(const StoredCacheKey& key, sync_types::Timestamp run_ts);
  // Removes the waiting entry under `key` if it has this id.
  void remove_waiting(const StoredCacheKey& key, uint64_t id);
  // Stores `result` under each of `keys`, replacing waiting entries and older ready results.
  void publish(const RequestedCacheKey::Keys& keys, const CacheResult& result);
  // Moves the token of the ready entry under `key` that ran at `run_ts` forward to `token` (the
  // same read set, revalidated at a later timestamp), so that the next hit revalidates from
  // there instead of walking every write since the result was made. Any other entry, or a stored
  // token at or past `token`'s timestamp, is left as it is; recency is not changed.
  void advance_token(const StoredCacheKey& key, sync_types::Timestamp run_ts,
                     const database::Token& token);

  // For tests and the size gauge.
  size_t size() const;
  size_t size_limit() const { return size_limit_; }
  size_t entry_count() const;
  // The kind of entry under `key` ("Ready", "Waiting"), without touching recency; none if absent.
  std::optional<std::string> entry_kind(const StoredCacheKey& key) const;

 private:
  struct Waiting {
    uint64_t id;
    sync_types::Timestamp ts;
    ResultReceiver receiver;
    runtime::Instant started;
  };
  using Entry = std::variant<CacheResult, Waiting>;
  struct Node {
    StoredCacheKey key;
    Entry entry;
  };
  struct KeyHash {
    size_t operator()(const StoredCacheKey* k) const { return k->hash(); }
  };
  struct KeyEq {
    bool operator()(const StoredCacheKey* a, const StoredCacheKey* b) const { return *a == *b; }
  };
  using List = std::list<Node>;
  using Map = std::unordered_map<const StoredCacheKey*, List::iterator, KeyHash, KeyEq>;

  static size_t entry_size(const Node& node);
  // Under mu_.
  List::iterator find_locked(const StoredCacheKey& key);
  void touch_locked(List::iterator it);
  void insert_locked(const StoredCacheKey& key, Entry entry);
  void erase_locked(List::iterator it);
  // Makes the entry under `key` most recently used and removes it if it matches.
  template <typename Matches>
  void remove_matching(const StoredCacheKey& key, Matches matches);
  void add_size_locked(size_t bytes);
  void sub_size_locked(size_t bytes);
  void enforce_size_limit_locked();
  void report_size_locked() const;

  const size_t size_limit_;
  mutable std::mutex mu_;
  List list_;  // least recently used first
  Map map_;
  size_t size_ = 0;
  uint64_t next_waiting_id_ = 0;
};

// Owned by a request that inserted a waiting entry: `complete` publishes the request's result;
// dropping it without `complete` removes the waiting entry.
class WaitingEntryGuard {
 public:
  // Unarmed.
  WaitingEntryGuard() = default;
  WaitingEntryGuard(std::shared_ptr<QueryCache> cache, StoredCacheKey key, uint64_t id)
      : cache_(std::move(cache)), key_(std::move(key)), id_(id) {}
  WaitingEntryGuard(WaitingEntryGuard&& o) noexcept
      : cache_(std::move(o.cache_)), key_(std::move(o.key_)), id_(o.id_) {}
  WaitingEntryGuard& operator=(WaitingEntryGuard&& o) noexcept;
  WaitingEntryGuard(const WaitingEntryGuard&) = delete;
  WaitingEntryGuard& operator=(const WaitingEntryGuard&) = delete;
  ~WaitingEntryGuard() { disarm(); }

  bool armed() const { return cache_ != nullptr; }
  // Removes the guard's waiting entry, then stores the result under `keys`. Unarmed: nothing.
  void complete(const RequestedCacheKey::Keys& keys, const CacheResult& result);

 private:
  void disarm();
  std::shared_ptr<QueryCache> cache_;
  std::optional<StoredCacheKey> key_;
  uint64_t id_ = 0;
};

}  // namespace quorva::application::cache
