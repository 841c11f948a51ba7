#include "database/subscription_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "metrics/timer.h"

namespace quorva::database {

namespace {

constexpr std::string_view kTarget = "database::subscription";

// How many queued items the worker serves in a row before it lets other tasks run.
constexpr int kTurnsBeforeYield = 64;

std::vector<common::interval::Interval> intervals_of(const common::interval::IntervalSet& set) {
  std::vector<common::interval::Interval> out;
  if (set.is_all()) {
    out.push_back(common::interval::Interval::all());
    return out;
  }
  out.reserve(set.interval_count());
  auto it = set.iter();
  while (auto interval = it.next()) out.push_back(interval->to_owned());
  return out;
}

// An invalidation of more subscribers than this wakes them from tasks on the runtime's threads,
// this many a task, once every one of them is marked invalid; a smaller one wakes each as it goes.
constexpr size_t kWakeBatch = 128;

// While `advance_log` collects the senders it removes without delay (to wake them in batches),
// where they go; none otherwise. The advance runs without suspending, on one thread.
thread_local std::vector<SubscriptionSender>* woken_later = nullptr;

// Points `woken_later` at a list for its lifetime.
class CollectWokenLater {
 public:
  explicit CollectWokenLater(std::vector<SubscriptionSender>* list) { woken_later = list; }
  ~CollectWokenLater() { woken_later = nullptr; }
  CollectWokenLater(const CollectWokenLater&) = delete;
  CollectWokenLater& operator=(const CollectWokenLater&) = delete;
};

// Drops the senders, which wakes their waiters: waking a session posts to its strand, which may
// wake a thread, and done for thousands of sessions one after the other that is most of an
// invalidation's time. Batches of them are dropped from tasks posted to the runtime's executor
// instead, side by side; a few are dropped here.
void wake_in_batches(runtime::Runtime& rt, std::vector<SubscriptionSender> senders) {
  if (senders.size() <= kWakeBatch) return;
  auto executor = rt.executor();
  for (size_t begin = 0; begin < senders.size(); begin += kWakeBatch) {
    const size_t end = std::min(senders.size(), begin + kWakeBatch);
    auto batch = std::make_shared<std::vector<SubscriptionSender>>();
    batch->reserve(end - begin);
    for (size_t i = begin; i < end; ++i) batch->push_back(std::move(senders[i]));
    // The batch goes with the task, also when the executor drops the task unrun.
    boost::asio::post(executor, [batch = std::move(batch)]() mutable { batch.reset(); });
  }
}

// a × b × c, saturating: the splay bound comes from knobs and must not wrap.
uint64_t saturating_product(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0;
  uint64_t abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return abc;
}

}  // namespace

namespace metrics {

void log_subscription_queue_length_delta(double delta) {
  SUBSCRIPTION_QUEUE_LENGTH_INFO->value().add(delta);
  SUBSCRIPTION_QUEUE_LENGTH_INFO->stamp();
}

errors::ErrorMetadata subscriptions_worker_full_error() {
  quorva::metrics::log_counter(*SUBSCRIPTIONS_WORKER_FULL_TOTAL, 1);
  return errors::ErrorMetadata::overloaded(
      "SubscriptionsWorkerFullError",
      "Too many concurrent subscription requests in a short period of time. Reduce the number of "
      "subscriptions or throttle them to avoid errors.");
}

}  // namespace metrics

// ---- InvalidationMetricCallback

void InvalidationMetricCallback::set(Callback callback) {
  std::lock_guard lock(mu_);
  if (callback_) throw errors::Error("Invalidation callback already set");
  callback_ = std::make_shared<const Callback>(std::move(callback));
}

void InvalidationMetricCallback::call(std::vector<InvalidationEvent> events) const {
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  // Called outside the lock, so a callback may look at the slot itself.
  if (callback) (*callback)(std::move(events));
}

// ---- RetentionCoordinator

RetentionCoordinator::RetentionCoordinator(size_t manager_count, Timestamp start_ts,
                                           LogOwner log_owner)
    : manager_ts_(manager_count, start_ts), log_owner_(std::move(log_owner)) {}

void RetentionCoordinator::update_and_enforce_retention(size_t manager_id, Timestamp ts) {
  Timestamp min = Timestamp::min();
  {
    std::lock_guard lock(ts_mu_);
    if (manager_ts_.empty()) throw errors::Error("at least one manager");
    QUORVA_CHECK(manager_id < manager_ts_.size(), "subscription manager id out of range");
    manager_ts_[manager_id] = ts;
    min = *std::min_element(manager_ts_.begin(), manager_ts_.end());
  }
  if (ts != min) return;
  std::lock_guard lock(owner_mu_);
  log_owner_.enforce_retention_policy(ts);
}

// ---- SubscriptionsConfig

SubscriptionsConfig SubscriptionsConfig::from_knobs() {
  namespace knobs = common::knobs;
  SubscriptionsConfig c;
  // Both must be at least 1: the client divides by the number of managers, and a queue needs
  // room for one request.
  c.num_managers = std::max<size_t>(1, knobs::NUM_SUBSCRIPTION_MANAGERS.get());
  c.queue_size = std::max<size_t>(1, knobs::SUBSCRIPTIONS_WORKER_QUEUE_SIZE.get());
  c.invalidation_delay_threshold = knobs::SUBSCRIPTION_INVALIDATION_DELAY_THRESHOLD.get();
  c.invalidation_delay_multiplier = knobs::SUBSCRIPTION_INVALIDATION_DELAY_MULTIPLIER.get();
  c.advance_log_tracing_threshold_secs = knobs::SUBSCRIPTION_ADVANCE_LOG_TRACING_THRESHOLD.get();
  return c;
}

// ---- Request queue

namespace detail {

void CloseInbox::push(SubscriptionKey key) {
  {
    std::lock_guard lock(mu);
    keys.push_back(key);
  }
  notify.notify();
}

std::optional<SubscriptionKey> CloseInbox::pop() {
  std::lock_guard lock(mu);
  if (keys.empty()) return std::nullopt;
  SubscriptionKey key = keys.front();
  keys.pop_front();
  return key;
}

}  // namespace detail

RequestSender::RequestSender(std::shared_ptr<detail::RequestQueue> queue)
    : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->senders;
}

