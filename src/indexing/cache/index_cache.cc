#include "indexing/cache/index_cache.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "indexing/cache/metrics.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::indexing {

namespace {

constexpr std::string_view kTarget = "indexing::index_cache";

size_t hash_bytes(common::interval::KeyBytes bytes) noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

size_t combine(size_t seed, size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

size_t hash_interval(const Interval& i) noexcept {
  size_t h = hash_bytes(i.start.bytes());
  std::optional<common::interval::KeyBytes> end = i.end.bytes();
  return combine(h, end ? combine(1, hash_bytes(*end)) : 0);
}

// A non-owning shared pointer for lookups by value: the registry compares intervals by value.
SharedInterval borrow(const Interval& interval) {
  return SharedInterval(SharedInterval(), &interval);
}

// One debug-level log event with named fields (carried by a span around it).
void debug_event(std::string_view message, std::vector<log::Field> fields) {
  if (!log::enabled(log::Level::debug, kTarget)) return;
  log::SpanGuard span(log::make_span(std::string(message), std::move(fields)));
  log::debug(kTarget, "{}", message);
}

}  // namespace

size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  size_t h = std::hash<uint32_t>()(k.deployment_id.value());
  h = combine(h, std::hash<IndexId>()(k.index_id));
  h = combine(h, hash_interval(*k.interval));
  h = combine(h, k.order == Order::Asc ? 1 : 2);
  return combine(h, std::hash<uint64_t>()(k.max_results));
}

size_t RegisteredKeyHash::operator()(const RegisteredKey& k) const noexcept {
  size_t h = hash_interval(*k.interval);
  h = combine(h, k.order == Order::Asc ? 1 : 2);
  return combine(h, std::hash<uint64_t>()(k.max_results));
}

uint32_t cache_entry_weight(const CacheKey& key, const CachedInterval& value) noexcept {
  // In 128 bits: a page of huge documents must not wrap around to a small weight.
  using Wide = unsigned __int128;
  Wide w = 2 * (Wide{40} + key.interval->start.heap_size() + key.interval->end.heap_size());
  w += 80 + value.size;
  if (const auto* k = value.cursor.after_key()) w += k->heap_size();
  return w > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(w);
}

const char* populate_result_label(PopulateResult r) noexcept {
  switch (r) {
    case PopulateResult::AlreadyExists:
      return "already_exists";
    case PopulateResult::UnknownIndex:
      return "unknown_index";
    case PopulateResult::OutOfRetention:
      return "out_of_retention";
    case PopulateResult::Invalid:
      return "invalid";
    case PopulateResult::ForeignEntry:
      return "foreign_entry";
    case PopulateResult::Populated:
      return "populated";
  }
  return "invalid";
}

// ---- IndexIntervals

void IndexIntervals::register_key(const RegisteredKey& key) {
  std::lock_guard lock(mu_);
  auto it = ids_by_key_.find(key);
  if (it != ids_by_key_.end()) {
    ++it->second.second;
    return;
  }
  uint64_t id = next_id_++;
  if (interval_map_.insert(id, {*key.interval}) != interval_map::InsertResult::Ok) {
    QUORVA_PANIC("stored more than u32::MAX intervals?");
  }
  keys_by_id_.emplace(id, key);
  ids_by_key_.emplace(key, std::make_pair(id, uint64_t{1}));
}

void IndexIntervals::unregister_key(const RegisteredKey& key) {
  std::lock_guard lock(mu_);
  auto it = ids_by_key_.find(key);
  if (it == ids_by_key_.end()) return;
  if (--it->second.second > 0) return;
  uint64_t id = it->second.first;
  ids_by_key_.erase(it);
  keys_by_id_.erase(id);
  interval_map_.remove(id);
}

bool IndexIntervals::contains(const RegisteredKey& key) const {
  std::lock_guard lock(mu_);
  return ids_by_key_.contains(key);
}

bool IndexIntervals::is_empty() const {
  std::lock_guard lock(mu_);
  return ids_by_key_.empty();
}

uint64_t IndexIntervals::count(const RegisteredKey& key) const {
  std::lock_guard lock(mu_);
  auto it = ids_by_key_.find(key);
  return it == ids_by_key_.end() ? 0 : it->second.second;
}

std::vector<RegisteredKey> IndexIntervals::keys() const {
  std::lock_guard lock(mu_);
  std::vector<RegisteredKey> out;
  out.reserve(ids_by_key_.size());
  for (const auto& [key, _] : ids_by_key_) out.push_back(key);
  return out;
}

