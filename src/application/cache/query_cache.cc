#include "application/cache/query_cache.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <limits>

#include "application/cache/metrics.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/worker_threads.h"
#include "errors/error_chain.h"
#include "isolate/timeout.h"
#include "metrics/reporting.h"

namespace quorva::application::cache {

namespace qm = quorva::metrics;

namespace {

constexpr std::string_view kTarget = "application::cache";

std::atomic<uint32_t> next_tenant_id{0};

size_t checked_add(size_t a, size_t b) {
  if (a > std::numeric_limits<size_t>::max() - b) {
    throw errors::Error("query cache size overflow");
  }
  return a + b;
}

void hash_combine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

size_t hash_bytes(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }
size_t hash_bytes(const std::vector<uint8_t>& bytes) {
  return hash_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string duration_text(runtime::Duration d) {
  return qm::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

QueryCacheTenantId QueryCacheTenantId::allocate() {
  const uint32_t id = next_tenant_id.fetch_add(1, std::memory_order_relaxed);
  if (id == std::numeric_limits<uint32_t>::max()) {
    // Leave the counter there so every later draw fails too.
    next_tenant_id.store(id, std::memory_order_relaxed);
    throw errors::Error("tenant id overflow");
  }
  return QueryCacheTenantId(id);
}

runtime::Duration total_query_timeout() {
  static const runtime::Duration total = [] {
    const isolate::TimeLimits limits = isolate::database_udf_limits();
    return limits.user + limits.system;
  }();
  return total;
}

runtime::Duration max_cache_age() {
  static const runtime::Duration age = total_query_timeout() + std::chrono::seconds(1);
  return age;
}

// ---- Keys

StoredCacheKey::StoredCacheKey(QueryCacheTenantId tenant_id,
                               common::components::PublicFunctionPath path,
                               sync_types::SerializedArgs args,
                               std::optional<common::identity::IdentityCacheKey> identity,
                               common::query::QueryJournal journal,
                               common::functions::AllowedVisibility allowed_visibility)
    : tenant_id_(tenant_id),
      path_(std::move(path)),
      args_(std::move(args)),
      identity_(std::move(identity)),
      journal_(std::move(journal)),
      allowed_visibility_(allowed_visibility),
      hash_(compute_hash()) {}

size_t StoredCacheKey::compute_hash() const {
  size_t h = tenant_id_.value();
  hash_combine(h, static_cast<size_t>(path_.kind()));
  hash_combine(h, hash_bytes(path_.debug_string()));
  hash_combine(h, hash_bytes(args_.get()));
  hash_combine(h, identity_.has_value() ? hash_bytes(identity_->debug_string()) : 0);
  if (journal_.end_cursor.has_value()) {
    const common::query::Cursor& c = *journal_.end_cursor;
    const auto* key = c.position.after_key();
    hash_combine(h, key == nullptr ? 1 : hash_bytes(key->key) + 2);
    hash_combine(h, hash_bytes(c.query_fingerprint));
  }
  hash_combine(h, static_cast<size_t>(allowed_visibility_));
  return h;
}

bool operator==(const StoredCacheKey& a, const StoredCacheKey& b) {
  return a.hash_ == b.hash_ && a.tenant_id_ == b.tenant_id_ &&
         a.allowed_visibility_ == b.allowed_visibility_ && a.args_.get() == b.args_.get() &&
         a.path_ == b.path_ && a.identity_ == b.identity_ && a.journal_ == b.journal_;
}

StoredCacheKey StoredCacheKey::with_journal(common::query::QueryJournal journal) const {
  return StoredCacheKey(tenant_id_, path_, args_, identity_, std::move(journal),
                        allowed_visibility_);
}

StoredCacheKey StoredCacheKey::with_identity(
    std::optional<common::identity::IdentityCacheKey> identity) const {
  return StoredCacheKey(tenant_id_, path_, args_, std::move(identity), journal_,
                        allowed_visibility_);
}

size_t StoredCacheKey::size() const {
  size_t s = sizeof(StoredCacheKey);
  s = checked_add(s, path_.heap_size());
  s = checked_add(s, args_.get().size());
  if (identity_.has_value()) s = checked_add(s, identity_->heap_size());
  if (journal_.end_cursor.has_value()) {
    const common::query::Cursor& c = *journal_.end_cursor;
    if (const auto* key = c.position.after_key()) s = checked_add(s, key->key.size());
    s = checked_add(s, c.query_fingerprint.size());
  }
  return s;
}

std::string StoredCacheKey::debug_string() const {
  return fmt::format(
      "StoredCacheKey {{ tenant_id: {}, path: {}, args: {}, identity: {}, journal: {}, "
      "allowed_visibility: {} }}",
      tenant_id_.value(), path_.debug_string(), args_.debug_string(),
      identity_.has_value() ? "Some(" + identity_->debug_string() + ")" : std::string("None"),
      journal_.end_cursor.has_value() ? "Some(cursor)" : "None",
      common::functions::debug_name(allowed_visibility_));
}

RequestedCacheKey::RequestedCacheKey(QueryCacheTenantId tenant_id,
                                     common::components::PublicFunctionPath path,
                                     sync_types::SerializedArgs args,
                                     common::identity::IdentityCacheKey identity,
                                     common::query::QueryJournal journal,
                                     common::functions::AllowedVisibility allowed_visibility)
    : precise_(tenant_id, std::move(path), std::move(args), std::move(identity), std::move(journal),
               allowed_visibility) {
  possible_.push_back(precise_);
  possible_.push_back(precise_.with_identity(std::nullopt));
}

RequestedCacheKey::Keys RequestedCacheKey::cache_keys_after_execution(
    const udf::UdfOutcome& outcome) const {
  StoredCacheKey first =
      outcome.observed_identity ? precise_ : precise_.with_identity(std::nullopt);
  Keys keys;
  if (outcome.journal == precise_.journal()) {
    keys.push_back(std::move(first));
    return keys;
  }
  keys.push_back(first.with_journal(outcome.journal));
  keys.push_back(std::move(first));
  return keys;
}

size_t CacheResult::heap_size() const {
  size_t s = outcome ? static_cast<size_t>(outcome->heap_size()) : 0;
  if (token.reads()) s = checked_add(s, token.reads()->heap_size());
  return s;
}

// ---- The result channel

ResultSender& ResultSender::operator=(ResultSender&& o) noexcept {
  if (this != &o) {
    close();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void ResultSender::send(CacheResult result) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->value = std::move(result);
  }
  close();
}

void ResultSender::close() {
  if (!slot_) return;
  std::shared_ptr<detail::ResultSlot> slot = std::move(slot_);
  slot->done->set();
}

runtime::Future<void> ResultReceiver::wait() const {
  std::shared_ptr<runtime::AsyncEvent> done = slot_->done;
  co_await done->wait();
}

runtime::Future<bool> ResultReceiver::wait_for(runtime::Runtime& rt,
                                               runtime::Duration timeout) const {
  std::shared_ptr<runtime::AsyncEvent> done = slot_->done;
  if (done->is_set()) co_return true;
  std::shared_ptr<runtime::AsyncEvent> deadline = runtime::AsyncEvent::make();
  std::unique_ptr<runtime::Alarm> alarm =
      runtime::make_alarm(rt, co_await boost::asio::this_coro::executor);
  alarm->arm(timeout, [deadline] { deadline->set(); });
  std::vector<std::shared_ptr<runtime::AsyncEvent>> events{done, deadline};
  co_await runtime::AsyncEvent::wait_any(std::move(events));
  alarm->cancel();
  co_return done->is_set();
}

std::optional<CacheResult> ResultReceiver::result() const {
  std::lock_guard lock(slot_->mu);
  return slot_->value;
}

std::pair<ResultSender, ResultReceiver> result_channel() {
  auto slot = std::make_shared<detail::ResultSlot>();
  return {ResultSender(slot), ResultReceiver(slot)};
}

std::string_view CacheOp::name() const {
  switch (v.index()) {
    case 0:
      return "Ready";
    case 1:
      return "Wait";
    default:
      return "Go";
  }
}

// ---- The store

QueryCache::QueryCache() : QueryCache(common::knobs::UDF_CACHE_MAX_SIZE.get()) {}

QueryCache::QueryCache(size_t size_limit) : size_limit_(size_limit) {}

size_t QueryCache::entry_size(const Node& node) {
  size_t s = checked_add(node.key.size(), sizeof(Node));
  if (const auto* ready = std::get_if<CacheResult>(&node.entry)) {
    s = checked_add(s, ready->heap_size());
  }
  return s;
}

QueryCache::List::iterator QueryCache::find_locked(const StoredCacheKey& key) {
  auto found = map_.find(&key);
  return found == map_.end() ? list_.end() : found->second;
}

void QueryCache::touch_locked(List::iterator it) { list_.splice(list_.end(), list_, it); }

void QueryCache::add_size_locked(size_t bytes) { size_ = checked_add(size_, bytes); }

void QueryCache::sub_size_locked(size_t bytes) {
  if (bytes > size_) throw errors::Error("query cache size underflow");
  size_ -= bytes;
}

void QueryCache::erase_locked(List::iterator it) {
  sub_size_locked(entry_size(*it));
  map_.erase(&it->key);
  list_.erase(it);
}

void QueryCache::insert_locked(const StoredCacheKey& key, Entry entry) {
  auto existing = find_locked(key);
  if (existing != list_.end()) erase_locked(existing);
  list_.push_back(Node{key, std::move(entry)});
  auto it = std::prev(list_.end());
  map_.emplace(&it->key, it);
  add_size_locked(entry_size(*it));
  enforce_size_limit_locked();
}

void QueryCache::report_size_locked() const {
  qm::log_gauge(*metrics::CACHE_SIZE_BYTES, static_cast<double>(size_));
}

void QueryCache::enforce_size_limit_locked() {
  while (size_ > size_limit_) {
    if (list_.empty()) throw errors::Error("Cache is too large without any items?");
    auto oldest = list_.begin();
    if (const auto* ready = std::get_if<CacheResult>(&oldest->entry)) {
      const auto now = sync_types::Timestamp::from_system_time(std::chrono::system_clock::now());
      if (ready->token.ts() <= now) {
        qm::log_counter(*metrics::QUERY_CACHE_EVICTED_TOTAL, 1);
        qm::log_gauge(*metrics::QUERY_CACHE_EVICTED_AGE_SECONDS,
                      now.secs_since_f64(ready->token.ts()));
      }
    }
    erase_locked(oldest);
  }
  report_size_locked();
}

std::optional<std::pair<CacheOp, StoredCacheKey>> QueryCache::plan_cache_op(
    const RequestedCacheKey& requested, const std::optional<StoredCacheKey>& hint,
    runtime::Instant start, runtime::Instant now, common::types::RepeatableTimestamp ts) {
  std::lock_guard lock(mu_);
  List::iterator found = list_.end();
  for (const StoredCacheKey& key : requested._possible_cache_keys()) {
    found = find_locked(key);
    if (found != list_.end()) break;
  }

  if (found == list_.end()) {
    const StoredCacheKey* chosen = &requested.precise_cache_key();
    if (hint.has_value()) {
      const auto& possible = requested._possible_cache_keys();
      if (std::find(possible.begin(), possible.end(), *hint) == possible.end()) {
        throw errors::Error(
            "assertion failed: self._possible_cache_keys().contains(stored_key_hint)");
      }
      chosen = &*hint;
    }
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "No cache value for {}, executing UDF...", chosen->debug_string());
    }
    const uint64_t id = next_waiting_id_++;
    auto [sender, receiver] = result_channel();
    insert_locked(*chosen, Waiting{id, ts.ts(), std::move(receiver), now});
    metrics::log_plan_go("no_cache_result");
    return std::make_pair(CacheOp{CacheOp::Go{true, id, std::move(sender)}}, *chosen);
  }

  touch_locked(found);
  const StoredCacheKey& key = found->key;
  if (auto* waiting = std::get_if<Waiting>(&found->entry)) {
    if (waiting->ts > ts.ts()) {
      metrics::log_plan_go("peer_timestamp_too_new");
      auto [sender, receiver] = result_channel();
      return std::make_pair(CacheOp{CacheOp::Go{false, 0, std::move(sender)}}, key);
    }
    const runtime::Duration peer_elapsed = now - std::min(waiting->started, now);
    if (peer_elapsed >= total_query_timeout()) {
      log::debug(kTarget, "Peer timed out ({}), removing cache entry and retrying",
                 duration_text(peer_elapsed));
      erase_locked(found);
      report_size_locked();
      qm::log_counter(*metrics::CACHE_PLAN_PEER_TIMEOUT_TOTAL, 1);
      return std::nullopt;
    }
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "Waiting for peer to compute {}", key.debug_string());
    }
    qm::log_counter(*metrics::CACHE_PLAN_WAIT_TOTAL, 1);
    const runtime::Duration own_elapsed = now - std::min(start, now);
    const runtime::Duration elapsed = std::max(own_elapsed, peer_elapsed);
    if (elapsed > total_query_timeout()) throw errors::Error("query cache wait timeout underflow");
    return std::make_pair(
        CacheOp{CacheOp::Wait{waiting->id, waiting->receiver, total_query_timeout() - elapsed}},
        key);
  }