RequestSender::~RequestSender() {
  bool last = false;
  {
    std::lock_guard lock(queue_->mu);
    last = --queue_->senders == 0;
  }
  if (last) queue_->notify.notify();
}

RequestSender::SendResult RequestSender::try_send(SubscriptionRequest& request) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receiver_gone) return SendResult::Closed;
    if (queue_->items.size() >= queue_->capacity) return SendResult::Full;
    queue_->items.push_back(std::move(request));
  }
  queue_->notify.notify();
  return SendResult::Sent;
}

CountingReceiver::CountingReceiver(std::shared_ptr<detail::RequestQueue> queue)
    : queue_(std::move(queue)) {}

CountingReceiver::~CountingReceiver() {
  if (!queue_) return;  // moved from
  std::deque<SubscriptionRequest> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->receiver_gone = true;
    dropped.swap(queue_->items);
  }
  if (!dropped.empty())
    metrics::log_subscription_queue_length_delta(-static_cast<double>(dropped.size()));
  // `dropped` goes out of scope here, outside the lock: each sender's drop invalidates its
  // subscription and wakes its waiters.
}

std::optional<SubscriptionRequest> CountingReceiver::try_recv(bool& closed) {
  std::optional<SubscriptionRequest> out;
  {
    std::lock_guard lock(queue_->mu);
    closed = false;
    if (queue_->items.empty()) {
      closed = queue_->senders == 0;
      return std::nullopt;
    }
    out.emplace(std::move(queue_->items.front()));
    queue_->items.pop_front();
  }
  metrics::log_subscription_queue_length_delta(-1);
  return out;
}

runtime::Future<void> CountingReceiver::wait() const {
  std::shared_ptr<detail::RequestQueue> queue = queue_;
  co_await queue->notify.wait();
}

std::shared_ptr<runtime::AsyncEvent> CountingReceiver::notify_event() const {
  return queue_->notify.event();
}

