#include "indexing/cache/index_cache.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "indexing/cache/metrics.h"
#include "indexing/cache/tests/fixture.h"
#include "indexing/cache/tests/metrics_util.h"

namespace quorva::indexing {
namespace {
namespace index_cache_test {

using namespace testing;

struct Deployment {
  explicit Deployment(uint64_t capacity = 1 << 20)
      : cache(capacity), handle(cache.new_handle().complete(log, tablet(9))) {
    registry.enable(idx, name);
  }

  PopulateResult put(const SharedInterval& i, uint64_t at, Order order = Order::Asc,
                     uint64_t max = 10, std::vector<IndexEntryPtr> entries = {},
                     std::optional<CursorPosition> cursor = std::nullopt) const {
    if (entries.empty()) entries = {entry({*i->start.bytes().data()}, at)};
    return handle.populate(idx, i, ts(at), order, max,
                           IndexPage{std::move(entries), cursor.value_or(CursorPosition::end())},
                           registry);
  }
  std::optional<CachedPage> get(const SharedInterval& i, uint64_t at, Order order = Order::Asc,
                                uint64_t max = 10) const {
    return handle.get(idx, i, ts(at), order, max);
  }
  bool tracked(const SharedInterval& i, Order order = Order::Asc, uint64_t max = 10) const {
    return cache.is_interval_tracked(handle.deployment_id(), idx, *i, order, max);
  }
  void commit(const TabletIndexName& index, std::vector<DatabaseIndexWrite> writes) const {
    IndexCacheHandle::IndexWrites iw{index, writes};
    handle.apply_writes({&iw, 1}, [&](const TabletIndexName& n) -> std::optional<IndexId> {
      if (n == name) return idx;
      return std::nullopt;
    });
  }

