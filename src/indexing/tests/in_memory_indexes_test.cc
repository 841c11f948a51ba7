// In-memory indexes: the index maps, loading from documents and from persistence, keeping them
// exact through commits, and the once-parsed system records of their documents.
#include "indexing/in_memory_indexes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {
namespace in_memory_indexes_test {

using namespace testing;  // NOLINT
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::StartIncluded;
using document::PackedDocument;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

// A second record type over index documents: only their table id.
struct Other {
  struct Serialized {
    std::string table_id;
    static constexpr std::string_view kRecordName = "Other";
    static constexpr auto record_fields() {
      return std::tuple(value::field("table_id", &Serialized::table_id));
    }
  };
  std::string table_id;
  static Other from_serialized(Serialized s) { return Other{std::move(s.table_id)}; }
};

Interval range_of(std::vector<uint8_t> start, std::optional<std::vector<uint8_t>> end) {
  return Interval(StartIncluded(BinaryKey(std::move(start))),
                  end ? End::excluded(BinaryKey(std::move(*end))) : End::unbounded());
}

std::vector<std::vector<uint8_t>> keys_of(const std::vector<MemoryIndexEntry>& entries) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : entries) out.push_back(e.key.bytes());
  return out;
}

class InMemoryTest : public ::testing::Test {
 protected:
  Tables t;
  MemoryDocument doc(uint32_t n) {
    return MemoryDocument::make(PackedDocument::pack(user_doc(t, t.users, n, obj({}))));
  }
};

TEST_F(InMemoryTest, IndexMapAgainstAModel) {
  // Keys in groups that share long prefixes (longer than a stored key prefix), so that neighbours
  // differ only near their ends.
  std::mt19937 rng(7);
  DatabaseIndexMap map = DatabaseIndexMap::new_at(ts(5));
  std::map<std::vector<uint8_t>, uint64_t> model;  // key -> ts
  std::vector<std::vector<uint8_t>> universe;
  for (int group = 0; group < 4; ++group) {
    std::vector<uint8_t> prefix(group % 2 == 0 ? 3000 : 2, static_cast<uint8_t>(0x10 + group));
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> k = prefix;
      k.push_back(static_cast<uint8_t>(i * 6));
      if (i % 3 == 0) k.push_back(0xFF);
      universe.push_back(k);
    }
  }
  for (int step = 0; step < 2000; ++step) {
    const auto& k = universe[rng() % universe.size()];
    uint64_t at = 10 + step;
    if (rng() % 3 == 0) {
      map.remove(IndexKeyBytes(k), ts(at));
      model.erase(k);
    } else {
      map.insert(IndexKeyBytes(k), ts(at), doc(step));
      model[k] = at;
    }
    ASSERT_EQ(map.len(), model.size());
    if (step % 50 != 0) continue;
    // A random interval with bounds drawn from the keys and from points between them.
    auto bound = [&]() {
      std::vector<uint8_t> b = universe[rng() % universe.size()];
      if (rng() % 2 == 0) b.pop_back();
      return b;
    };
    std::vector<uint8_t> lo = rng() % 5 == 0 ? std::vector<uint8_t>{} : bound();
    std::optional<std::vector<uint8_t>> hi;
    if (rng() % 4 != 0) hi = bound();
    Interval interval = range_of(lo, hi);
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& [k, at] : model) {
      if (interval.contains(k)) expected.push_back(k);
    }
    std::vector<MemoryIndexEntry> asc = map.range(interval, Order::Asc);
    EXPECT_EQ(keys_of(asc), expected);
    for (const auto& e : asc) EXPECT_EQ(e.ts, ts(model.at(e.key.bytes())));
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(keys_of(map.range(interval, Order::Desc)), expected);
  }
  EXPECT_EQ(map.last_modified(), ts(2009));
}

TEST_F(InMemoryTest, IndexMapReplaceRemoveAndTimestamps) {
  DatabaseIndexMap map = DatabaseIndexMap::new_at(ts(10));
  map.insert(IndexKeyBytes({1}), ts(3), doc(1));  // older than the map: last_modified stays
  EXPECT_EQ(map.last_modified(), ts(10));
  MemoryDocument replacement = doc(2);
  map.insert(IndexKeyBytes({1}), ts(20), replacement);
  EXPECT_EQ(map.len(), 1u);
  auto all = map.range(Interval::all(), Order::Asc);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].document.same_as(replacement));
  EXPECT_EQ(all[0].ts, ts(20));
  map.remove(IndexKeyBytes({9}), ts(30));  // absent: only the timestamp moves
  EXPECT_EQ(map.len(), 1u);
  EXPECT_EQ(map.last_modified(), ts(30));
  // A copy is independent of later changes.
  DatabaseIndexMap copy = map;
  map.remove(IndexKeyBytes({1}), ts(40));
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(copy.len(), 1u);
  EXPECT_EQ(copy.last_modified(), ts(30));
  EXPECT_TRUE(map.range(Interval::empty(), Order::Asc).empty());
}