std::vector<RegisteredKey> IndexIntervals::query_keys(
    std::optional<common::interval::KeyBytes> removed,
    std::optional<common::interval::KeyBytes> added) const {
  std::lock_guard lock(mu_);
  absl::flat_hash_set<uint64_t> ids;
  auto collect = [&](interval_map::Subscriber id) { ids.insert(id); };
  if (removed) interval_map_.query(*removed, collect);
  if (added) interval_map_.query(*added, collect);
  std::vector<RegisteredKey> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(keys_by_id_.at(id));
  return out;
}

// ---- Shared state

namespace detail {

using IndexMap = ConcurrentMap<IndexId, std::shared_ptr<IndexIntervals>>;
using IndexMapPtr = std::shared_ptr<IndexMap>;
using DeploymentMap = ConcurrentMap<DeploymentId, IndexMapPtr>;

struct IndexCacheState {
  explicit IndexCacheState(uint64_t capacity)
      // Small caches (tests) keep one shard, so that their capacity is not cut into slivers.
      : cache(
            capacity, capacity >= (uint64_t{64} << 20) ? 16 : 1,
            [](const CacheKey& k, const CachedIntervalPtr& v) { return cache_entry_weight(k, *v); },
            [this](const CacheKey& k, const CachedIntervalPtr& v, RemovalCause c) {
              on_removal(k, v, c);
            }) {}

  // The index's registry, if both the deployment and the index have one.
  std::shared_ptr<IndexIntervals> find(DeploymentId d, const IndexId& index_id) const {
    std::optional<IndexMapPtr> indexes = intervals.get(d);
    if (!indexes) return nullptr;
    return (*indexes)->get(index_id).value_or(nullptr);
  }

  bool is_tracked(DeploymentId d, const IndexId& index_id, const RegisteredKey& key) const {
    std::shared_ptr<IndexIntervals> ii = find(d, index_id);
    return ii != nullptr && ii->contains(key);
  }

  // Adds one registration, creating the deployment's and the index's registries as needed; both
  // maps' shard locks are held while the registration is made, so that the listener's emptiness
  // checks cannot drop a registry between its creation and its first registration.
  void register_key(DeploymentId d, const IndexId& index_id, const RegisteredKey& key) {
    intervals.with_write(d, [&](DeploymentMap::Map& deployments) {
      IndexMapPtr& indexes = deployments[d];
      if (!indexes) indexes = std::make_shared<IndexMap>();
      indexes->with_write(index_id, [&](IndexMap::Map& by_index) {
        std::shared_ptr<IndexIntervals>& ii = by_index[index_id];
        if (!ii) ii = std::make_shared<IndexIntervals>();
        ii->register_key(key);
      });
    });
  }

  void on_removal(const CacheKey& key, const CachedIntervalPtr&, RemovalCause cause) {
    if (cause == RemovalCause::Replaced) return;
    if (cause == RemovalCause::Size)
      ::quorva::metrics::log_counter(*INDEX_CACHE_SIZE_EVICTION_TOTAL, 1);
    std::optional<IndexMapPtr> indexes = intervals.get(key.deployment_id);
    if (!indexes) return;
    std::optional<std::shared_ptr<IndexIntervals>> ii = (*indexes)->get(key.index_id);
    if (!ii) return;
    (*ii)->unregister_key(RegisteredKey{key.interval, key.order, key.max_results});
    (*indexes)->with_write(key.index_id, [&](IndexMap::Map& by_index) {
      auto it = by_index.find(key.index_id);
      if (it != by_index.end() && it->second->is_empty()) by_index.erase(it);
    });
    intervals.with_write(key.deployment_id, [&](DeploymentMap::Map& deployments) {
      auto it = deployments.find(key.deployment_id);
      if (it != deployments.end() && it->second->empty()) deployments.erase(it);
    });
  }

  void log_size() { log_index_cache_size(cache.weighted_size()); }

  // The interval registry. Lock order: a shard of `intervals`, then a shard of the deployment's
  // index map, then the `IndexIntervals` mutex; a cache shard lock may be held around them (only
  // in `populate`'s validation), never taken while one of them is held. Declared before the
  // cache: the cache's listener uses it.
  DeploymentMap intervals;
  AtomicCache<CacheKey, CachedIntervalPtr, CacheKeyHash> cache;
  std::atomic<uint32_t> next_deployment_id{0};
  std::atomic<uint64_t> next_populate_id{0};
};

}  // namespace detail

// ---- IndexCache

IndexCache::IndexCache(uint64_t capacity)
    : state_(std::make_shared<detail::IndexCacheState>(capacity)) {}

PartialIndexCacheHandle IndexCache::new_handle() {
  uint32_t id = state_->next_deployment_id.fetch_add(1);
  if (id == std::numeric_limits<uint32_t>::max()) QUORVA_PANIC("DeploymentId overflow");
  return PartialIndexCacheHandle(state_, DeploymentId(id));
}

