#include "database/subscription_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/log/log.h"
#include "database/tests/test_util.h"
#include "runtime/testing.h"

namespace quorva::database {
namespace {
namespace subscription_manager_test {

using common::document_index_keys::SearchIndexKeyValue;
using common::document_index_keys::SearchValueTokens;
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::StartIncluded;
using common::types::IndexedFields;
using runtime::TestRuntime;
using namespace testing;  // NOLINT

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

// [lo, hi) over one-byte keys.
Interval range(uint8_t lo, uint8_t hi) {
  return Interval(StartIncluded(BinaryKey({lo})), End::excluded(BinaryKey({hi})));
}

TabletIndexName idx(uint8_t tablet_fill) { return index_name(tablet_fill, "by_n"); }

struct Reads {
  using Intervals = std::vector<std::pair<TabletIndexName, Interval>>;
  using Text = std::vector<std::pair<TabletIndexName, std::set<std::string>>>;
  Reads(Intervals i = {}, Text t = {}) : intervals(std::move(i)), text(std::move(t)) {}  // NOLINT
  Intervals intervals;
  Text text;
};

std::shared_ptr<const ReadSet> read_set(const Reads& r) {
  TransactionReadSet reads;
  for (const auto& [name, interval] : r.intervals) {
    reads.record_indexed_derived(name, IndexedFields(), interval);
  }
  for (const auto& [name, terms] : r.text) {
    reads.record_search(name, text_reads("body", {terms.begin(), terms.end()}));
  }
  return std::make_shared<const ReadSet>(std::move(reads).into_read_set());
}

// One key change in a database index: the old and new one-byte keys.
struct KeyChange {
  TabletIndexName index;
  std::optional<uint8_t> old_key;
  std::optional<uint8_t> new_key;
};

std::optional<common::index::IndexKeyBytes> key_bytes(std::optional<uint8_t> k) {
  if (!k) return std::nullopt;
  return common::index::IndexKeyBytes(std::vector<uint8_t>{*k});
}

IndexKeyWrites database_writes(Timestamp at, const std::vector<KeyChange>& changes,
                               const WriteSource& source = WriteSource::system("test")) {
  std::map<TabletIndexName, std::vector<DatabaseIndexWrite>> by_index;
  for (const KeyChange& c : changes) {
    by_index[c.index].push_back(DatabaseIndexWrite{key_bytes(c.old_key), key_bytes(c.new_key),
                                                   std::nullopt, doc_id(0xA0, 7, 1)});
  }
  IndexKeyWrites out;
  for (auto& [name, writes] : by_index) {
    out.database.emplace_back(name,
                              std::make_shared<const WriteInIndex<DatabaseIndexWrite>>(
                                  WriteInIndex<DatabaseIndexWrite>{at, std::move(writes), source}));
  }
  return out;
}

IndexKeyWrites text_write(Timestamp at, const TabletIndexName& index, std::string term) {
  SearchIndexKeyValue value(value::FieldPath::from_str("body"), {},
                            SearchValueTokens::from_set(std::set<std::string>{std::move(term)}));
  std::vector<TextIndexWrite> writes;
  writes.push_back(TextIndexWrite{std::nullopt, std::move(value), doc_id(0xA0, 7, 2)});
  IndexKeyWrites out;
  out.text.emplace_back(
      index, std::make_shared<const WriteInIndex<TextIndexWrite>>(
                 WriteInIndex<TextIndexWrite>{at, std::move(writes), WriteSource::system("text")}));
  return out;
}

// The outcome of a `wait_for_invalidation` running on the runtime.
struct WaitResult {
  bool done = false;
  std::optional<Timestamp> ts;
};

runtime::Future<void> run_wait(runtime::Future<std::optional<Timestamp>> wait,
                               std::shared_ptr<WaitResult> out) {
  out->ts = co_await std::move(wait);
  out->done = true;
}

std::shared_ptr<WaitResult> start_wait(TestRuntime& rt, const Subscription& s) {
  auto out = std::make_shared<WaitResult>();
  boost::asio::co_spawn(rt.executor(), run_wait(s.wait_for_invalidation(), out),
                        boost::asio::detached);
  return out;
}

// A manager over a fresh log at ts 1, driven directly by the test.
struct ManagerFixture {
  explicit ManagerFixture(SubscriptionsConfig config = {})
      : rt(TestRuntime::make(7)),
        log(new_write_log(ts(1))),
        callback(InvalidationMetricCallback::make()),
        manager(0, log.reader, std::make_shared<RetentionCoordinator>(1, ts(1), log.owner), ts(1),
                callback, rt, config) {
    callback->set([this](std::vector<InvalidationEvent> e) { events.push_back(std::move(e)); });
  }