  const CacheResult& ready = std::get<CacheResult>(found->entry);
  if (ts.ts() < ready.run_ts) {
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "Cache value too new for {}", key.debug_string());
    }
    metrics::log_plan_go("peer_timestamp_too_new");
    auto [sender, receiver] = result_channel();
    return std::make_pair(CacheOp{CacheOp::Go{false, 0, std::move(sender)}}, key);
  }
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "Cache value ready for {}", key.debug_string());
  }
  qm::log_counter(*metrics::CACHE_PLAN_READY_TOTAL, 1);
  return std::make_pair(CacheOp{CacheOp::Ready{ready}}, key);
}

template <typename Matches>
void QueryCache::remove_matching(const StoredCacheKey& key, Matches matches) {
  std::lock_guard lock(mu_);
  auto it = find_locked(key);
  if (it != list_.end()) {
    touch_locked(it);
    if (matches(it->entry)) erase_locked(it);
  }
  report_size_locked();
}

void QueryCache::remove_ready(const StoredCacheKey& key, sync_types::Timestamp run_ts) {
  remove_matching(key, [&](const Entry& e) {
    const auto* ready = std::get_if<CacheResult>(&e);
    return ready != nullptr && ready->run_ts == run_ts;
  });
}

void QueryCache::remove_waiting(const StoredCacheKey& key, uint64_t id) {
  remove_matching(key, [&](const Entry& e) {
    const auto* waiting = std::get_if<Waiting>(&e);
    return waiting != nullptr && waiting->id == id;
  });
}