void IndexCache::remove_deployment(DeploymentId deployment_id) {
  std::optional<detail::IndexMapPtr> indexes = state_->intervals.remove(deployment_id);
  if (indexes) {
    for (const auto& [index_id, ii] : (*indexes)->snapshot()) {
      for (const RegisteredKey& k : ii->keys()) {
        state_->cache.remove(CacheKey{deployment_id, index_id, k.interval, k.order, k.max_results});
      }
    }
  }
  log_index_cache_size(state_->cache.weighted_size());
}

bool IndexCache::is_interval_tracked(DeploymentId deployment_id, const IndexId& index_id,
                                     const Interval& interval, Order order,
                                     uint64_t max_results) const {
  return state_->is_tracked(deployment_id, index_id,
                            RegisteredKey{borrow(interval), order, max_results});
}

uint64_t IndexCache::weighted_size() const { return state_->cache.weighted_size(); }
size_t IndexCache::entry_count() const { return state_->cache.entry_count(); }

IndexCacheHandle PartialIndexCacheHandle::complete(
    std::shared_ptr<const WriteLogIndexReader> write_log, value::TabletId index_table) const {
  return IndexCacheHandle(state_, std::move(write_log), index_table, deployment_id_);
}

// ---- IndexCacheHandle

std::optional<CachedPage> IndexCacheHandle::get(const IndexId& index_id,
                                                const SharedInterval& interval, Timestamp ts,
                                                Order order, uint64_t max_results) const {
  ::quorva::metrics::Timer timer = ::quorva::metrics::Timer::with_labels(*INDEX_CACHE_GET_SECONDS);
  CacheKey k = key(index_id, interval, order, max_results);
  std::optional<CachedIntervalPtr> found = state_->cache.get(k);
  if (!found || !(*found)->valid || ts < (*found)->ts) {
    timer.add_label(::quorva::metrics::MetricLabel("status", "miss"));
    debug_event("IndexCache::get", {{"hit", "false"}});
    return std::nullopt;
  }
  const CachedInterval& entry = **found;
  CachedPage page{{}, entry.cursor, entry.ts};
  page.entries.reserve(entry.entries->size());
  if (entry.order == Order::Asc) {
    page.entries.assign(entry.entries->begin(), entry.entries->end());
  } else {
    page.entries.assign(entry.entries->rbegin(), entry.entries->rend());
  }
  if (!state_->is_tracked(deployment_id_, index_id, RegisteredKey{interval, order, max_results})) {
    // Its index or deployment was dropped from the registry: the page is unreachable.
    state_->cache.remove(k);
    timer.add_label(::quorva::metrics::MetricLabel("status", "miss"));
    return std::nullopt;
  }
  timer.add_label(::quorva::metrics::MetricLabel("status", "hit"));
  debug_event("IndexCache::get", {{"hit", "true"}});
  return page;
}