  // A subscription to `reads` valid at `at`, registered with the manager.
  std::pair<Subscription, std::optional<SubscriberId>> subscribe(const Reads& reads, Timestamp at,
                                                                 bool immediately = false) {
    auto [subscription, sender] = Subscription::make(at);
    auto id = manager.subscribe(Token(read_set(reads), at), std::move(sender), immediately);
    return {std::move(subscription), id};
  }

  // The same with a read set the caller holds (subscribers of one cached result share one).
  std::pair<Subscription, std::optional<SubscriberId>> subscribe_to(
      std::shared_ptr<const ReadSet> reads, Timestamp at, bool immediately = false) {
    auto [subscription, sender] = Subscription::make(at);
    auto id = manager.subscribe(Token(std::move(reads), at), std::move(sender), immediately);
    return {std::move(subscription), id};
  }

  void commit(Timestamp at, IndexKeyWrites writes) { log.writer.append(at, std::move(writes)); }

  std::shared_ptr<TestRuntime> rt;
  WriteLogHandles log;
  std::shared_ptr<InvalidationMetricCallback> callback;
  std::vector<std::vector<InvalidationEvent>> events;
  SubscriptionManager manager;
};

// The invalidation carries the commit timestamp of the earliest overlapping write, whichever
// index the walk meets it in, and the event counts the subscriber once under that write.
TEST(SubscriptionManager, InvalidatedAtEarliestOverlappingWrite) {
  ManagerFixture f;
  // Reads in three indexes of three tablets; the walk visits them in name order A, B, C.
  auto [sub, id] = f.subscribe(
      {{{idx(0xA1), range(10, 20)}, {idx(0xB2), range(10, 20)}, {idx(0xC3), range(10, 20)}}},
      ts(1));
  ASSERT_TRUE(id);
  auto [bystander, other] = f.subscribe({{{idx(0xA1), range(50, 60)}}}, ts(1));
  auto wait = start_wait(*f.rt, sub);

  f.commit(ts(5), database_writes(ts(5), {{idx(0xB2), std::nullopt, 12}},
                                  WriteSource::system("writer_b")));
  f.commit(ts(7), database_writes(ts(7), {{idx(0xA1), std::nullopt, 15}}));
  f.commit(ts(9), database_writes(ts(9), {{idx(0xC3), 11, std::nullopt}}));
  f.manager.advance_log(ts(9));
  f.rt->run_until_idle();

  EXPECT_EQ(sub.invalid_ts(), ts(5));
  EXPECT_EQ(sub.current_ts(), std::nullopt);
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->ts, ts(5));
  ASSERT_EQ(f.events.size(), 1u);
  ASSERT_EQ(f.events[0].size(), 1u);
  EXPECT_EQ(f.events[0][0].count, 1u);
  EXPECT_EQ(f.events[0][0].tablet_id, tablet(0xB2));
  ASSERT_TRUE(f.events[0][0].write_source);
  EXPECT_EQ(f.events[0][0].write_source->display_name(), "writer_b");