void CountingReceiver::consume(const std::shared_ptr<runtime::AsyncEvent>& event) const {
  queue_->notify.consume(event);
}

runtime::Future<std::optional<SubscriptionRequest>> CountingReceiver::recv() {
  for (;;) {
    bool closed = false;
    std::optional<SubscriptionRequest> request = try_recv(closed);
    if (request || closed) co_return request;
    co_await wait();
  }
}

std::pair<RequestSender, CountingReceiver> request_channel(size_t capacity) {
  auto queue = std::make_shared<detail::RequestQueue>(std::max<size_t>(1, capacity));
  return {RequestSender(queue), CountingReceiver(queue)};
}

// ---- SubscriptionManager

SubscriptionManager::SubscriptionManager(
    size_t id, LogReader log, std::shared_ptr<RetentionCoordinator> retention, Timestamp start_ts,
    std::shared_ptr<InvalidationMetricCallback> invalidation_callback, runtime::RuntimePtr rt,
    SubscriptionsConfig config)
    : id_(id),
      log_(std::move(log)),
      retention_(std::move(retention)),
      invalidation_callback_(std::move(invalidation_callback)),
      rt_(std::move(rt)),
      config_(config),
      processed_ts_(
          std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(start_ts.nanos()))) {}

SubscriptionManager::~SubscriptionManager() {
  // Each sender's drop marks its subscription invalid with no timestamp and wakes its waiters.
  subscribers_.clear();
}

Timestamp SubscriptionManager::processed_ts() const {
  const int64_t v = processed_ts_->load(std::memory_order_acquire);
  QUORVA_CHECK(v >= 0 && static_cast<uint64_t>(v) <= Timestamp::max().nanos(),
               "only valid Timestamp values are written to processed_ts");
  return Timestamp::from_u64(static_cast<uint64_t>(v));
}

SubscriberId SubscriptionManager::next_slot() const {
  return free_slots_.empty() ? subscribers_.size() : free_slots_.back();
}

bool SubscriptionManager::insert_index_reads(GroupId id, const ReadSet& reads,
                                             std::optional<TabletIndexName>& full_index) {
  std::vector<const TabletIndexName*> inserted;
  for (const auto& [name, index_reads] : reads.indexed()) {
    auto it = index_subscriptions_.find(name);
    if (it == index_subscriptions_.end()) {
      uint64_t seed = rt_->rng()->next_u64();
      it = index_subscriptions_
               .emplace(name, IndexSubscription{index_reads.fields,
                                                interval_map::IntervalMap(
                                                    seed, config_.max_intervals_per_index)})
               .first;
    }
    if (it->second.map.insert(id, intervals_of(index_reads.intervals)) ==
        interval_map::InsertResult::TooFull) {
      // The map took this subscriber back out itself; undo the indexes entered before it, so
      // that no interval stays behind without a subscriber.
      if (it->second.map.subscriber_count() == 0) index_subscriptions_.erase(it);
      for (const TabletIndexName* done : inserted) {
        auto entry = index_subscriptions_.find(*done);
        entry->second.map.remove(id);
        if (entry->second.map.subscriber_count() == 0) index_subscriptions_.erase(entry);
      }
      full_index = name;
      return false;
    }
    inserted.push_back(&name);
  }
  return true;
}

void SubscriptionManager::remove_index_reads(GroupId id, const ReadSet& reads) {
  for (const auto& [name, index_reads] : reads.indexed()) {
    auto it = index_subscriptions_.find(name);
    if (it == index_subscriptions_.end()) {
      QUORVA_PANIC(fmt::format("Missing index entry for {}", name.to_string()));
    }
    it->second.map.remove(id);
    if (it->second.map.subscriber_count() == 0) index_subscriptions_.erase(it);
  }
}