PopulateResult IndexCacheHandle::populate(const IndexId& index_id, const SharedInterval& interval,
                                          Timestamp ts, Order order, uint64_t max_results,
                                          IndexPage page, const IndexRegistryView& registry) const {
  uint64_t populate_id = state_->next_populate_id.fetch_add(1);
  ::quorva::metrics::Timer timer =
      ::quorva::metrics::Timer::with_labels(*INDEX_CACHE_POPULATE_SECONDS);
  auto finish = [&](PopulateResult r) {
    timer.add_label(::quorva::metrics::MetricLabel("result", populate_result_label(r)));
    return r;
  };
  CacheKey k = key(index_id, interval, order, max_results);
  if (state_->cache.contains(k)) return finish(PopulateResult::AlreadyExists);

  // The page's entries as an ascending set of keys (the first of equal keys kept).
  std::vector<IndexEntryPtr> entries = std::move(page.first);
  auto by_key = [](const IndexEntryPtr& a, const IndexEntryPtr& b) { return a->key < b->key; };
  if (order == Order::Desc) std::reverse(entries.begin(), entries.end());
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const IndexEntryPtr& a, const IndexEntryPtr& b) { return a->key == b->key; }),
      entries.end());
  uint64_t size = 0;
  for (const IndexEntryPtr& e : entries) size += index_entry_size(*e);

  std::optional<TabletIndexName> index_name = registry.enabled_index_by_index_id(index_id);
  if (!index_name) return finish(PopulateResult::UnknownIndex);

  auto value = std::make_shared<CachedInterval>(
      CachedInterval{std::make_shared<const std::vector<IndexEntryPtr>>(std::move(entries)),
                     std::move(page.second), size, ts, populate_id, false, order});
  ComputeResult inserted = state_->cache.compute(k, [&](const CachedIntervalPtr* current) {
    if (current != nullptr) return CacheDecision<CachedIntervalPtr>::keep();
    return CacheDecision<CachedIntervalPtr>::put(value);
  });
  if (inserted != ComputeResult::Inserted) return finish(PopulateResult::AlreadyExists);

  // Registered before the write log is read: see the ordering note in the header.
  RegisteredKey reg{interval, order, max_results};
  state_->register_key(deployment_id_, index_id, reg);

  std::unique_ptr<WriteLogIndexIter> index_writes;
  std::unique_ptr<WriteLogIndexIter> meta_writes;
  try {
    index_writes = write_log_->iter_writes_after(*index_name, ts);
    meta_writes = write_log_->iter_writes_after(TabletIndexName::by_id(index_table_), ts);
  } catch (const errors::Error&) {
    state_->cache.remove(k);
    return finish(PopulateResult::OutOfRetention);
  }
  while (const DatabaseIndexWrite* w = index_writes->next()) {
    if ((w->old_key && interval->contains(w->old_key->as_span())) ||
        (w->new_key && interval->contains(w->new_key->as_span()))) {
      debug_event("IndexCache::populate rejected by write",
                  {{"deployment_id", deployment_id_.debug_string()}});
      state_->cache.remove(k);
      return finish(PopulateResult::Invalid);
    }
  }
  while (const DatabaseIndexWrite* w = meta_writes->next()) {
    if (w->id.developer_id.internal_id() == index_id.internal_id()) {
      // The index's definition changed after the read.
      state_->cache.remove(k);
      return finish(PopulateResult::Invalid);
    }
  }

  PopulateResult result = PopulateResult::Invalid;
  state_->cache.compute(k, [&](const CachedIntervalPtr* current) {
    if (current == nullptr || (*current)->ts != ts) {
      result = PopulateResult::Invalid;
      return CacheDecision<CachedIntervalPtr>::keep();
    }
    if (!state_->is_tracked(deployment_id_, index_id, reg)) {
      result = PopulateResult::Invalid;
      return CacheDecision<CachedIntervalPtr>::remove();
    }
    if ((*current)->populate_id != populate_id) {
      result = PopulateResult::ForeignEntry;
      return CacheDecision<CachedIntervalPtr>::keep();
    }
    auto validated = std::make_shared<CachedInterval>(**current);
    validated->valid = true;
    result = PopulateResult::Populated;
    return CacheDecision<CachedIntervalPtr>::put(std::move(validated));
  });
  if (result == PopulateResult::Populated) {
    debug_event("IndexCache::populate inserted entry",
                {{"deployment_id", deployment_id_.debug_string()}});
  }
  state_->log_size();
  return finish(result);
}

void IndexCacheHandle::apply_writes(std::span<const IndexWrites> commit,
                                    const IndexIdLookup& index_id_of) const {
  ::quorva::metrics::Timer timer = cache_apply_writes_timer();
  TabletIndexName meta_index = TabletIndexName::by_id(index_table_);
  for (const IndexWrites& iw : commit) {
    if (iw.index_name == meta_index) {
      for (const DatabaseIndexWrite& w : iw.writes) {
        remove_index(IndexId(w.id.developer_id.internal_id()));
      }
    }
    std::optional<IndexId> index_id = index_id_of(iw.index_name);
    if (!index_id) continue;
    std::shared_ptr<IndexIntervals> ii = state_->find(deployment_id_, *index_id);
    if (!ii) continue;
    for (const DatabaseIndexWrite& w : iw.writes) {
      std::optional<common::interval::KeyBytes> removed;
      std::optional<common::interval::KeyBytes> added;
      if (w.old_key) removed = w.old_key->as_span();
      if (w.new_key) added = w.new_key->as_span();
      for (const RegisteredKey& reg : ii->query_keys(removed, added)) {
        state_->cache.remove(key(*index_id, reg.interval, reg.order, reg.max_results));
        debug_event("IndexCache::apply_writes invalidated entry",
                    {{"deployment_id", deployment_id_.debug_string()}});
        log_index_cache_invalidation();
      }
    }
  }
  state_->log_size();
}

void IndexCacheHandle::remove_index(const IndexId& index_id) const {
  std::optional<detail::IndexMapPtr> indexes = state_->intervals.get(deployment_id_);
  if (indexes) (*indexes)->remove(index_id);
}

void IndexCacheHandle::remove_deployment() const { cache().remove_deployment(deployment_id_); }

}  // namespace quorva::indexing