  // The untouched subscriber is valid up to the manager's processed timestamp, which moved.
  EXPECT_EQ(f.manager.processed_ts(), ts(9));
  EXPECT_EQ(bystander.current_ts(), ts(9));
  EXPECT_EQ(f.manager.num_subscribers(), 1u);
  EXPECT_EQ(f.manager.num_indexes(), 1u);  // B and C lost their only subscriber
}

// Hundreds of keys written to one index over many commits (more than one batch of lookups): every
// subscriber is invalidated at the earliest commit that wrote a key it read, old key or new, and
// the events count it under that commit's source.
TEST(SubscriptionManager, ManyWritesInOneIndexAreAttributedToTheirCommits) {
  ManagerFixture f;
  constexpr int kSubscribers = 40;
  std::vector<Subscription> subs;
  for (int k = 0; k < kSubscribers; ++k) {
    auto lo = static_cast<uint8_t>(5 * k);
    auto [sub, id] = f.subscribe({{{idx(0xA1), range(lo, static_cast<uint8_t>(lo + 3))}}}, ts(1));
    ASSERT_TRUE(id);
    subs.push_back(std::move(sub));
  }
  std::mt19937 rng(3);
  std::vector<std::optional<uint64_t>> earliest(kSubscribers);
  auto note = [&](uint64_t t, std::optional<uint8_t> key) {
    if (!key || *key >= 5 * kSubscribers || *key % 5 >= 3) return;
    auto& e = earliest[*key / 5];
    if (!e) e = t;
  };
  const uint64_t last = 181;
  // Sources name themselves by pointer: the names outlive the log.
  std::vector<std::string> names(last + 1);
  for (uint64_t t = 0; t <= last; ++t) names[t] = "writer_" + std::to_string(t);
  for (uint64_t t = 2; t <= last; ++t) {
    // Mostly keys nobody reads, so that subscribers meet their first write at many commits.
    auto key = [&]() -> std::optional<uint8_t> {
      if (rng() % 8 == 0) return std::nullopt;
      return static_cast<uint8_t>(rng() % 8 == 0 ? rng() % 200 : 200 + rng() % 56);
    };
    std::vector<KeyChange> changes;
    for (int w = 0; w < 2; ++w) {
      KeyChange c{idx(0xA1), key(), key()};
      note(t, c.old_key);
      note(t, c.new_key);
      changes.push_back(c);
    }
    f.commit(ts(t), database_writes(ts(t), changes, WriteSource::system(names[t].c_str())));
  }
  f.manager.advance_log(ts(last));
  f.rt->run_until_idle();

  std::map<std::string, uint64_t> want_counts;
  for (int k = 0; k < kSubscribers; ++k) {
    SCOPED_TRACE(::testing::Message() << "subscriber " << k);
    if (earliest[k]) {
      EXPECT_EQ(subs[k].invalid_ts(), ts(*earliest[k]));
      ++want_counts[names[*earliest[k]]];
    } else {
      EXPECT_EQ(subs[k].current_ts(), ts(last));
    }
  }
  ASSERT_GT(want_counts.size(), 5u);  // the fixture spreads first hits over many commits
  std::map<std::string, uint64_t> counts;
  for (const auto& batch : f.events) {
    for (const auto& event : batch) {
      ASSERT_TRUE(event.write_source);
      EXPECT_EQ(event.tablet_id, tablet(0xA1));
      counts[event.write_source->display_name()] += event.count;
    }
  }
  EXPECT_EQ(counts, want_counts);
}

TEST(SubscriptionManager, MovedKeyMatchesOldAndNewKey) {
  ManagerFixture f;
  auto [old_side, a] = f.subscribe({{{idx(0xA1), range(10, 11)}}}, ts(1));
  auto [new_side, b] = f.subscribe({{{idx(0xA1), range(90, 91)}}}, ts(1));
  auto [neither, c] = f.subscribe({{{idx(0xA1), range(40, 50)}}}, ts(1));
  f.commit(ts(3), database_writes(ts(3), {{idx(0xA1), 10, 90}}));
  f.manager.advance_log(ts(3));
  EXPECT_EQ(old_side.invalid_ts(), ts(3));
  EXPECT_EQ(new_side.invalid_ts(), ts(3));
  EXPECT_EQ(neither.current_ts(), ts(3));
}

TEST(SubscriptionManager, AdvanceWithoutOverlapStillMoves) {
  ManagerFixture f;
  auto [sub, id] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1));
  // Writes to an index nobody reads, and to keys outside the read interval.
  f.commit(ts(4), database_writes(ts(4), {{idx(0xD4), std::nullopt, 15},
                                          {idx(0xD4), std::nullopt, 16},
                                          {idx(0xA1), std::nullopt, 20}}));
  auto& processed = metrics::SUBSCRIPTION_LOG_PROCESSED_UPDATES->value();
  const double sum_before = processed.sum();
  f.manager.advance_log(ts(4));
  // Only the update in the index someone reads is examined.
  EXPECT_EQ(processed.sum() - sum_before, 1.0);
  EXPECT_EQ(f.manager.processed_ts(), ts(4));
  EXPECT_EQ(sub.current_ts(), ts(4));
  EXPECT_TRUE(f.events.empty());
  // The coordinator was called: with one manager, retention ran at ts 4 (nothing to drop yet).
  EXPECT_EQ(f.log.reader.snapshot().max_ts(), ts(4));
}