TEST_F(InMemoryTest, MemoryDocumentsCopyAndShareTheirBytes) {
  PackedDocument packed =
      PackedDocument::pack(user_doc(t, t.users, 1, obj({{"a", QuorvaValue::int64(1)}})));
  MemoryDocument m = MemoryDocument::make(packed);
  EXPECT_TRUE(m.packed() == packed);
  EXPECT_NE(m.packed().value().bytes().data(), packed.value().bytes().data());
  LazyDocument lazy(m);
  PackedDocument again = std::move(lazy).pack();
  EXPECT_EQ(again.value().bytes().data(), m.packed().value().bytes().data());
  LazyDocument plain(packed);
  EXPECT_EQ(plain.memory(), nullptr);
  EXPECT_EQ(plain.packed().value().bytes().data(), packed.value().bytes().data());
}

TEST_F(InMemoryTest, SystemDocumentParsesOnce) {
  ResolvedDocument index = index_doc(t, 4, t.users, "by_name", db_config({"name"}));
  MemoryDocument m = MemoryDocument::make(PackedDocument::pack(index));
  auto first = m.force<TabletIndexMetadata>();
  auto second = m.force<TabletIndexMetadata>();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->value().name.descriptor(), "by_name");

  // Another record type: a warning, and a fresh parse each time.
  log::CapturedLogs logs;
  auto o1 = m.force<Other>();
  auto o2 = m.force<Other>();
  EXPECT_NE(o1.get(), o2.get());
  EXPECT_EQ(o1->value().table_id, t.users.to_string());
  EXPECT_TRUE(logs.contains(log::Level::warn, "already has a cached system document not of type"));
  EXPECT_EQ(m.force<TabletIndexMetadata>().get(), first.get());

  // A failed parse leaves the slot empty; the next type to succeed fills it.
  MemoryDocument user =
      MemoryDocument::make(PackedDocument::pack(user_doc(t, t.users, 1, obj({}))));
  EXPECT_TRUE(catch_error([&] { user.force<TabletIndexMetadata>(); }).thrown);
  EXPECT_TRUE(catch_error([&] { user.force<TabletIndexMetadata>(); }).thrown);
}

class BackendTest : public ::testing::Test {
 protected:
  Tables t;
  std::vector<ResolvedDocument> index_docs = standard_index_docs(t);
  IndexRegistry registry = bootstrap_from(t, index_docs);

  TimestampedDocuments stamped(const std::vector<ResolvedDocument>& docs, uint64_t at) {
    TimestampedDocuments out;
    for (const auto& d : docs) out.emplace_back(ts(at), PackedDocument::pack(d));
    return out;
  }
  static std::vector<std::string> names_in(const std::vector<MemoryIndexEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      ResolvedDocument d = e.document.packed().unpack();
      const auto* v = d.value().get("name");
      out.push_back(v == nullptr ? "-" : v->as_string()->to_string());
    }
    return out;
  }
};

