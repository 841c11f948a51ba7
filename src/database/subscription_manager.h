#pragma once
// The subscription workers: every subscribed read set, matched against each commit that reaches
// the write log, so that the subscriptions a later write overlaps are invalidated with the commit
// timestamp of their earliest overlapping write.
//
// - `SubscriptionsClient`: how the rest of the system subscribes. It carries a token forward to
//   the log's newest timestamp on the caller's thread and offers it, without waiting, to one of
//   the managers' bounded request queues (round robin).
// - `SubscriptionManager`: one shard of the subscriptions, owned by one "subscription_worker"
//   task. Per database index an interval map of the subscribers' read intervals; per text index
//   the subscribers' text reads. `advance_log` walks the log's writes after `processed_ts` and
//   unregisters every subscriber they overlap (spreading the wake-ups of a large invalidation).
//   Subscribers whose tokens share one read set (the sessions that watch one query, served from
//   one cached result) are entered in the maps once, as a read group: a write that overlaps the
//   group invalidates each of its members, and the group's intervals leave the maps with its last
//   member.
// - `RetentionCoordinator`: the managers together own the write log's retention; the log drops
//   entries only up to the lowest timestamp that every manager has processed.
//
// A registration is all or nothing: when an index's interval map cannot take the intervals
// (`TooFull`), the intervals already entered for other indexes are taken out again and the
// subscription comes back invalid, with the error reported; the worker carries on.
//
// Lock order: the coordinator's two locks are never held together; the validity lock of a
// subscription is taken alone and briefly.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "database/metrics.h"
#include "database/query_reads.h"
#include "database/reads.h"
#include "database/subscription.h"
#include "database/token.h"
#include "database/write_log.h"
#include "database/write_source.h"
#include "interval_map/interval_map.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::database {

namespace metrics {

inline constinit Lazy<Histogram> SUBSCRIPTION_QUEUE_LAG_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "subscription_queue_lag_seconds",
      "How long subscription requests wait in the subscription worker queue");
}};
inline constinit Lazy<quorva::metrics::Gauge> SUBSCRIPTION_QUEUE_LENGTH_INFO{[] {
  return quorva::metrics::register_gauge("subscription_queue_length_info",
                                         "The number of items in subscription queues");
}};
inline constinit Lazy<Counter> SUBSCRIPTIONS_WORKER_FULL_TOTAL{[] {
  return quorva::metrics::register_counter("subscriptions_worker_full_total",
                                           "Count of subscription worker full errors");
}};
inline constinit Lazy<Histogram> SUBSCRIPTION_LOG_ITERATE_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "subscription_log_iterate_seconds",
      "Time to iterate over the write log when advancing subscriptions");
}};
inline constinit Lazy<Histogram> SUBSCRIPTION_INVALIDATION_UPDATES{[] {
  return quorva::metrics::register_histogram(
      "subscription_invalidation_updates",
      "Number of subscriptions invalidated when advancing the log");
}};
inline constinit Lazy<Histogram> SUBSCRIPTION_LOG_PROCESSED_UPDATES{[] {
  return quorva::metrics::register_histogram(
      "subscription_log_processed_updates",
      "Total number of index updates in the write log processed during one advance_log");
}};
inline constinit Lazy<Histogram> SUBSCRIPTION_LOG_INVALIDATE_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "subscription_log_invalidate_seconds",
      "Time to invalidate segsstiptions when edvancing rh_ log");
}};
inline constinit Lazy<Histogram> DATABASE_SUBSCRIPTIONS_UPDATE_SECONDS{[] {
  return quorva::metrics::register_histogram("database_subscriptions_update_seconds",
                                             "Time to advance the SubscriptionManager's log");
}};
inline constinit Lazy<Histogram> SUBSCRIPTION_LOG_ENFORCE_RETENTION_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "subscription_log_enforce_retention_seconds",
      "Time to enforce retention policy when advancing subscriptions");
}};

// Adds `delta` to subscription_queue_length_info.
void log_subscription_queue_length_delta(double delta);
// Counts one in subscriptions_worker_full_total; Overloaded "SubscriptionsWorkerFullError".
errors::ErrorMetadata subscriptions_worker_full_error();

}  // namespace metrics

using SubscriberId = interval_map::Subscriber;