SubscriptionManager::GroupId SubscriptionManager::join_group(
    const std::shared_ptr<const ReadSet>& reads) {
  if (auto it = group_of_reads_.find(reads.get()); it != group_of_reads_.end()) return it->second;
  const GroupId id = free_groups_.empty() ? groups_.size() : free_groups_.back();
  std::optional<TabletIndexName> full_index;
  if (!insert_index_reads(id, *reads, full_index)) {
    throw errors::Error(
        fmt::format("Subscription intervals for index {} exceed the capacity of its interval map",
                    full_index->to_string()));
  }
  for (const auto& [name, search_reads] : reads->search()) {
    text_subscriptions_.insert(id, name, *search_reads);
  }
  if (id == groups_.size()) {
    groups_.emplace_back();
  } else {
    free_groups_.pop_back();
  }
  groups_[id].emplace(ReadGroup{reads, {}});
  group_of_reads_.emplace(reads.get(), id);
  return id;
}

void SubscriptionManager::leave_group(SubscriberId id, const Subscriber& subscriber) {
  QUORVA_CHECK(subscriber.group < groups_.size() && groups_[subscriber.group],
               "a subscriber's read group is registered");
  ReadGroup& group = *groups_[subscriber.group];
  QUORVA_CHECK(subscriber.member_index < group.members.size() &&
                   group.members[subscriber.member_index] == id,
               "a subscriber is where its read group lists it");
  // The last member takes this one's place.
  const SubscriberId moved = group.members.back();
  group.members[subscriber.member_index] = moved;
  group.members.pop_back();
  if (moved != id) subscribers_[moved]->member_index = subscriber.member_index;
  if (!group.members.empty()) return;

  std::shared_ptr<const ReadSet> reads = std::move(group.reads);
  groups_[subscriber.group].reset();
  free_groups_.push_back(subscriber.group);
  group_of_reads_.erase(reads.get());
  remove_index_reads(subscriber.group, *reads);
  for (const auto& [name, search_reads] : reads->search()) {
    text_subscriptions_.remove(subscriber.group, name, *search_reads);
  }
}

void SubscriptionManager::add_close_wait(SubscriptionKey key, const SubscriptionSender& sender) {
  // The wait completes once the client has dropped every receiver; the key then reaches the
  // worker through the inbox. A manager that is gone by then is not woken.
  std::weak_ptr<detail::CloseInbox> inbox = close_inbox_;
  sender.channel()->receivers_gone->async_wait(
      boost::asio::bind_executor(rt_->executor(), [inbox, key](boost::system::error_code ec) {
        if (ec) return;
        if (auto live = inbox.lock()) live->push(key);
      }));
}

std::optional<SubscriberId> SubscriptionManager::subscribe(Token token, SubscriptionSender sender,
                                                           bool invalidate_immediately) {
  quorva::metrics::log_distribution(*metrics::SUBSCRIPTION_QUEUE_LAG_SECONDS,
                                    log_.max_ts().secs_since_f64(token.ts()));
  const Timestamp processed = processed_ts();
  if (token.ts() < processed) {
    // On failure `sender` is dropped as this unwinds: invalid with no timestamp.
    RefreshOutcome outcome = log_.refresh_token(token.reads(), token.ts(), processed);
    if (auto* refused = std::get_if<RefreshRefused>(&outcome)) {
      sender.validity()->invalidate(refused->invalid_ts);
      return std::nullopt;
    }
    token = std::get<Token>(std::move(outcome));
    QUORVA_CHECK(!(token.ts() < processed), "assertion failed: token.ts() >= processed_ts");
  }

  const SubscriberId id = next_slot();
  const GroupId group = join_group(token.reads());
  const uint64_t seq = next_seq_++;

  QUORVA_CHECK(sender.validity()->is_valid(), "cannot adopt an invalid subscription!");
  sender.validity()->share_valid_ts(processed_ts_);

  if (id == subscribers_.size()) {
    subscribers_.emplace_back();
  } else {
    free_slots_.pop_back();
  }
  std::vector<SubscriberId>& members = groups_[group]->members;
  subscribers_[id].emplace(Subscriber{std::make_unique<SubscriptionSender>(std::move(sender)), seq,
                                      invalidate_immediately, group, members.size()});
  members.push_back(id);
  ++num_subscribers_;
  add_close_wait(SubscriptionKey{id, seq}, *subscribers_[id]->sender);
  return id;
}