void QueryCache::advance_token(const StoredCacheKey& key, sync_types::Timestamp run_ts,
                               const database::Token& token) {
  std::lock_guard lock(mu_);
  auto it = find_locked(key);
  if (it == list_.end()) return;
  auto* ready = std::get_if<CacheResult>(&it->entry);
  if (ready == nullptr || ready->run_ts != run_ts || ready->token.reads() != token.reads() ||
      ready->token.ts() >= token.ts()) {
    return;
  }
  // The read set is the same object: the entry's size does not change.
  ready->token = token;
}

void QueryCache::publish(const RequestedCacheKey::Keys& keys, const CacheResult& result) {
  std::lock_guard lock(mu_);
  for (const StoredCacheKey& key : keys) {
    auto it = find_locked(key);
    if (it == list_.end() || std::holds_alternative<Waiting>(it->entry)) {
      // A peer's waiting entry is overwritten: its requests still hold their receivers.
      insert_locked(key, result);
      continue;
    }
    touch_locked(it);
    CacheResult& stored = std::get<CacheResult>(it->entry);
    if (std::make_pair(stored.run_ts, stored.token.ts()) <
        std::make_pair(result.run_ts, result.token.ts())) {
      const size_t old_size = entry_size(*it);
      stored = result;
      sub_size_locked(old_size);
      add_size_locked(entry_size(*it));
    } else {
      log::debug(kTarget,
                 "dropping cache result for {} because result timestamp {} <= cached timestamp {}",
                 key.debug_string(), result.run_ts.display(), stored.run_ts.display());
      qm::log_counter(*metrics::CACHE_DROP_CACHE_RESULT_TOO_OLD_TOTAL, 1);
    }
    enforce_size_limit_locked();
  }
}