TEST_F(BackendTest, BootstrapLoadTableAndUpdates) {
  BackendInMemoryIndexes mem =
      BackendInMemoryIndexes::bootstrap(registry, stamped(index_docs, 1), ts(2));
  EXPECT_EQ(mem.num_indexes(), 1u);
  auto meta = mem.range(index_id(1), Interval::all(), Order::Asc);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size(), 5u);
  EXPECT_FALSE(mem.range(index_id(4), Interval::all(), Order::Asc).has_value());

  std::vector<ResolvedDocument> users = {
      user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("cy")}})),
      user_doc(t, t.users, 2, obj({{"name", QuorvaValue::string("al")}})),
      user_doc(t, t.users, 3, obj({})),
  };
  mem.load_table(registry, t.users, stamped(users, 3), ts(4));
  EXPECT_EQ(mem.num_indexes(), 4u);  // meta, users.by_id, by_creation_time, by_name
  EXPECT_EQ(names_in(*mem.range(index_id(4), Interval::all(), Order::Asc)),
            (std::vector<std::string>{"-", "al", "cy"}));
  // One shared document per revision, in every index of its table.
  auto by_id = *mem.range(index_id(2), Interval::all(), Order::Asc);
  auto by_name = *mem.range(index_id(4), Interval::all(), Order::Asc);
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_id[0].document.same_as(by_name[2].document));  // user 1 ("cy")
  EXPECT_EQ(
      mem.in_memory_indexes_last_modified(),
      (std::map<IndexId, Timestamp>{
          {index_id(1), ts(2)}, {index_id(2), ts(4)}, {index_id(3), ts(4)}, {index_id(4), ts(4)}}));

  BackendInMemoryIndexes before = mem;  // a snapshot's copy
  ResolvedDocument renamed = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("bo")}}));
  auto updates = mem.update(registry, ts(10), &users[0], &renamed);
  EXPECT_EQ(updates.size(), 4u);  // by_id, by_creation_time, by_name Deleted + NonClustered
  EXPECT_EQ(names_in(*mem.range(index_id(4), Interval::all(), Order::Asc)),
            (std::vector<std::string>{"-", "al", "bo"}));
  EXPECT_EQ(names_in(*mem.range(index_id(4), Interval::all(), Order::Desc)),
            (std::vector<std::string>{"bo", "al", "-"}));
  EXPECT_EQ(names_in(*before.range(index_id(4), Interval::all(), Order::Asc)),
            (std::vector<std::string>{"-", "al", "cy"}));
  EXPECT_EQ(mem.in_memory_indexes_last_modified().at(index_id(4)), ts(10));
  EXPECT_EQ(mem.in_memory_indexes_last_modified().at(index_id(1)), ts(2));

  // A write to a table not held changes no map but still reports its updates.
  ResolvedDocument message = user_doc(t, t.messages, 1, obj({}));
  EXPECT_EQ(mem.update(registry, ts(11), nullptr, &message).size(), 1u);

  // Replacing an index document keeps its index; deleting it drops the index at once, while the
  // meta index loses the document's entry through the same write.
  ResolvedDocument by_name_v2 = index_doc(t, 4, t.users, "by_name2", db_config({"name"}));
  registry.update(&index_docs[3], &by_name_v2);
  mem.update(registry, ts(12), &index_docs[3], &by_name_v2);
  EXPECT_TRUE(mem.holds(index_id(4)));
  EXPECT_EQ(mem.range(index_id(1), Interval::all(), Order::Asc)->size(), 5u);
  registry.update(&by_name_v2, nullptr);
  mem.update(registry, ts(13), &by_name_v2, nullptr);
  EXPECT_FALSE(mem.holds(index_id(4)));
  EXPECT_EQ(mem.range(index_id(1), Interval::all(), Order::Asc)->size(), 4u);
  EXPECT_TRUE(before.holds(index_id(4)));

  // A held index with nothing in the interval: an empty list, not "not held".
  auto none = mem.range(index_id(2), range_of({0x00}, std::vector<uint8_t>{0x01}), Order::Asc);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(catch_error([&] {
              IndexRegistry copy = registry;
              copy.apply_verified_update(&index_docs[0], nullptr);
              BackendInMemoryIndexes::bootstrap(copy, {}, ts(1));
            }).message,
            "Missing meta index");
}

// Every commit applied with `update` leaves the maps equal to a fresh load of the final
// documents.
TEST_F(BackendTest, UpdatesMatchAFreshLoad) {
  std::mt19937 rng(11);
  BackendInMemoryIndexes mem =
      BackendInMemoryIndexes::bootstrap(registry, stamped(index_docs, 1), ts(1));
  mem.load_table(registry, t.users, {}, ts(1));
  std::map<uint32_t, std::pair<uint64_t, ResolvedDocument>> live;
  for (uint64_t step = 2; step < 300; ++step) {
    uint32_t n = rng() % 20;
    auto it = live.find(n);
    if (it != live.end() && rng() % 4 == 0) {
      mem.update(registry, ts(step), &it->second.second, nullptr);
      live.erase(it);
      continue;
    }
    value::QuorvaObject fields =
        rng() % 5 == 0 ? obj({})
                       : obj({{"name", QuorvaValue::string(std::string(1, 'a' + rng() % 6))}});
    ResolvedDocument d = user_doc(t, t.users, n, std::move(fields));
    mem.update(registry, ts(step), it == live.end() ? nullptr : &it->second.second, &d);
    live.insert_or_assign(n, std::make_pair(step, d));
  }
  BackendInMemoryIndexes fresh = BackendInMemoryIndexes::bootstrap(registry, {}, ts(1));
  TimestampedDocuments docs;
  for (const auto& [n, v] : live) docs.emplace_back(ts(v.first), PackedDocument::pack(v.second));
  fresh.load_table(registry, t.users, docs, ts(1));
  for (uint32_t id : {2u, 3u, 4u}) {
    auto a = *mem.range(index_id(id), Interval::all(), Order::Asc);
    auto b = *fresh.range(index_id(id), Interval::all(), Order::Asc);
    ASSERT_EQ(keys_of(a), keys_of(b)) << id;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].ts, b[i].ts);
      EXPECT_TRUE(a[i].document.packed() == b[i].document.packed());
    }
  }
}