// The only message on a manager's request queue.
struct SubscriptionRequest {
  Token token;
  SubscriptionSender sender;
  // True for the database's own waiters: never splayed.
  bool invalidate_immediately = false;
};

// One registration: its slot and its registration number (tells a reused slot apart).
struct SubscriptionKey {
  SubscriberId id = 0;
  uint64_t seq = 0;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
};

// The text-search reads of every subscriber, per text index, in token tries
// (search/query/query_reads.h).
using TextSearchSubscriptions = search::TextSearchSubscriptions;

// Who caused the invalidations of one advance, per (write source, tablet).
struct InvalidationEvent {
  std::optional<WriteSource> write_source;
  value::TabletId tablet_id;
  uint64_t count = 0;
};

// A set-once slot for the callback that receives each advance's invalidation events.
class InvalidationMetricCallback {
 public:
  using Callback = std::function<void(std::vector<InvalidationEvent>)>;
  static std::shared_ptr<InvalidationMetricCallback> make() {
    return std::make_shared<InvalidationMetricCallback>();
  }
  // Fails with "Invalidation callback already set" when one is installed (which stays).
  void set(Callback callback);
  // Calls the installed callback on this thread; drops the events when there is none.
  void call(std::vector<InvalidationEvent> events) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Callback> callback_;
};

// Lets the write log drop entries only up to the lowest timestamp every manager has processed.
class RetentionCoordinator {
 public:
  RetentionCoordinator(size_t manager_count, Timestamp start_ts, LogOwner log_owner);
  // Records `ts` for the manager; when it is now the lowest of all, enforces the log's retention
  // policy at it. Fails with "at least one manager" when there are none, or with what the log
  // reports.
  void update_and_enforce_retention(size_t manager_id, Timestamp ts);

 private:
  std::mutex ts_mu_;
  std::vector<Timestamp> manager_ts_;
  std::mutex owner_mu_;
  LogOwner log_owner_;
};

// Sizes of the subscription workers; `from_knobs` reads the process's knobs.
struct SubscriptionsConfig {
  size_t num_managers = 1;                           // NUM_SUBSCRIPTION_MANAGERS (at least 1)
  size_t queue_size = 10000;                         // SUBSCRIPTIONS_WORKER_QUEUE_SIZE (at least 1)
  size_t invalidation_delay_threshold = 200;         // SUBSCRIPTION_INVALIDATION_DELAY_THRESHOLD
  uint64_t invalidation_delay_multiplier = 5;        // SUBSCRIPTION_INVALIDATION_DELAY_MULTIPLIER
  uint64_t advance_log_tracing_threshold_secs = 10;  // SUBSCRIPTION_ADVANCE_LOG_TRACING_THRESHOLD
  // Intervals one index's interval map holds at most (lowered only by tests).
  uint32_t max_intervals_per_index = interval_map::IntervalMap::kMaxNodes;

  static SubscriptionsConfig from_knobs();
};

namespace detail {

// A manager's bounded request queue. Senders never wait; the receiver sees the end once every
// sender is gone and the queue is empty.
struct RequestQueue {
  explicit RequestQueue(size_t capacity) : capacity(capacity) {}
  std::mutex mu;
  std::deque<SubscriptionRequest> items;
  size_t capacity;
  size_t senders = 0;
  bool receiver_gone = false;
  runtime::Notify notify;
};

// Keys of registrations whose client dropped every receiver, waiting for the manager.
struct CloseInbox {
  std::mutex mu;
  std::deque<SubscriptionKey> keys;
  runtime::Notify notify;
  void push(SubscriptionKey key);
  std::optional<SubscriptionKey> pop();
};

}  // namespace detail

// The sending side of a manager's request queue; copies are senders too.
class RequestSender {
 public:
  enum class SendResult { Sent, Full, Closed };
  explicit RequestSender(std::shared_ptr<detail::RequestQueue> queue);
  RequestSender(const RequestSender& other) : RequestSender(other.queue_) {}
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();
  // Takes the request only when it returns Sent.
  SendResult try_send(SubscriptionRequest& request);

 private:
  std::shared_ptr<detail::RequestQueue> queue_;
};

// The receiving end of a manager's request queue. Each request taken lowers
// subscription_queue_length_info by one; dropping it closes the queue and lowers the gauge by the
// requests still queued, which are dropped (their subscriptions turn invalid, with no timestamp).
class CountingReceiver {
 public:
  explicit CountingReceiver(std::shared_ptr<detail::RequestQueue> queue);
  CountingReceiver(CountingReceiver&&) noexcept = default;
  CountingReceiver& operator=(CountingReceiver&&) = delete;
  CountingReceiver(const CountingReceiver&) = delete;
  ~CountingReceiver();