TEST(SubscriptionManager, TextSearchReadsAreMatched) {
  ManagerFixture f;
  auto [hit, a] = f.subscribe({{}, {{idx(0xE5), {"apple"}}}}, ts(1));
  auto [miss, b] = f.subscribe({{}, {{idx(0xE5), {"pear"}}}}, ts(1));
  EXPECT_EQ(f.manager.text_filter_len(), 2u);
  f.commit(ts(6), text_write(ts(6), idx(0xE5), "apple"));
  f.manager.advance_log(ts(6));
  EXPECT_EQ(hit.invalid_ts(), ts(6));
  EXPECT_EQ(miss.current_ts(), ts(6));
  EXPECT_EQ(f.manager.text_filter_len(), 1u);
}

// A token older than processed_ts is carried forward first: one that a write in between
// overlaps is never registered.
TEST(SubscriptionManager, StaleTokenIsRefreshedOrRefused) {
  ManagerFixture f;
  f.commit(ts(5), database_writes(ts(5), {{idx(0xA1), std::nullopt, 15}}));
  f.manager.advance_log(ts(5));

  auto [refused, none] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(2));
  auto wait = start_wait(*f.rt, refused);
  f.rt->run_until_idle();
  EXPECT_FALSE(none);
  EXPECT_EQ(refused.invalid_ts(), ts(5));
  EXPECT_TRUE(wait->done);
  EXPECT_EQ(wait->ts, ts(5));

  auto [kept, id] = f.subscribe({{{idx(0xA1), range(30, 40)}}}, ts(2));
  EXPECT_TRUE(id);
  EXPECT_EQ(kept.current_ts(), ts(5));
  EXPECT_EQ(f.manager.num_subscribers(), 1u);
}

TEST(SubscriptionManager, ClosedKeyOfReusedSlotIsIgnored) {
  ManagerFixture f;
  std::optional<SubscriberId> first_id;
  {
    auto [first, id] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1));
    first_id = id;
  }  // the client drops it
  f.rt->run_until_idle();
  auto key = f.manager.take_closed_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, *first_id);
  f.manager.remove(*key);
  EXPECT_EQ(f.manager.num_subscribers(), 0u);
  EXPECT_EQ(f.manager.num_indexes(), 0u);

  // The slot is taken again; the old key no longer names it.
  auto [second, id2] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1));
  ASSERT_EQ(id2, first_id);
  f.manager.remove(*key);
  EXPECT_EQ(f.manager.num_subscribers(), 1u);
  EXPECT_EQ(second.current_ts(), ts(1));
  f.manager.remove(SubscriptionKey{*id2, key->seq + 1});
  EXPECT_EQ(f.manager.num_subscribers(), 0u);
  EXPECT_EQ(second.invalid_ts(), std::nullopt);
  EXPECT_EQ(second.current_ts(), std::nullopt);
}