  std::shared_ptr<FakeWriteLog> log = std::make_shared<FakeWriteLog>();
  FakeRegistry registry;
  IndexId idx = index_id(7);
  TabletIndexName name = index_name(1, "by_a");
  IndexCache cache;
  IndexCacheHandle handle;
};

TEST(IndexCache, PagesServeReadersAtOrAfterTheirTimestamp) {
  Deployment s;
  auto i = shared(range(1, 5));
  std::vector<IndexEntryPtr> page = {entry({1}, 11, 1), entry({3}, 12, 2)};
  EXPECT_EQ(s.put(i, 20, Order::Asc, 2, page, CursorPosition::after(BinaryKey({3}))),
            PopulateResult::Populated);
  for (uint64_t at : {20, 30}) {
    auto hit = s.get(i, at, Order::Asc, 2);
    ASSERT_TRUE(hit) << at;
    ASSERT_EQ(hit->entries.size(), 2u);
    EXPECT_EQ(hit->entries[0], page[0]);  // the same shared entries, not copies
    EXPECT_EQ(hit->entries[1], page[1]);
    EXPECT_EQ(hit->cursor, CursorPosition::after(BinaryKey({3})));
    EXPECT_EQ(hit->ts, ts(20));
  }
  EXPECT_FALSE(s.get(i, 19, Order::Asc, 2));
  // Another order or page size is another page.
  EXPECT_FALSE(s.get(i, 20, Order::Desc, 2));
  EXPECT_FALSE(s.get(i, 20, Order::Asc, 3));

  // A descending page comes back descending.
  auto j = shared(range(6, 9));
  std::vector<IndexEntryPtr> desc = {entry({8}, 11, 3), entry({6}, 12, 4)};
  EXPECT_EQ(s.put(j, 20, Order::Desc, 10, desc), PopulateResult::Populated);
  auto hit = s.get(j, 25, Order::Desc);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->entries.size(), 2u);
  EXPECT_EQ(hit->entries[0]->key, raw_key({8}));
  EXPECT_EQ(hit->entries[1]->key, raw_key({6}));
}

TEST(IndexCache, PopulateRacedByACommitIntoItsIntervalNeverBecomesValid) {
  // The commit lands between the registration and the look at the log: either it is already in
  // the log, or the committer's `apply_writes` (which follows the append) removes the page.
  for (bool in_log : {false, true}) {
    Deployment s;
    auto i = shared(range(1, 5));
    bool unvalidated_was_miss = false;
    s.log->on_read = [&](const TabletIndexName& n, Timestamp) {
      if (n != s.name) return;
      // Stored and registered, not yet valid: a miss for every reader.
      unvalidated_was_miss = !s.get(i, 100).has_value() && s.tracked(i);
      if (in_log) {
        s.log->append(s.name, ts(25), write(std::nullopt, std::vector<uint8_t>{2}));
      } else {
        s.commit(s.name, {write(std::nullopt, std::vector<uint8_t>{2})});
      }
    };
    log::CapturedLogs logs;
    EXPECT_EQ(s.put(i, 20), PopulateResult::Invalid) << in_log;
    EXPECT_TRUE(unvalidated_was_miss);
    EXPECT_FALSE(s.get(i, 100));
    EXPECT_EQ(s.cache.entry_count(), 0u);
    EXPECT_FALSE(s.tracked(i));  // the removal unregistered it
    EXPECT_EQ(logs.contains(log::Level::debug, "IndexCache::populate rejected by write"), in_log);
  }
}

TEST(IndexCache, LaterWritesDecideValidation) {
  Deployment s;
  // Outside the interval, or at or before the read: no effect.
  s.log->append(s.name, ts(30), write(std::vector<uint8_t>{9}, std::vector<uint8_t>{7}));
  s.log->append(s.name, ts(10), write(std::nullopt, std::vector<uint8_t>{2}));
  EXPECT_EQ(s.put(shared(range(1, 5)), 20), PopulateResult::Populated);
  // A removed key inside the interval after the read.
  s.log->append(s.name, ts(40), write(std::vector<uint8_t>{3}, std::nullopt));
  EXPECT_EQ(s.put(shared(range(2, 6)), 35), PopulateResult::Invalid);
  EXPECT_EQ(s.put(shared(range(2, 6)), 40), PopulateResult::Populated);

  // The index's own document changed after the read.
  Deployment meta;
  meta.log->append(TabletIndexName::by_id(tablet(9)), ts(30),
                   write(std::nullopt, std::vector<uint8_t>{1}, /*fill=*/7));
  EXPECT_EQ(meta.put(shared(range(1, 5)), 20), PopulateResult::Invalid);
  EXPECT_EQ(meta.cache.entry_count(), 0u);
  EXPECT_EQ(meta.put(shared(range(1, 5)), 30), PopulateResult::Populated);

  // Not enabled in the reader's registry: nothing is stored or registered.
  Deployment unknown;
  unknown.registry.disable(unknown.idx);
  EXPECT_EQ(unknown.put(shared(range(1, 5)), 20), PopulateResult::UnknownIndex);
  EXPECT_EQ(unknown.cache.entry_count(), 0u);
  EXPECT_FALSE(unknown.tracked(shared(range(1, 5))));

  // The log no longer covers the read.
  Deployment old;
  old.log->set_min_ts(ts(50));
  EXPECT_EQ(old.put(shared(range(1, 5)), 20), PopulateResult::OutOfRetention);
  EXPECT_EQ(old.cache.entry_count(), 0u);
  EXPECT_FALSE(old.tracked(shared(range(1, 5))));
}

TEST(IndexCache, RacingPopulatesOfOneKey) {
  // A second populate of a stored key stops at once.
  {
    Deployment s;
    auto i = shared(range(1, 5));
    EXPECT_EQ(s.put(i, 20), PopulateResult::Populated);
    int reads = s.log->reads;
    EXPECT_EQ(s.put(i, 30), PopulateResult::AlreadyExists);
    EXPECT_EQ(s.log->reads, reads);
  }
  // The first's entry is removed between its insertion and its validation and another populate
  // stores the key again: the same read timestamp is a foreign entry, another one is invalid;
  // either way the newer entry stays and serves.
  for (uint64_t second_ts : {20, 25}) {
    Deployment s;
    auto i = shared(range(1, 5));
    bool nested = false;
    PopulateResult second = PopulateResult::Invalid;
    s.log->on_read = [&](const TabletIndexName& n, Timestamp) {
      if (nested || n != s.name) return;
      nested = true;
      s.commit(s.name, {write(std::nullopt, std::vector<uint8_t>{1})});
      second = s.put(i, second_ts);
    };
    PopulateResult first = s.put(i, 20);
    EXPECT_EQ(second, PopulateResult::Populated);
    EXPECT_EQ(first, second_ts == 20 ? PopulateResult::ForeignEntry : PopulateResult::Invalid);
    auto hit = s.get(i, 30);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->ts, ts(second_ts));
  }
}

TEST(IndexCache, CommitsRemoveEveryPageTheyTouch) {
  Deployment s;
  struct Page {
    SharedInterval interval;
    Order order;
    uint64_t max;
  };
  std::vector<Page> pages = {{shared(range(1, 5)), Order::Asc, 10},
                             {shared(range(1, 5)), Order::Desc, 10},
                             {shared(range(1, 5)), Order::Asc, 3},
                             {shared(range(3, 9)), Order::Asc, 10},
                             {shared(range(6, 9)), Order::Asc, 10}};
  for (const Page& p : pages)
    ASSERT_EQ(s.put(p.interval, 20, p.order, p.max), PopulateResult::Populated);

  uint64_t before = INDEX_CACHE_INVALIDATION_TOTAL->value().get();
  // Another index of the same table: nothing.
  s.commit(index_name(1, "by_b"), {write(std::nullopt, std::vector<uint8_t>{4})});
  EXPECT_EQ(s.cache.entry_count(), pages.size());
  // Key 4 lies in the first four intervals.
  s.commit(s.name, {write(std::nullopt, std::vector<uint8_t>{4})});
  EXPECT_EQ(INDEX_CACHE_INVALIDATION_TOTAL->value().get(), before + 4);
  for (size_t n = 0; n < pages.size(); ++n) {
    EXPECT_EQ(s.get(pages[n].interval, 30, pages[n].order, pages[n].max).has_value(), n == 4) << n;
  }
  // A write whose removed and added keys both lie in one interval counts it once.
  s.commit(s.name, {write(std::vector<uint8_t>{7}, std::vector<uint8_t>{8})});
  EXPECT_EQ(INDEX_CACHE_INVALIDATION_TOTAL->value().get(), before + 5);
  EXPECT_EQ(s.cache.entry_count(), 0u);
  EXPECT_EQ(INDEX_CACHE_BYTES->value().get(), 0.0);
}

TEST(IndexCache, IndexDefinitionChangesAndRemovedIndexesMakePagesUnreachable) {
  Deployment s;
  auto i = shared(range(1, 5));
  auto j = shared(range(6, 9));
  ASSERT_EQ(s.put(i, 20), PopulateResult::Populated);
  ASSERT_EQ(s.put(j, 20), PopulateResult::Populated);
  s.handle.remove_index(s.idx);
  EXPECT_EQ(s.cache.entry_count(), 2u);  // still stored, no longer reachable
  // Until it is dropped, the stale entry blocks a new populate of its key.
  EXPECT_EQ(s.put(i, 30), PopulateResult::AlreadyExists);
  EXPECT_FALSE(s.get(i, 30));
  EXPECT_EQ(s.cache.entry_count(), 1u);  // `get` removed the one it could have served
  EXPECT_EQ(s.put(i, 30), PopulateResult::Populated);

  // A write to the meta index naming this index drops its registry the same way.
  s.commit(TabletIndexName::by_id(tablet(9)), {write(std::nullopt, std::vector<uint8_t>{1}, 7)});
  EXPECT_FALSE(s.tracked(i));
  EXPECT_FALSE(s.get(i, 40));
}

TEST(IndexCache, EvictionCountsOnlyCapacityRemovals) {
  Deployment probe;
  ASSERT_EQ(probe.put(shared(range(1, 5)), 20), PopulateResult::Populated);
  uint64_t w = probe.cache.weighted_size();
  ASSERT_GT(w, 0u);

  Deployment s(w * 5 / 2);
  uint64_t evictions = INDEX_CACHE_SIZE_EVICTION_TOTAL->value().get();
  auto a = shared(range(1, 5));
  auto b = shared(range(2, 6));
  auto c = shared(range(3, 7));
  ASSERT_EQ(s.put(a, 20), PopulateResult::Populated);  // validation replaces: no eviction count
  ASSERT_EQ(s.put(b, 20), PopulateResult::Populated);
  EXPECT_EQ(INDEX_CACHE_SIZE_EVICTION_TOTAL->value().get(), evictions);
  ASSERT_TRUE(s.get(a, 20));  // b is now the least recently used
  ASSERT_EQ(s.put(c, 20), PopulateResult::Populated);
  EXPECT_EQ(INDEX_CACHE_SIZE_EVICTION_TOTAL->value().get(), evictions + 1);
  EXPECT_EQ(s.cache.entry_count(), 2u);
  EXPECT_FALSE(s.tracked(b));
  EXPECT_TRUE(s.tracked(a));
  EXPECT_TRUE(s.tracked(c));
  EXPECT_LE(s.cache.weighted_size(), w * 5 / 2);
}

TEST(IndexCache, RegistrationsAreCounted) {
  IndexIntervals ii;
  RegisteredKey k{shared(range(1, 5)), Order::Asc, 10};
  RegisteredKey same{shared(range(1, 5)), Order::Asc, 10};
  RegisteredKey other{shared(range(4, 9)), Order::Desc, 10};
  ii.register_key(k);
  ii.register_key(same);
  ii.register_key(other);
  EXPECT_EQ(ii.count(k), 2u);
  auto hits = ii.query_keys(std::vector<uint8_t>{4}, std::vector<uint8_t>{2});
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_EQ(ii.query_keys(std::vector<uint8_t>{9}, std::nullopt).size(), 0u);
  ii.unregister_key(k);
  EXPECT_TRUE(ii.contains(k));
  ii.unregister_key(same);
  EXPECT_FALSE(ii.contains(k));
  EXPECT_EQ(ii.query_keys(std::vector<uint8_t>{2}, std::nullopt).size(), 0u);
  EXPECT_EQ(ii.query_keys(std::vector<uint8_t>{4}, std::nullopt).size(), 1u);
  ii.unregister_key(other);
  EXPECT_TRUE(ii.is_empty());
}

TEST(IndexCache, DeploymentsAreSeparate) {
  IndexCache cache(1 << 20);
  auto log = std::make_shared<FakeWriteLog>();
  FakeRegistry registry;
  IndexId idx = index_id(7);
  registry.enable(idx, index_name(1, "by_a"));
  auto p0 = cache.new_handle();
  auto p1 = cache.new_handle();
  EXPECT_EQ(p0.deployment_id(), DeploymentId(0));
  EXPECT_EQ(p1.deployment_id(), DeploymentId(1));
  EXPECT_EQ(p1.deployment_id().debug_string(), "DeploymentId(1)");
  auto h0 = p0.complete(log, tablet(9));
  auto h1 = p1.complete(log, tablet(9));
  auto i = shared(range(1, 5));
  for (const auto* h : {&h0, &h1}) {
    EXPECT_EQ(h->populate(idx, i, ts(20), Order::Asc, 10,
                          IndexPage{{entry({1}, 10)}, CursorPosition::end()}, registry),
              PopulateResult::Populated);
  }
  h0.remove_deployment();
  EXPECT_FALSE(h0.get(idx, i, ts(20), Order::Asc, 10));
  EXPECT_FALSE(cache.is_interval_tracked(DeploymentId(0), idx, *i, Order::Asc, 10));
  EXPECT_TRUE(h1.get(idx, i, ts(20), Order::Asc, 10));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(INDEX_CACHE_BYTES->value().get(), static_cast<double>(cache.weighted_size()));
}

TEST(IndexCache, TimersLabelEveryCall) {
  Deployment s;
  auto i = shared(range(1, 5));
  auto miss = observations(*INDEX_CACHE_GET_SECONDS, "status", "miss");
  auto hit = observations(*INDEX_CACHE_GET_SECONDS, "status", "hit");
  auto populated = observations(*INDEX_CACHE_POPULATE_SECONDS, "result", "populated");
  auto exists = observations(*INDEX_CACHE_POPULATE_SECONDS, "result", "already_exists");
  log::CapturedLogs logs;
  s.get(i, 20);
  ASSERT_EQ(s.put(i, 20), PopulateResult::Populated);
  s.get(i, 10);  // too new for the reader: a miss
  s.get(i, 20);
  ASSERT_EQ(s.put(i, 20), PopulateResult::AlreadyExists);
  EXPECT_EQ(observations(*INDEX_CACHE_GET_SECONDS, "status", "miss"), miss + 2);
  EXPECT_EQ(observations(*INDEX_CACHE_GET_SECONDS, "status", "hit"), hit + 1);
  EXPECT_EQ(observations(*INDEX_CACHE_POPULATE_SECONDS, "result", "populated"), populated + 1);
  EXPECT_EQ(observations(*INDEX_CACHE_POPULATE_SECONDS, "result", "already_exists"), exists + 1);
  EXPECT_EQ(INDEX_CACHE_BYTES->value().get(), static_cast<double>(s.cache.weighted_size()));

  int hits_logged = 0, misses_logged = 0;
  for (const auto& r : logs.records()) {
    if (r.message != "IndexCache::get") continue;
    for (const auto& [k, v] : r.fields) {
      if (k == "hit") (v == "true" ? hits_logged : misses_logged)++;
    }
  }
  EXPECT_EQ(hits_logged, 1);
  EXPECT_EQ(misses_logged, 2);
}

TEST(IndexCache, WeightCountsKeysPageAndCursor) {
  CacheKey key{DeploymentId(0), index_id(1), shared(range(1, 5)), Order::Asc, 10};
  CachedInterval value;
  value.size = 1000;
  value.cursor = CursorPosition::after(BinaryKey({1, 2, 3}));
  uint64_t expected = 2 * (40 + key.interval->start.heap_size() + key.interval->end.heap_size()) +
                      80 + 1000 + value.cursor.after_key()->heap_size();
  EXPECT_EQ(cache_entry_weight(key, value), expected);
  key.interval = shared(Interval::all());
  value.cursor = CursorPosition::end();
  EXPECT_EQ(cache_entry_weight(key, value), 2 * 40 + 80 + 1000u);
  value.size = uint64_t{1} << 40;
  EXPECT_EQ(cache_entry_weight(key, value), UINT32_MAX);
}

}  // namespace index_cache_test
}  // namespace
}  // namespace quorva::indexing