void SubscriptionManager::remove(SubscriptionKey key) {
  if (key.id >= subscribers_.size() || !subscribers_[key.id]) return;
  // A larger seq: the slot was reused after this registration ended.
  if (subscribers_[key.id]->seq != key.seq) return;
  _remove(key.id, std::nullopt, std::nullopt);
}

void SubscriptionManager::_remove(SubscriberId id, std::optional<runtime::Duration> delay,
                                  std::optional<Timestamp> invalid_ts) {
  QUORVA_CHECK(id < subscribers_.size() && subscribers_[id], "removing an empty subscriber slot");
  Subscriber subscriber = std::move(*subscribers_[id]);
  subscribers_[id].reset();
  free_slots_.push_back(id);
  --num_subscribers_;

  leave_group(id, subscriber);
  subscriber.sender->validity()->invalidate(invalid_ts);
  if (delay) {
    SubscriptionSender::drop_with_delay(std::move(*subscriber.sender), rt_, *delay);
  } else if (woken_later != nullptr) {
    woken_later->push_back(std::move(*subscriber.sender));
  }
  // Otherwise the sender is dropped here, which wakes the waiters now.
}

void SubscriptionManager::record(std::map<GroupId, Invalidation>& invalidations, GroupId id,
                                 Timestamp ts, const WriteSource& source,
                                 const value::TabletId& tablet) {
  auto it = invalidations.find(id);
  if (it == invalidations.end()) {
    invalidations.emplace(id, Invalidation{ts, source, tablet});
  } else if (ts < it->second.ts) {
    // Each subscriber keeps its earliest overlapping write; ties keep the first one recorded.
    it->second = Invalidation{ts, source, tablet};
  }
}

void SubscriptionManager::log_slow_advance(Timestamp next_ts, runtime::Duration elapsed) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(kTarget, "[{} advance_log] Duration {}ms, indexes: {}, search filters: {}",
            next_ts.display(), ms, index_subscriptions_.size(), text_subscriptions_.filter_len());
  size_t total = 0;
  std::string by_index = "{";
  for (const auto& [name, entry] : index_subscriptions_) {
    total += entry.map.subscriber_count();
    if (by_index.size() > 1) by_index += ", ";
    by_index += fmt::format("{}: {}", name.to_string(), entry.map.subscriber_count());
  }
  by_index += "}";
  log::info(kTarget, "`[{} advance_log] Subscription map size: {}", next_ts.display(), total);
  log::info(kTarget, "[{} advance_log] Subscribers by index {}", next_ts.display(), by_index);
}