// An index map out of room part-way through a registration: the intervals already entered for
// other indexes are taken out again, so no interval stays behind without a subscriber.
TEST(SubscriptionManager, TooFullRollsBackWholeRegistration) {
  SubscriptionsConfig config;
  config.max_intervals_per_index = 3;
  ManagerFixture f(config);
  Reads big{{{idx(0xA1), range(10, 20)},
             {idx(0xB2), range(1, 2)},
             {idx(0xB2), range(3, 4)},
             {idx(0xB2), range(5, 6)},
             {idx(0xB2), range(7, 8)}}};
  auto [sub, sender] = Subscription::make(ts(1));
  Caught caught = catch_error([&, &sender = sender] {
    f.manager.subscribe(Token(read_set(big), ts(1)), std::move(sender), false);
  });
  ASSERT_TRUE(caught.thrown);
  EXPECT_NE(caught.chain.find("exceed the capacity"), std::string::npos) << caught.chain;
  EXPECT_EQ(f.manager.num_indexes(), 0u);
  EXPECT_EQ(f.manager.num_subscribers(), 0u);
  EXPECT_EQ(sub.current_ts(), std::nullopt);
  EXPECT_EQ(sub.invalid_ts(), std::nullopt);

  // The manager goes on: a later registration takes the same slot and is matched alone.
  auto [ok, id] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  f.commit(ts(2), database_writes(ts(2), {{idx(0xA1), std::nullopt, 15}}));
  f.manager.advance_log(ts(2));
  EXPECT_EQ(ok.invalid_ts(), ts(2));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0][0].count, 1u);
}

// Above the threshold the wake-ups are spread out; the validity changes at once, and the
// database's own waiters are never delayed.
TEST(SubscriptionManager, SplayedInvalidations) {
  SubscriptionsConfig config;
  config.invalidation_delay_threshold = 2;
  config.invalidation_delay_multiplier = 1000;
  ManagerFixture f(config);
  std::vector<Subscription> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1)).first);
  auto immediate = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1), true).first;
  std::vector<std::shared_ptr<WaitResult>> waits;
  for (const auto& c : clients) waits.push_back(start_wait(*f.rt, c));
  auto immediate_wait = start_wait(*f.rt, immediate);

  f.commit(ts(2), database_writes(ts(2), {{idx(0xA1), std::nullopt, 15}}));
  log::CapturedLogs logs;
  f.manager.advance_log(ts(2));
  EXPECT_TRUE(logs.contains(
      "Splaying subscription invalidations since there are 4 subscriptions to invalidate. The "
      "threshold is 2. Splaying up to 4000 ms"));
  f.rt->run_until_idle();
  EXPECT_TRUE(immediate_wait->done);
  EXPECT_EQ(immediate_wait->ts, ts(2));
  for (const auto& c : clients) EXPECT_EQ(c.invalid_ts(), ts(2));
  // Seeded generator: at least one of the three draws a delay above zero.
  size_t woken = 0;
  for (const auto& w : waits) woken += w->done;
  EXPECT_LT(woken, 3u);
  f.rt->advance(std::chrono::milliseconds(4000));
  for (const auto& w : waits) {
    EXPECT_TRUE(w->done);
    EXPECT_EQ(w->ts, ts(2));
  }
}

TEST(SubscriptionManager, NoSplayAtThreshold) {
  SubscriptionsConfig config;
  config.invalidation_delay_threshold = 2;
  ManagerFixture f(config);
  auto a = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1)).first;
  auto b = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1)).first;
  auto wa = start_wait(*f.rt, a);
  auto wb = start_wait(*f.rt, b);
  f.commit(ts(2), database_writes(ts(2), {{idx(0xA1), std::nullopt, 15}}));
  f.manager.advance_log(ts(2));
  f.rt->run_until_idle();
  EXPECT_TRUE(wa->done);
  EXPECT_TRUE(wb->done);
}