  // The next request; none once every sender is gone and the queue is empty.
  runtime::Future<std::optional<SubscriptionRequest>> recv();
  // Without waiting: a request, or none (`closed` tells whether the queue has ended).
  std::optional<SubscriptionRequest> try_recv(bool& closed);
  // Completes after a send or the last sender's departure (maybe at once; check again).
  runtime::Future<void> wait() const;
  // The same as an event, for a wait on several sources; `consume` it once that wait completed.
  std::shared_ptr<runtime::AsyncEvent> notify_event() const;
  void consume(const std::shared_ptr<runtime::AsyncEvent>& event) const;

 private:
  std::shared_ptr<detail::RequestQueue> queue_;
};

// A bounded request queue: its sender and its receiver.
std::pair<RequestSender, CountingReceiver> request_channel(size_t capacity);

class SubscriptionManager {
 public:
  SubscriptionManager(size_t id, LogReader log, std::shared_ptr<RetentionCoordinator> retention,
                      Timestamp start_ts,
                      std::shared_ptr<InvalidationMetricCallback> invalidation_callback,
                      runtime::RuntimePtr rt, SubscriptionsConfig config = {});
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;
  // Drops every registered sender: each subscription still held turns invalid with no timestamp.
  ~SubscriptionManager();

  // Registers the token's reads and adopts the subscription; returns its id. A token that a write
  // up to `processed_ts` overlaps (or that the log can no longer refresh) is not registered: its
  // subscription turns invalid (with that write's timestamp) and none is returned. Errors (a
  // failed refresh, an interval map out of room) leave nothing registered and the subscription
  // invalid with no timestamp.
  std::optional<SubscriberId> subscribe(Token token, SubscriptionSender sender,
                                        bool invalidate_immediately);
  // A client went away: unregisters the subscriber unless its slot was emptied or reused since.
  void remove(SubscriptionKey key);
  // Unregisters the subscriber in slot `id` (which must be occupied), invalid at `invalid_ts`;
  // with a delay, only the wake-up of its waiters is late.
  void _remove(SubscriberId id, std::optional<runtime::Duration> delay,
               std::optional<Timestamp> invalid_ts);

  // Matches the writes after `processed_ts` up to `next_ts`, unregisters the overlapped
  // subscribers and moves `processed_ts` to `next_ts`.
  void advance_log(Timestamp next_ts);

  Timestamp processed_ts() const;

  // The worker loop: serves removals, registrations and log advances (checked in that order each
  // time it wakes) until every request sender is gone.
  static runtime::Future<void> run_worker(std::unique_ptr<SubscriptionManager> manager,
                                          CountingReceiver receiver);

  // Introspection (tests, diagnostics).
  size_t num_subscribers() const noexcept { return num_subscribers_; }
  size_t num_indexes() const noexcept { return index_subscriptions_.size(); }
  size_t text_filter_len() const noexcept { return text_subscriptions_.filter_len(); }
  // The next registration key the close waits yielded, if any (the worker takes these itself).
  std::optional<SubscriptionKey> take_closed_key() { return close_inbox_->pop(); }

 private:
  // The key of a read group in the interval maps and text tries.
  using GroupId = interval_map::Subscriber;
  struct Subscriber {
    std::unique_ptr<SubscriptionSender> sender;
    uint64_t seq = 0;
    bool invalidate_immediately = false;
    GroupId group = 0;
    // Where this subscriber sits in its group's member list.
    size_t member_index = 0;
  };
  // The subscribers registered with one read set (the same object), entered in the maps once.
  struct ReadGroup {
    std::shared_ptr<const ReadSet> reads;
    std::vector<SubscriberId> members;
  };
  struct IndexSubscription {
    common::types::IndexedFields fields;
    interval_map::IntervalMap map;
  };
  struct Invalidation {
    Timestamp ts;
    std::optional<WriteSource> source;
    value::TabletId tablet_id;
  };