TEST_F(BackendTest, LoadEnabledForTablesFromPersistence) {
  Store store;
  // `users` also exists in a component's namespace, as another tablet with its own indexes.
  value::TabletId component_users = tablet(9);
  t.mapping.insert(component_users,
                   value::TableNamespace::by_component(value::ComponentId::child(5, {})),
                   value::TableNumber::try_from(9), value::TableName::from_str("users"));
  std::vector<ResolvedDocument> more = {
      index_doc(t, 20, component_users, "by_id", db_config({})),
      index_doc(t, 21, t.users, "by_pending", db_config({"x"}, backfilling())),
      index_doc(t, 22, t.users, "search", text_config(true)),
  };
  for (const auto& d : more) registry.update(nullptr, &d);

  std::vector<ResolvedDocument> users;
  uint64_t at = 10;
  for (uint32_t n = 0; n < 6; ++n) {
    users.push_back(
        user_doc(t, t.users, n, obj({{"name", QuorvaValue::string(std::string(1, 'f' - n))}})));
    store.commit(registry, at++, nullptr, &users.back());
  }
  // A later revision, and a deletion whose newest index rows are deletions.
  ResolvedDocument changed = user_doc(t, t.users, 0, obj({{"name", QuorvaValue::string("z")}}));
  store.commit(registry, at++, &users[0], &changed);
  store.commit(registry, at++, &users[1], nullptr);
  ResolvedDocument comp = user_doc(t, component_users, 1, obj({}));
  store.commit(registry, at++, nullptr, &comp);
  // Written after the snapshot: not seen.
  ResolvedDocument late = user_doc(t, t.users, 7, obj({{"name", QuorvaValue::string("late")}}));
  store.commit(registry, 100, nullptr, &late);

  BackendInMemoryIndexes mem = BackendInMemoryIndexes::bootstrap(registry, {}, ts(1));
  log::CapturedLogs logs;
  store.run(mem.load_enabled_for_tables(registry, t.mapping, store.snapshot(50),
                                        {value::TableName::from_str("users")}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Loading 2 tables with 4 indexes..."));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Loaded 5 keys,"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Loaded 1 keys,"));
  EXPECT_TRUE(mem.holds(index_id(20)));
  EXPECT_FALSE(mem.holds(index_id(21)));  // pending
  EXPECT_FALSE(mem.holds(index_id(5)));   // messages was not asked for
  EXPECT_EQ(names_in(*mem.range(index_id(4), Interval::all(), Order::Asc)),
            (std::vector<std::string>{"a", "b", "c", "d", "z"}));
  std::vector<MemoryIndexEntry> loaded = *mem.range(index_id(4), Interval::all(), Order::Asc);
  for (const auto& e : loaded) {
    EXPECT_EQ(e.ts, ts(e.document.packed().developer_id().internal_id() ==
                               users[0].developer_id().internal_id()
                           ? 16
                           : 10 + e.document.packed().developer_id().internal_id().bytes()[15]));
  }
  EXPECT_EQ(mem.in_memory_indexes_last_modified().at(index_id(4)), ts(50));

  // Again: nothing left to load, the same count, no per-table line.
  logs.clear();
  store.run(mem.load_enabled_for_tables(registry, t.mapping, store.snapshot(50),
                                        {value::TableName::from_str("users")}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Loading 2 tables with 4 indexes..."));
  EXPECT_FALSE(logs.contains("Loaded "));

  // An enabled index whose tablet the mapping does not know ends the load.
  IndexRegistry orphaned = registry;
  ResolvedDocument orphan = index_doc(t, 30, tablet(42), "by_id", db_config({}));
  orphaned.update(nullptr, &orphan);
  Caught c = catch_error([&] {
    store.run(mem.load_enabled_for_tables(orphaned, t.mapping, store.snapshot(50),
                                          {value::TableName::from_str("messages")}));
  });
  EXPECT_EQ(c.message, "cannot find table " + tablet(42).debug_string());
}

}  // namespace in_memory_indexes_test
}  // namespace
}  // namespace quorva::indexing