void SubscriptionManager::advance_log(Timestamp next_ts) {
  quorva::metrics::Timer update_timer(*metrics::DATABASE_SUBSCRIPTIONS_UPDATE_SECONDS);
  const Timestamp processed = processed_ts();
  const Timestamp from = processed.succ();
  // Checked before the walk too: the walk's ranges need from <= next_ts + 1.
  QUORVA_CHECK(processed <= next_ts, "assertion failed: processed_ts <= next_ts");

  const runtime::Instant started = rt_->monotonic_now();
  std::optional<quorva::metrics::Timer> iterate_timer;
  iterate_timer.emplace(*metrics::SUBSCRIPTION_LOG_ITERATE_SECONDS);
  // Per read group hit, its earliest overlapping write.
  std::map<GroupId, Invalidation> group_invalidations;
  uint64_t processed_updates = 0;

  const WriteLog snapshot = log_.snapshot();
  for_each_index(
      snapshot, from, next_ts,
      [&](const TabletIndexName& name, const auto& writes) {
        auto entry = index_subscriptions_.find(name);
        if (entry == index_subscriptions_.end()) return;
        const interval_map::IntervalMap& map = entry->second.map;
        const value::TabletId& tablet = name.table();
        // The written keys (old, then new, of each write in log order) go to the map a batch at
        // a time, whose lookups overlap their cache misses; each key keeps the commit that wrote
        // it. A batch makes the very calls, in the very order, of one query per key, so `record`
        // sees the hits it would see key by key.
        constexpr size_t kBatchKeys = 256;
        std::vector<interval_map::KeyBytes> keys;
        std::vector<const WriteInIndex<DatabaseIndexWrite>*> writers;
        auto flush = [&] {
          map.query_batch(keys, [&](size_t i, SubscriberId id) {
            record(group_invalidations, id, writers[i]->ts, writers[i]->source, tablet);
          });
          keys.clear();
          writers.clear();
        };
        auto add = [&](const decltype(DatabaseIndexWrite::old_key)& key,
                       const WriteInIndex<DatabaseIndexWrite>& writer) {
          if (!key) return;
          keys.push_back(key->as_span());
          writers.push_back(&writer);
          if (keys.size() == kBatchKeys) flush();
        };
        for (const auto& [ts, write_in_index] : writes) {
          for (const DatabaseIndexWrite& write : write_in_index->writes) {
            ++processed_updates;
            add(write.old_key, *write_in_index);
            add(write.new_key, *write_in_index);
          }
        }
        flush();
      },
      [&](const TabletIndexName& name, const auto& writes) {
        const search::TextSearchSubscription* subscription = text_subscriptions_.get(name);
        if (subscription == nullptr) return;
        const value::TabletId& tablet = name.table();
        for (const auto& [ts, write_entry] : writes) {
          const auto& write_in_index = write_entry;  // captured below (clang 14: not a binding)
          for (const TextIndexWrite& write : write_in_index->writes) {
            ++processed_updates;
            auto hit = [&](SubscriberId id) {
              record(group_invalidations, id, write_in_index->ts, write_in_index->source, tablet);
            };
            // Filter matches first, then token matches, for the old value and then the new.
            for (const auto* value : {&write.old_value, &write.new_value}) {
              if (!value->has_value()) continue;
              TextSearchSubscriptions::add_filter_conditions_matches(*subscription, **value, hit);
              TextSearchSubscriptions::add_fuzzy_matches(*subscription, **value, hit);
            }
          }
        }
      });
  quorva::metrics::log_distribution(*metrics::SUBSCRIPTION_LOG_PROCESSED_UPDATES,
                                    static_cast<double>(processed_updates));

  const runtime::Duration elapsed = rt_->monotonic_now() - started;
  if (elapsed > std::chrono::seconds(config_.advance_log_tracing_threshold_secs)) {
    log_slow_advance(next_ts, elapsed);
  }

  iterate_timer.reset();
  quorva::metrics::Timer invalidate_timer(*metrics::SUBSCRIPTION_LOG_INVALIDATE_SECONDS);
  // Each member of a group hit is invalidated by the group's write, in subscriber order; the
  // invalidations are counted per (write source, tablet), a group's members at once.
  using CountKey = std::pair<std::optional<std::string>, value::TabletId>;
  std::map<CountKey, InvalidationEvent> counts;
  std::vector<std::pair<SubscriberId, Invalidation>> invalidations;
  for (const auto& [group_id, invalidation] : group_invalidations) {
    if (group_id >= groups_.size() || !groups_[group_id]) throw errors::Error("Missing subscriber");
    const std::vector<SubscriberId>& members = groups_[group_id]->members;
    for (const SubscriberId member : members) invalidations.emplace_back(member, invalidation);
    CountKey key{
        invalidation.source ? std::optional(invalidation.source->display_name()) : std::nullopt,
        invalidation.tablet_id};
    auto [event, inserted] = counts.try_emplace(
        std::move(key), InvalidationEvent{invalidation.source, invalidation.tablet_id, 0});
    event->second.count += members.size();
  }
  std::sort(invalidations.begin(), invalidations.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const uint64_t n = invalidations.size();
  const uint64_t max_delay_ms =
      saturating_product(n, config_.invalidation_delay_multiplier, config_.num_managers);
  const bool splay = n > config_.invalidation_delay_threshold;
  if (splay) {
    log::info(kTarget,
              "Splaying subscription invalidations since there are {} subscriptions to "
              "invalidate. The threshold is {}. Splaying up to {} ms",
              n, config_.invalidation_delay_threshold, max_delay_ms);
  }
  std::unique_ptr<runtime::Rng> rng = splay ? rt_->rng() : nullptr;

  std::vector<SubscriptionSender> wake_later;
  std::optional<CollectWokenLater> collecting;
  if (n > kWakeBatch) {
    wake_later.reserve(n);
    collecting.emplace(&wake_later);
  }
  for (auto& [id, invalidation] : invalidations) {
    std::optional<runtime::Duration> delay;
    if (splay) {
      if (id >= subscribers_.size() || !subscribers_[id]) throw errors::Error("Missing subscriber");
      if (!subscribers_[id]->invalidate_immediately) {
        const uint64_t r = rng->next_u64();
        const uint64_t ms =
            max_delay_ms == std::numeric_limits<uint64_t>::max() ? r : r % (max_delay_ms + 1);
        // Durations hold about 292 years of nanoseconds; a larger bound is cut there.
        const uint64_t cap = static_cast<uint64_t>(runtime::Duration::max().count() / 1'000'000);
        delay = std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, cap)));
      }
    }
    _remove(id, delay, invalidation.ts);
  }
  collecting.reset();
  wake_in_batches(*rt_, std::move(wake_later));
  quorva::metrics::log_distribution(*metrics::SUBSCRIPTION_INVALIDATION_UPDATES,
                                    static_cast<double>(n));

  if (!counts.empty() && invalidation_callback_) {
    std::vector<InvalidationEvent> events;
    events.reserve(counts.size());
    for (auto& [key, event] : counts) events.push_back(std::move(event));
    invalidation_callback_->call(std::move(events));
  }

  QUORVA_CHECK(processed_ts() <= next_ts, "assertion failed: processed_ts <= next_ts");
  processed_ts_->store(static_cast<int64_t>(next_ts.nanos()), std::memory_order_release);
  invalidate_timer.finish();

  quorva::metrics::Timer retention_timer(*metrics::SUBSCRIPTION_LOG_ENFORCE_RETENTION_SECONDS);
  retention_->update_and_enforce_retention(id_, next_ts);
}