// A commit that invalidates hundreds of subscribers (splay off): each is invalid at once with the
// commit's timestamp, every waiter wakes (they are woken in batches from tasks of their own,
// the last batch a short one), and the events count each subscriber once.
TEST(SubscriptionManager, LargeInvalidationWakesEveryWaiter) {
  SubscriptionsConfig config;
  config.invalidation_delay_threshold = 100000;
  ManagerFixture f(config);
  std::shared_ptr<const ReadSet> shared = read_set({{{idx(0xA1), range(10, 20)}}});
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < 300; ++i) subscriptions.push_back(f.subscribe_to(shared, ts(1)).first);
  for (int i = 0; i < 7; ++i) {
    subscriptions.push_back(f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1)).first);
  }
  std::vector<std::shared_ptr<WaitResult>> waits;
  for (const auto& s : subscriptions) waits.push_back(start_wait(*f.rt, s));
  f.rt->run_until_idle();

  f.commit(ts(2), database_writes(ts(2), {{idx(0xA1), std::nullopt, 15}}));
  f.manager.advance_log(ts(2));
  for (const auto& s : subscriptions) EXPECT_EQ(s.invalid_ts(), ts(2));
  EXPECT_EQ(f.manager.num_subscribers(), 0u);
  EXPECT_EQ(f.manager.num_indexes(), 0u);
  f.rt->run_until_idle();
  size_t woken = 0;
  for (const auto& w : waits) {
    woken += w->done;
    EXPECT_EQ(w->ts, ts(2));
  }
  EXPECT_EQ(woken, subscriptions.size());
  ASSERT_EQ(f.events.size(), 1u);
  ASSERT_EQ(f.events[0].size(), 1u);
  EXPECT_EQ(f.events[0][0].count, subscriptions.size());
}

// Subscribers of one read set are entered in the maps once: each still leaves alone when its client
// drops it, a write invalidates each member (counted once apiece, splayed by their number), and
// the set's intervals leave with its last member, so the same set registers afresh later.
TEST(SubscriptionManager, SubscribersOfOneReadSetShareItsEntries) {
  SubscriptionsConfig config;
  config.invalidation_delay_threshold = 3;
  config.invalidation_delay_multiplier = 1000;
  ManagerFixture f(config);
  std::shared_ptr<const ReadSet> shared =
      read_set({{{idx(0xA1), range(10, 20)}, {idx(0xB2), range(1, 5)}}, {{idx(0xC3), {"cat"}}}});
  std::vector<Subscription> members;
  std::vector<SubscriberId> ids;
  for (int i = 0; i < 4; ++i) {
    auto [sub, id] = f.subscribe_to(shared, ts(1));
    ASSERT_TRUE(id);
    members.push_back(std::move(sub));
    ids.push_back(*id);
  }
  // The same intervals in a read set of its own: a subscriber apart from the group.
  auto [apart, apart_id] = f.subscribe({{{idx(0xA1), range(10, 20)}}}, ts(1));
  ASSERT_TRUE(apart_id);
  EXPECT_EQ(f.manager.num_subscribers(), 5u);
  EXPECT_EQ(f.manager.num_indexes(), 2u);
  EXPECT_EQ(f.manager.text_filter_len(), 1u);

  // A member in the middle of the group goes; the others stay registered.
  { Subscription dropped = std::move(members[1]); }
  members.erase(members.begin() + 1);
  f.rt->run_until_idle();
  auto key = f.manager.take_closed_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, ids[1]);
  f.manager.remove(*key);
  EXPECT_EQ(f.manager.num_subscribers(), 4u);
  EXPECT_EQ(f.manager.num_indexes(), 2u);
  for (const auto& m : members) EXPECT_EQ(m.current_ts(), ts(1));

  std::vector<std::shared_ptr<WaitResult>> waits;
  for (const auto& m : members) waits.push_back(start_wait(*f.rt, m));
  f.commit(ts(4),
           database_writes(ts(4), {{idx(0xB2), std::nullopt, 3}}, WriteSource::system("writer_b")));
  f.commit(ts(6), database_writes(ts(6), {{idx(0xA1), 12, std::nullopt}}));
  log::CapturedLogs logs;
  f.manager.advance_log(ts(6));
  // Four subscribers, the three members and the one apart: above the threshold of 3.
  EXPECT_TRUE(logs.contains(
      "Splaying subscription invalidations since there are 4 subscriptions to invalidate. The "
      "threshold is 3. Splaying up to 4000 ms"));
  for (const auto& m : members) EXPECT_EQ(m.invalid_ts(), ts(4));
  EXPECT_EQ(apart.invalid_ts(), ts(6));
  ASSERT_EQ(f.events.size(), 1u);
  uint64_t counted = 0;
  for (const InvalidationEvent& e : f.events[0]) {
    counted += e.count;
    if (e.tablet_id == tablet(0xB2)) {
      EXPECT_EQ(e.count, 3u);
    }
  }
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(f.manager.num_subscribers(), 0u);
  EXPECT_EQ(f.manager.num_indexes(), 0u);
  EXPECT_EQ(f.manager.text_filter_len(), 0u);
  f.rt->advance(std::chrono::milliseconds(4000));
  for (const auto& w : waits) {
    EXPECT_TRUE(w->done);
    EXPECT_EQ(w->ts, ts(4));
  }

  // The same set again: entered afresh, and matched by the text write as by the others.
  auto [again, again_id] = f.subscribe_to(shared, ts(6));
  ASSERT_TRUE(again_id);
  EXPECT_EQ(f.manager.num_indexes(), 2u);
  f.commit(ts(8), text_write(ts(8), idx(0xC3), "cat"));
  f.manager.advance_log(ts(8));
  EXPECT_EQ(again.invalid_ts(), ts(8));
  EXPECT_EQ(f.manager.num_indexes(), 0u);
}