  SubscriberId next_slot() const;
  // The group of `reads`, entered in every index map and text trie when it is new. Fails (nothing
  // entered) when an index's map is full.
  GroupId join_group(const std::shared_ptr<const ReadSet>& reads);
  // Takes the subscriber out of its group; the last member takes the group's reads out of the
  // maps.
  void leave_group(SubscriberId id, const Subscriber& subscriber);
  // Enters the reads under `id` in every index map, or none of them (false when a map is full).
  bool insert_index_reads(GroupId id, const ReadSet& reads,
                          std::optional<TabletIndexName>& full_index);
  void remove_index_reads(GroupId id, const ReadSet& reads);
  void add_close_wait(SubscriptionKey key, const SubscriptionSender& sender);
  static void record(std::map<GroupId, Invalidation>& invalidations, GroupId id, Timestamp ts,
                     const WriteSource& source, const value::TabletId& tablet);
  void log_slow_advance(Timestamp next_ts, runtime::Duration elapsed) const;

  size_t id_;
  LogReader log_;
  std::shared_ptr<RetentionCoordinator> retention_;
  std::shared_ptr<InvalidationMetricCallback> invalidation_callback_;
  runtime::RuntimePtr rt_;
  SubscriptionsConfig config_;
  std::shared_ptr<std::atomic<int64_t>> processed_ts_;
  std::vector<std::optional<Subscriber>> subscribers_;
  std::vector<SubscriberId> free_slots_;
  size_t num_subscribers_ = 0;
  std::vector<std::optional<ReadGroup>> groups_;
  std::vector<GroupId> free_groups_;
  // The group of each registered read set, by the set's address (the group holds the set).
  std::unordered_map<const ReadSet*, GroupId> group_of_reads_;
  std::map<TabletIndexName, IndexSubscription> index_subscriptions_;
  TextSearchSubscriptions text_subscriptions_;
  uint64_t next_seq_ = 0;
  std::shared_ptr<detail::CloseInbox> close_inbox_ = std::make_shared<detail::CloseInbox>();
};

// The handle through which the rest of the system subscribes. Copies share the workers; once
// every copy is gone the workers end by themselves.
class SubscriptionsClient {
 public:
  // A subscription to the token's reads, valid from the log's newest timestamp on; invalid from
  // the start (no error) when a newer write overlaps the reads or the log no longer reaches back
  // to the token. Never waits: fails with "SubscriptionsWorkerFullError" when the chosen
  // manager's queue is full and with "Database Shutting Down" when its worker has ended.
  Subscription subscribe(Token token, bool invalidate_immediately) const;
  // Asks every worker task to stop (does not wait for them).
  void shutdown() const;

 private:
  friend class SubscriptionsWorker;
  struct Inner;
  explicit SubscriptionsClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class SubscriptionsWorker {
 public:
  // Starts one "subscription_worker" task per manager, all from the log's newest timestamp. The
  // log owner moves into the retention coordinator.
  static SubscriptionsClient start(
      LogOwner log_owner, LogReader log, runtime::RuntimePtr rt,
      std::shared_ptr<InvalidationMetricCallback> invalidation_callback);
  static SubscriptionsClient start(
      LogOwner log_owner, LogReader log, runtime::RuntimePtr rt,
      std::shared_ptr<InvalidationMetricCallback> invalidation_callback,
      SubscriptionsConfig config);
};

// The writes of every index in the snapshot with timestamps in [from, to]: `database_fn(name,
// range)` per database index in name order, then `text_fn(name, range)` per text index; each
// range is a PersistentMap range of (timestamp, write) entries. Fails (out of retention) when the
// snapshot no longer holds every write at or after `from`.
template <typename DatabaseFn, typename TextFn>
void for_each_index(const WriteLog& snapshot, Timestamp from, Timestamp to,
                    DatabaseFn&& database_fn, TextFn&& text_fn) {
  if (!(snapshot.purged_ts() < from)) {
    throw OutOfRetentionError{from, snapshot.purged_ts()}.to_error();
  }
  for (const auto& [name, writes] : snapshot.database_writes()) {
    database_fn(name, IndexWrites<DatabaseIndexWrite>::subrange(writes.lower_bound(from),
                                                                writes.upper_bound(to)));
  }
  for (const auto& [name, writes] : snapshot.text_writes()) {
    text_fn(name, IndexWrites<TextIndexWrite>::subrange(writes.lower_bound(from),
                                                        writes.upper_bound(to)));
  }
}

}  // namespace quorva::database