runtime::Future<void> SubscriptionManager::run_worker(std::unique_ptr<SubscriptionManager> manager,
                                                      CountingReceiver receiver) {
  log::info(kTarget, "Starting subscriptions worker");
  int turns = 0;
  for (;;) {
    const Timestamp processed = manager->processed_ts();
    if (++turns >= kTurnsBeforeYield) {
      // A long run of queued work must not hold the thread from other tasks.
      turns = 0;
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    std::optional<errors::Error> failure;

    // a. a client dropped its subscription.
    if (auto key = manager->close_inbox_->pop()) {
      manager->remove(*key);
      continue;
    }
    // b. a registration.
    bool closed = false;
    if (auto request = receiver.try_recv(closed)) {
      try {
        manager->subscribe(std::move(request->token), std::move(request->sender),
                           request->invalidate_immediately);
      } catch (errors::Error& e) {
        failure.emplace(std::move(e));
      }
      if (failure) co_await errors::report_error(*failure);
      continue;
    }
    if (closed) {
      log::info(kTarget, "All clients have gone away, shutting down subscriptions worker...");
      co_return;
    }
    // c. new commits in the log.
    const Timestamp max_ts = manager->log_.max_ts();
    if (processed < max_ts) {
      try {
        manager->advance_log(max_ts);
      } catch (errors::Error& e) {
        failure.emplace(std::move(e));
      }
      if (failure) co_await errors::report_error(*failure);
      continue;
    }
    turns = 0;
    // One wait on the three sources; each is checked again at the top of the loop.
    std::shared_ptr<detail::CloseInbox> inbox = manager->close_inbox_;
    std::shared_ptr<runtime::AsyncEvent> higher = manager->log_.higher_ts_event(processed);
    if (!higher) continue;
    std::shared_ptr<runtime::AsyncEvent> dropped = inbox->notify.event();
    std::shared_ptr<runtime::AsyncEvent> requested = receiver.notify_event();
    // (The list is built before the co_await: g++ 12 mishandles a braced list inside one.)
    std::vector<std::shared_ptr<runtime::AsyncEvent>> sources{dropped, requested, higher};
    co_await runtime::AsyncEvent::wait_any(std::move(sources));
    inbox->notify.consume(dropped);
    receiver.consume(requested);
  }
}

// ---- SubscriptionsClient

struct SubscriptionsClient::Inner {
  std::vector<RequestSender> senders;
  std::mutex handles_mu;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> worker_handles;
  LogReader log;
  std::atomic<uint64_t> next_manager{0};

  Inner(std::vector<RequestSender> senders,
        std::vector<std::unique_ptr<runtime::SpawnHandle>> handles, LogReader log)
      : senders(std::move(senders)), worker_handles(std::move(handles)), log(std::move(log)) {}

  ~Inner() {
    // The senders go first, so that each worker sees its queue end and stops by itself; the
    // handles are then let go without stopping the tasks.
    senders.clear();
    std::lock_guard lock(handles_mu);
    for (auto& handle : worker_handles) runtime::detach(std::move(handle));
  }
};

Subscription SubscriptionsClient::subscribe(Token token, bool invalidate_immediately) const {
  RefreshOutcome outcome = inner_->log.refresh_reads_until_max_ts(token.reads(), token.ts());
  if (auto* refused = std::get_if<RefreshRefused>(&outcome)) {
    return Subscription::invalid(refused->invalid_ts);
  }
  Token refreshed = std::get<Token>(std::move(outcome));
  auto [subscription, sender] = Subscription::make(refreshed.ts());
  SubscriptionRequest request{std::move(refreshed), std::move(sender), invalidate_immediately};

  metrics::log_subscription_queue_length_delta(1);
  const uint64_t i =
      inner_->next_manager.fetch_add(1, std::memory_order_relaxed) % inner_->senders.size();
  switch (inner_->senders[i].try_send(request)) {
    case RequestSender::SendResult::Sent:
      return std::move(subscription);
    case RequestSender::SendResult::Closed:
      metrics::log_subscription_queue_length_delta(-1);
      throw metrics::shutdown_error();
    case RequestSender::SendResult::Full:
      metrics::log_subscription_queue_length_delta(-1);
      throw errors::Error(metrics::subscriptions_worker_full_error());
  }
  QUORVA_PANIC("unreachable send result");
}

void SubscriptionsClient::shutdown() const {
  std::lock_guard lock(inner_->handles_mu);
  for (auto& handle : inner_->worker_handles) {
    if (handle) handle->shutdown();
  }
}

// ---- SubscriptionsWorker

SubscriptionsClient SubscriptionsWorker::start(
    LogOwner log_owner, LogReader log, runtime::RuntimePtr rt,
    std::shared_ptr<InvalidationMetricCallback> invalidation_callback) {
  return start(std::move(log_owner), std::move(log), std::move(rt),
               std::move(invalidation_callback), SubscriptionsConfig::from_knobs());
}

SubscriptionsClient SubscriptionsWorker::start(
    LogOwner log_owner, LogReader log, runtime::RuntimePtr rt,
    std::shared_ptr<InvalidationMetricCallback> invalidation_callback, SubscriptionsConfig config) {
  config.num_managers = std::max<size_t>(1, config.num_managers);
  config.queue_size = std::max<size_t>(1, config.queue_size);
  const Timestamp start_ts = log.max_ts();
  auto retention =
      std::make_shared<RetentionCoordinator>(config.num_managers, start_ts, std::move(log_owner));
  std::vector<RequestSender> senders;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
  senders.reserve(config.num_managers);
  for (size_t i = 0; i < config.num_managers; ++i) {
    auto [sender, receiver] = request_channel(config.queue_size);
    auto manager = std::make_unique<SubscriptionManager>(i, log, retention, start_ts,
                                                         invalidation_callback, rt, config);
    handles.push_back(
        rt->spawn(runtime::task_names::kSubscriptionWorker,
                  SubscriptionManager::run_worker(std::move(manager), std::move(receiver))));
    senders.push_back(std::move(sender));
  }
  return SubscriptionsClient(
      std::make_shared<SubscriptionsClient::Inner>(std::move(senders), std::move(handles), log));
}

}  // namespace quorva::database