size_t QueryCache::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t QueryCache::entry_count() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

std::optional<std::string> QueryCache::entry_kind(const StoredCacheKey& key) const {
  std::lock_guard lock(mu_);
  auto found = map_.find(&key);
  if (found == map_.end()) return std::nullopt;
  return std::holds_alternative<Waiting>(found->second->entry) ? "Waiting" : "Ready";
}

// ---- The guard

WaitingEntryGuard& WaitingEntryGuard::operator=(WaitingEntryGuard&& o) noexcept {
  if (this != &o) {
    disarm();
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
    id_ = o.id_;
  }
  return *this;
}

void WaitingEntryGuard::disarm() {
  if (!cache_) return;
  std::shared_ptr<QueryCache> cache = std::move(cache_);
  try {
    cache->remove_waiting(*key_, id_);
  } catch (const errors::Error& e) {
    log::error(kTarget, "Failed to remove a waiting query cache entry: {}", e.chain());
  }
}

void WaitingEntryGuard::complete(const RequestedCacheKey::Keys& keys, const CacheResult& result) {
  if (!cache_) return;
  std::shared_ptr<QueryCache> cache = std::move(cache_);
  cache->remove_waiting(*key_, id_);
  cache->publish(keys, result);
}

}  // namespace quorva::application::cache