TEST(RetentionCoordinator, EnforcesOnlyAtTheLowestManager) {
  auto log = new_write_log(ts(1'000'000'000));
  log.writer.append(ts(2'000'000'000),
                    database_writes(ts(2'000'000'000), {{idx(0xA1), std::nullopt, 1}}));
  log.writer.append(ts(3'000'000'000),
                    database_writes(ts(3'000'000'000), {{idx(0xA1), std::nullopt, 2}}));
  RetentionCoordinator coordinator(2, ts(1'000'000'000), log.owner);
  const uint64_t s = 1'000'000'000;
  // Manager 1 moves far ahead: manager 0 still holds the minimum, nothing is dropped.
  coordinator.update_and_enforce_retention(1, ts(2000 * s));
  EXPECT_EQ(log.reader.snapshot().purged_ts(), ts(1 * s));
  // Manager 0 becomes the new minimum: retention runs at its timestamp (the log keeps 300 s).
  coordinator.update_and_enforce_retention(0, ts(1000 * s));
  EXPECT_EQ(log.reader.snapshot().purged_ts(), ts(3 * s));

  RetentionCoordinator empty(0, ts(1), log.owner);
  Caught caught = catch_error([&] { empty.update_and_enforce_retention(0, ts(2)); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.chain, "at least one manager");
}

TEST(InvalidationMetricCallback, SetOnce) {
  auto slot = InvalidationMetricCallback::make();
  int calls = 0;
  slot->set([&](std::vector<InvalidationEvent>) { ++calls; });
  Caught caught =
      catch_error([&] { slot->set([&](std::vector<InvalidationEvent>) { calls += 100; }); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.chain, "Invalidation callback already set");
  slot->call({});
  EXPECT_EQ(calls, 1);
}

// ---- Through the client and the worker tasks.

struct WorkerFixture {
  explicit WorkerFixture(SubscriptionsConfig config = {})
      : rt(TestRuntime::make(3)), log(new_write_log(ts(10))) {
    client.emplace(SubscriptionsWorker::start(log.owner, log.reader, rt,
                                              InvalidationMetricCallback::make(), config));
  }
  // The workers end by themselves once every client is gone; let them, before the runtime goes.
  ~WorkerFixture() {
    client.reset();
    rt->run_until_idle();
  }
  std::shared_ptr<TestRuntime> rt;
  WriteLogHandles log;
  std::optional<SubscriptionsClient> client;
};

double queue_length() { return metrics::SUBSCRIPTION_QUEUE_LENGTH_INFO->value().get(); }

TEST(SubscriptionsClient, SubscribeThenInvalidateThroughTheWorker) {
  WorkerFixture f;
  f.log.writer.append(ts(20), database_writes(ts(20), {{idx(0xA1), std::nullopt, 99}}));
  Subscription sub =
      f.client->subscribe(Token(read_set({{{idx(0xA1), range(10, 20)}}}), ts(10)), false);
  // Carried to the log's newest timestamp before it is queued.
  EXPECT_EQ(sub.current_ts(), ts(20));
  auto wait = start_wait(*f.rt, sub);
  f.rt->run_until_idle();
  EXPECT_FALSE(wait->done);
  EXPECT_EQ(sub.current_ts(), ts(20));

  f.log.writer.append(ts(30), database_writes(ts(30), {{idx(0xA1), std::nullopt, 12}}));
  f.rt->run_until_idle();
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->ts, ts(30));

  // A token whose reads a newer committed write overlaps is invalid from the start.
  Subscription stale =
      f.client->subscribe(Token(read_set({{{idx(0xA1), range(10, 20)}}}), ts(20)), false);
  EXPECT_EQ(stale.invalid_ts(), ts(30));
  auto stale_wait = start_wait(*f.rt, stale);
  f.rt->run_until_idle();
  EXPECT_TRUE(stale_wait->done);
  EXPECT_EQ(stale_wait->ts, ts(30));
}

TEST(SubscriptionsClient, RoundRobinAndFullQueue) {
  SubscriptionsConfig config;
  config.num_managers = 3;
  config.queue_size = 1;
  WorkerFixture f(config);
  const double before = queue_length();
  auto token = [] { return Token(read_set({{{idx(0xA1), range(1, 2)}}}), ts(10)); };
  // The workers have not run yet: each of the three queues takes exactly one request, so the
  // first three calls must have gone to three different managers and the fourth to manager 0.
  std::vector<Subscription> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(f.client->subscribe(token(), false));
  EXPECT_EQ(queue_length(), before + 3);
  Caught caught = catch_error([&] { f.client->subscribe(token(), false); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_NE(caught.chain.find("Too many concurrent subscription requests"), std::string::npos);
  EXPECT_EQ(error_code([&] { f.client->subscribe(token(), false); }),
            errors::ErrorCode::Kind::Overloaded);
  EXPECT_EQ(queue_length(), before + 3);
  // Once the workers have drained their queues, every manager takes a request again.
  f.rt->run_until_idle();
  EXPECT_EQ(queue_length(), before);
  for (int i = 0; i < 3; ++i) subs.push_back(f.client->subscribe(token(), false));
  f.rt->run_until_idle();
  for (const auto& s : subs) EXPECT_EQ(s.current_ts(), ts(10));
}

TEST(SubscriptionsClient, ShutdownInvalidatesAndRefuses) {
  WorkerFixture f;
  Subscription sub =
      f.client->subscribe(Token(read_set({{{idx(0xA1), range(10, 20)}}}), ts(10)), false);
  f.rt->run_until_idle();
  auto wait = start_wait(*f.rt, sub);
  f.client->shutdown();
  f.rt->run_until_idle();
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->ts, std::nullopt);
  EXPECT_EQ(sub.current_ts(), std::nullopt);

  const double before = queue_length();
  Caught caught = catch_error([&] {
    f.client->subscribe(Token(read_set({{{idx(0xA1), range(10, 20)}}}), ts(10)), false);
  });
  ASSERT_TRUE(caught.thrown);
  EXPECT_NE(caught.chain.find("Database Shutting Down"), std::string::npos);
  EXPECT_EQ(queue_length(), before);
}

TEST(SubscriptionsClient, WorkersEndWhenEveryClientIsGone) {
  WorkerFixture f;
  log::CapturedLogs logs;
  Subscription sub =
      f.client->subscribe(Token(read_set({{{idx(0xA1), range(10, 20)}}}), ts(10)), false);
  f.rt->run_until_idle();
  EXPECT_TRUE(logs.contains("Starting subscriptions worker"));
  auto wait = start_wait(*f.rt, sub);
  std::optional<SubscriptionsClient> copy = f.client;
  f.client.reset();
  f.rt->run_until_idle();
  EXPECT_FALSE(wait->done);  // a copy still holds the workers
  copy.reset();
  f.rt->run_until_idle();
  EXPECT_TRUE(logs.contains("All clients have gone away, shutting down subscriptions worker..."));
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->ts, std::nullopt);
}

}  // namespace subscription_manager_test
}  // namespace
}  // namespace quorva::database
