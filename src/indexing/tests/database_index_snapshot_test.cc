// A transaction's database index snapshot over a real SQLite store, checked against a
// brute-force model of the index at the snapshot.
#include "indexing/database_index_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {
namespace database_index_snapshot_test {

using namespace testing;  // NOLINT
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::StartIncluded;
using document::PackedDocument;

// Counts the pages read through it and how many were in flight at once; each read waits 1 ms on
// the runtime's clock so that concurrent reads overlap.
class CountingReader final : public IndexReader {
 public:
  CountingReader(std::shared_ptr<IndexReader> inner, runtime::Runtime& rt)
      : inner_(std::move(inner)), rt_(rt) {}
  runtime::Future<IndexPage> index_page(IndexId index_id, value::TabletId tablet_id,
                                        Interval interval, Order order,
                                        size_t max_results) override {
    ++calls;
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    co_await rt_.wait(std::chrono::milliseconds(1));
    IndexPage page =
        co_await inner_->index_page(index_id, tablet_id, std::move(interval), order, max_results);
    --in_flight;
    co_return page;
  }
  Timestamp timestamp() const override { return inner_->timestamp(); }

  int calls = 0;
  int in_flight = 0;
  int max_in_flight = 0;

 private:
  std::shared_ptr<IndexReader> inner_;
  runtime::Runtime& rt_;
};

// No commits after the snapshot: the write log the shared cache validates pages against.
class EmptyWriteLog final : public WriteLogIndexReader {
 public:
  std::unique_ptr<WriteLogIndexIter> iter_writes_after(const types::TabletIndexName&,
                                                       Timestamp) const override {
    struct None final : WriteLogIndexIter {
      const DatabaseIndexWrite* next() override { return nullptr; }
    };
    return std::make_unique<None>();
  }
};

class SnapshotTest : public ::testing::Test {
 protected:
  Tables t;
  Store store;
  std::vector<ResolvedDocument> index_docs = [this] {
    auto docs = standard_index_docs(t);
    docs.push_back(index_doc(t, 6, t.users, "by_email", db_config({"email"}, backfilling())));
    docs.push_back(index_doc(t, 7, t.users, "search", text_config(true)));
    docs.push_back(index_doc(t, 8, t.users, "staged", db_config({"x"}, backfilled(true))));
    return docs;
  }();
  IndexRegistry registry = bootstrap_from(t, index_docs);
  // The newest revision of every user document at the snapshot (none: deleted).
  std::map<uint32_t, std::optional<ResolvedDocument>> live;
  uint64_t next_ts = 10;

  void put(uint32_t n, std::optional<std::string> name) {
    std::optional<ResolvedDocument> doc;
    if (name) doc = user_doc(t, t.users, n, obj({{"name", QuorvaValue::string(*name)}}));
    auto it = live.find(n);
    const ResolvedDocument* old = it != live.end() && it->second ? &*it->second : nullptr;
    store.commit(registry, next_ts++, old, doc ? &*doc : nullptr);
    live.insert_or_assign(n, doc);
  }

  // Long keys in two groups sharing 3000-byte prefixes, short ones between them, updates that
  // move keys, and deletions that are the newest revision of their document.
  void fill() {
    std::mt19937 rng(3);
    for (uint32_t n = 0; n < 40; ++n) {
      std::string name = n % 3 == 0   ? std::string(3000, 'x') + std::to_string(rng() % 1000)
                         : n % 3 == 1 ? std::string(3000, 'y') + std::to_string(rng() % 1000)
                                      : std::string(1, static_cast<char>('a' + n % 26));
      put(n, name);
    }
    for (uint32_t n = 0; n < 40; n += 4) put(n, std::nullopt);
    for (uint32_t n = 1; n < 40; n += 6)
      put(n, std::string(3000, 'x') + "moved" + std::to_string(n));
    put(5, std::nullopt);
  }

  // The model: keys of by_name in the interval, in order.
  std::vector<std::vector<uint8_t>> model(const Interval& interval, Order order) {
    std::vector<std::vector<uint8_t>> keys;
    for (const auto& [n, doc] : live) {
      if (!doc) continue;
      auto k = doc->index_key(std::vector<value::FieldPath>{path("name")}).to_bytes();
      if (interval.contains(k.as_span())) keys.push_back(k.bytes());
    }
    std::sort(keys.begin(), keys.end());
    if (order == Order::Desc) std::reverse(keys.begin(), keys.end());
    return keys;
  }

  std::shared_ptr<IndexReader> persistence() {
    return std::make_shared<common::persistence::PersistenceSnapshot>(store.snapshot(next_ts));
  }

  static types::TabletIndexName tname(const value::TabletId& tab, std::string_view descriptor) {
    return types::IndexDescriptor::is_reserved_text(descriptor)
               ? types::TabletIndexName::create_reserved(tab, descriptor)
               : types::TabletIndexName::create(tab, descriptor);
  }

  RangeRequest request(std::string_view descriptor, Interval interval, Order order,
                       uint64_t max_size, const value::TabletId* table = nullptr) {
    const value::TabletId& tab = table != nullptr ? *table : t.users;
    return RangeRequest{tname(tab, descriptor), printable(t.name(tab).as_str(), descriptor),
                        std::move(interval), order, max_size};
  }

  std::vector<RangeAnswer> batch(DatabaseIndexSnapshot& snap, const std::vector<RangeRequest>& rs) {
    std::vector<const RangeRequest*> ptrs;
    for (const auto& r : rs) ptrs.push_back(&r);
    return store.run(snap.range_batch(std::move(ptrs)));
  }

  const IndexRangeResponse& ok(const RangeAnswer& a) {
    if (const auto* e = std::get_if<errors::Error>(&a)) ADD_FAILURE() << e->chain();
    return std::get<IndexRangeResponse>(a);
  }

  // Pages through the interval with requests of `page` entries; every key once, in order.
  std::vector<std::vector<uint8_t>> read_all(DatabaseIndexSnapshot& snap, Interval interval,
                                             Order order, uint64_t page) {
    std::vector<std::vector<uint8_t>> keys;
    for (int guard = 0; guard < 1000; ++guard) {
      auto answers = batch(snap, {request("by_name", interval, order, page)});
      const IndexRangeResponse& r = ok(answers[0]);
      for (const auto& e : r.page) {
        keys.push_back(e.key.bytes());
        // Every document is the model's newest revision of it.
        PackedDocument d = LazyDocument(e.document).pack();
        uint32_t n = d.developer_id().internal_id().bytes()[15];
        EXPECT_TRUE(live.at(n).has_value() && PackedDocument::pack(*live.at(n)) == d);
      }
      if (r.cursor.is_end()) return keys;
      interval = interval.split(r.cursor, order).second;
    }
    ADD_FAILURE() << "no end";
    return keys;
  }
};

Interval range_of(std::vector<uint8_t> start, std::optional<std::vector<uint8_t>> end) {
  return Interval(StartIncluded(BinaryKey(std::move(start))),
                  end ? End::excluded(BinaryKey(std::move(*end))) : End::unbounded());
}

// Paging through long-key groups, in both orders, from persistence and through the shared cache,
// with and without the transaction cache already holding parts of the range.
TEST_F(SnapshotTest, PagesMatchTheModel) {
  fill();
  IndexCache shared(1 << 30);
  for (bool through_shared_cache : {false, true}) {
    std::optional<IndexCacheHandle> handle;
    if (through_shared_cache) {
      handle = shared.new_handle().complete(std::make_shared<EmptyWriteLog>(), t.index);
    }
    std::mt19937 rng(5);
    for (Order order : {Order::Asc, Order::Desc}) {
      for (uint64_t page : {1u, 2u, 3u, 7u, 100u}) {
        DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, persistence(), handle,
                                   std::nullopt);
        EXPECT_EQ(read_all(snap, Interval::all(), order, page), model(Interval::all(), order))
            << "page " << page << " shared " << through_shared_cache;
        // Again through the now warm transaction cache, over sub-intervals cut at key
        // boundaries and between keys.
        auto all_keys = model(Interval::all(), Order::Asc);
        for (int i = 0; i < 6; ++i) {
          std::vector<uint8_t> lo = all_keys[rng() % all_keys.size()];
          std::vector<uint8_t> hi = all_keys[rng() % all_keys.size()];
          if (hi < lo) std::swap(lo, hi);
          if (i % 2 == 1) hi.pop_back();  // keys are never empty
          Interval interval = range_of(lo, i == 4 ? std::nullopt : std::optional(hi));
          EXPECT_EQ(read_all(snap, interval, order, page), model(interval, order));
        }
      }
    }
  }
}

TEST_F(SnapshotTest, TransactionCacheSavesReads) {
  fill();
  auto counting = std::make_shared<CountingReader>(persistence(), store.rt());
  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, counting, std::nullopt, std::nullopt);
  // The whole range in one page: one read, then the same request again reads nothing.
  auto first = batch(snap, {request("by_name", Interval::all(), Order::Asc, 1000)});
  EXPECT_EQ(counting->calls, 1);
  auto again = batch(snap, {request("by_name", Interval::all(), Order::Desc, 1000)});
  EXPECT_EQ(counting->calls, 1);
  auto keys_of = [](const IndexRangeResponse& r) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : r.page) out.push_back(e.key.bytes());
    return out;
  };
  EXPECT_EQ(keys_of(ok(first[0])), model(Interval::all(), Order::Asc));
  EXPECT_EQ(keys_of(ok(again[0])), model(Interval::all(), Order::Desc));
  EXPECT_TRUE(ok(again[0]).cursor.is_end());

  // Every fetched document was cached under the table's other indexes too: a point read of one
  // of them by id reads nothing.
  const ResolvedDocument& some = *live.at(2);
  IndexKeyBytes id_key = some.index_key(std::vector<value::FieldPath>{}).to_bytes();
  auto point =
      batch(snap, {request("by_id", Interval::prefix(BinaryKey(id_key.bytes())), Order::Asc, 5)});
  EXPECT_EQ(counting->calls, 1);
  ASSERT_EQ(ok(point[0]).page.size(), 1u);
  // A cached answer of exactly max_size entries stops after its last entry, still reading
  // nothing.
  auto two = batch(snap, {request("by_name", Interval::all(), Order::Asc, 2)});
  EXPECT_EQ(counting->calls, 1);
  ASSERT_EQ(ok(two[0]).page.size(), 2u);
  EXPECT_EQ(*ok(two[0]).cursor.after_key(), BinaryKey(ok(two[0]).page[1].key.bytes()));
  // by_creation_time only holds the fetched documents' own keys: the gaps between them go to
  // the reader.
  batch(snap, {request("by_creation_time", Interval::all(), Order::Asc, 1000)});
  EXPECT_GT(counting->calls, 1);
  int calls = counting->calls;

  // The cache carries over to the next transaction's snapshot.
  DatabaseIndexSnapshotCache carried = std::move(snap).into_cache();
  DatabaseIndexSnapshot next(registry, nullptr, t.mapping, counting, std::nullopt, carried);
  batch(next, {request("by_name", Interval::all(), Order::Asc, 1000),
               request("by_creation_time", Interval::all(), Order::Desc, 1000)});
  EXPECT_EQ(counting->calls, calls);
}

using Fetched = std::vector<std::pair<Timestamp, PackedDocument>>;

// The cache as if every fetched document had been cached under every database index of its
// table as it came, then the read interval recorded if the size allowed it.
struct EagerModel {
  const IndexRegistry& registry;
  DatabaseIndexSnapshotCache cache;

  void populate(const IndexId& id, const Fetched& fetched, const Interval& interval) {
    for (const auto& [ts, doc] : fetched) {
      for (const Index& index : registry.enabled_indexes_for_table(doc.id().tablet_id)) {
        const auto* db = std::get_if<IndexConfig::Database>(&index.config().v);
        if (db == nullptr) continue;
        cache.populate(index.id(), index.name_ref().descriptor() == "by_id",
                       doc.index_key_bytes(db->spec.fields.fields()), ts, doc);
      }
    }
    if (cache.size() <= max_transaction_cache_size()) cache.add_interval(id, interval);
  }

  void expect_same(const DatabaseIndexSnapshotCache& got, const std::string& step) const {
    EXPECT_EQ(got.size(), cache.size()) << step;
    EXPECT_EQ(got.tracked_index_ids(), cache.tracked_index_ids()) << step;
    for (const IndexId& id : cache.tracked_index_ids()) {
      const IndexDocuments* want = cache.index(id);
      const IndexDocuments* have = got.index(id);
      ASSERT_NE(have, nullptr) << step;
      EXPECT_EQ(have->intervals, want->intervals) << step;
      EXPECT_EQ(have->size, want->size) << step;
      EXPECT_TRUE(have->cached_documents == want->cached_documents) << step;
    }
  }
};

// A page read from persistence hands its reader documents that keep the object they were packed
// from (no unpacking needed); the transaction cache and the shared cache keep packed bytes alone,
// and answer the same documents.
TEST_F(SnapshotTest, CachesHoldPackedBytesAlone) {
  fill();
  auto keeping = [](const IndexRangeResponse& r) {
    size_t n = 0;
    for (const auto& e : r.page) n += e.document.packed().value().keeps_value() ? 1 : 0;
    return n;
  };
  auto same_documents = [](const IndexRangeResponse& a, const IndexRangeResponse& b) {
    if (a.page.size() != b.page.size()) return false;
    for (size_t i = 0; i < a.page.size(); ++i) {
      if (a.page[i].key != b.page[i].key || !(a.page[i].document.packed() ==
                                              b.page[i].document.packed())) {
        return false;
      }
    }
    return true;
  };
  const Interval all = Interval::all();
  {
    DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, persistence(), std::nullopt,
                               std::nullopt);
    auto fresh = batch(snap, {request("by_name", all, Order::Asc, 1000)});
    ASSERT_FALSE(ok(fresh[0]).page.empty());
    EXPECT_EQ(keeping(ok(fresh[0])), ok(fresh[0]).page.size());
    auto cached = batch(snap, {request("by_name", all, Order::Asc, 1000)});
    EXPECT_EQ(keeping(ok(cached[0])), 0u);
    EXPECT_TRUE(same_documents(ok(fresh[0]), ok(cached[0])));
  }
  IndexCache shared(1 << 30);
  IndexCacheHandle handle =
      shared.new_handle().complete(std::make_shared<EmptyWriteLog>(), t.index);
  DatabaseIndexSnapshot first(registry, nullptr, t.mapping, persistence(), handle, std::nullopt);
  auto fresh = batch(first, {request("by_name", all, Order::Asc, 1000)});
  EXPECT_EQ(keeping(ok(fresh[0])), ok(fresh[0]).page.size());
  DatabaseIndexSnapshot second(registry, nullptr, t.mapping, persistence(), handle, std::nullopt);
  auto hit = batch(second, {request("by_name", all, Order::Asc, 1000)});
  EXPECT_EQ(keeping(ok(hit[0])), 0u);
  EXPECT_TRUE(same_documents(ok(fresh[0]), ok(hit[0])));
}

// The cache a snapshot hands out is the model's, whichever reads came in between.
TEST_F(SnapshotTest, CacheAsIfEveryIndexWasFilledAtOnce) {
  fill();
  EagerModel model_cache{registry, {}};
  // The live documents in by_name order.
  std::vector<std::pair<IndexKeyBytes, PackedDocument>> by_name;
  for (const auto& [n, doc] : live) {
    if (!doc) continue;
    by_name.emplace_back(doc->index_key(std::vector<value::FieldPath>{path("name")}).to_bytes(),
                         PackedDocument::pack(*doc));
  }
  std::sort(by_name.begin(), by_name.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_GE(by_name.size(), 12u);
  auto fetched_of = [&](size_t from, size_t to, uint64_t ts) {
    Fetched out;
    for (size_t i = from; i < to; ++i) {
      out.emplace_back(Timestamp::from_u64(ts + i), by_name[i].second);
    }
    return out;
  };

  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, persistence(), std::nullopt,
                             std::nullopt);
  // A scan of by_name whose interval ends just past its last key: that key's prefix reaches
  // beyond the interval and must stay in the set on its own.
  std::vector<uint8_t> end = by_name[7].first.bytes();
  end.push_back(0);
  Interval scanned = range_of(by_name[2].first.bytes(), end);
  Fetched first = fetched_of(2, 8, 100);
  snap.populate_cache_misses(index_id(4), first, scanned);
  model_cache.populate(index_id(4), first, scanned);

  // A read of by_id in between, answered from the deferred entries alone.
  IndexKeyBytes id_key = first[3].second.index_key_bytes({});
  auto point = batch(snap, {request("by_id", Interval::prefix(BinaryKey(id_key.bytes())),
                                    Order::Asc, 5)});
  ASSERT_EQ(ok(point[0]).page.size(), 1u);
  EXPECT_EQ(ok(point[0]).page[0].ts, first[3].first);

  // Overlapping documents fetched again through by_id (replacing entries), then through
  // by_creation_time over a part of its keys.
  Fetched second = fetched_of(5, by_name.size(), 200);
  snap.populate_cache_misses(index_id(2), Fetched(second), Interval::all());
  model_cache.populate(index_id(2), second, Interval::all());
  Fetched third = fetched_of(0, 4, 300);
  Interval created_part = range_of(
      third[0].second.index_key_bytes(std::vector<value::FieldPath>{path("_creationTime")}).bytes(),
      std::nullopt);
  snap.populate_cache_misses(index_id(3), third, created_part);
  model_cache.populate(index_id(3), third, created_part);

  // A copy taken now makes its own entries and leaves the original's alone.
  DatabaseIndexSnapshot copy = snap;
  model_cache.expect_same(copy.cache(), "copy");
  model_cache.expect_same(std::move(snap).into_cache(), "into_cache");
}

// Large documents through alternating indexes until the cache passes its size limit: entries
// are then refused one by one and intervals go unrecorded exactly as in the model.
TEST_F(SnapshotTest, CacheAsIfEveryIndexWasFilledAtOnceAcrossTheSizeLimit) {
  const uint64_t limit = max_transaction_cache_size();
  const size_t big = 1 << 20;
  const size_t docs = limit / big + 6;
  std::vector<PackedDocument> packed;
  for (uint32_t n = 0; n < docs; ++n) {
    std::string blob(big, static_cast<char>('a' + n % 26));
    packed.push_back(PackedDocument::pack(
        user_doc(t, t.users, n,
                 obj({{"name", QuorvaValue::string(std::to_string(1000 + n))},
                      {"blob", QuorvaValue::string(std::move(blob))}}))));
  }
  EagerModel model_cache{registry, {}};
  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, persistence(), std::nullopt,
                             std::nullopt);
  const IndexId through[] = {index_id(4), index_id(2), index_id(3)};
  // Records of five documents, each starting three past the last one's start: overlaps replace
  // entries on both sides of the limit.
  for (size_t from = 0, round = 0; from < docs; from += 3, ++round) {
    Fetched fetched;
    for (size_t i = from; i < std::min(docs, from + 5); ++i) {
      fetched.emplace_back(Timestamp::from_u64(10 + round), packed[i]);
    }
    const IndexId& id = through[round % 3];
    snap.populate_cache_misses(id, fetched, Interval::all());
    model_cache.populate(id, fetched, Interval::all());
    if (round == 3) model_cache.expect_same(snap.cache(), "round 3");
  }
  EXPECT_GT(model_cache.cache.size(), limit);
  model_cache.expect_same(std::move(snap).into_cache(), "end");
}

// A scan of lone reads is read ahead in chunks: every page, the cache and its intervals come out
// as when each page is read in place (a batch of two reads never reads ahead), also when the
// scan jumps elsewhere midway or the snapshot is dropped while a chunk is being read.
TEST_F(SnapshotTest, ScansReadAheadAsIfReadInPlace) {
  fill();
  auto page_of = [](const IndexRangeResponse& r) {
    std::vector<std::pair<std::vector<uint8_t>, PackedDocument>> out;
    for (const auto& e : r.page) out.emplace_back(e.key.bytes(), LazyDocument(e.document).pack());
    return out;
  };
  for (Order order : {Order::Asc, Order::Desc}) {
    auto counting = std::make_shared<CountingReader>(persistence(), store.rt());
    DatabaseIndexSnapshot ahead(registry, nullptr, t.mapping, counting, std::nullopt,
                                std::nullopt);
    DatabaseIndexSnapshot in_place(registry, nullptr, t.mapping, persistence(), std::nullopt,
                                   std::nullopt);
    // Pages of 2 over the whole index, then (jumping back) over a sub-interval, then on again.
    const auto keys = model(Interval::all(), Order::Asc);
    const Interval part = range_of(keys[3], keys[keys.size() - 4]);
    std::vector<Interval> starts = {Interval::all(), part};
    size_t pages = 0;
    for (const Interval& start : starts) {
      Interval interval = start;
      for (int i = 0; i < 100; ++i) {
        auto got = batch(ahead, {request("by_name", interval, order, 2)});
        auto want = batch(in_place, {request("by_name", interval, order, 2),
                                     request("by_name", interval, order, 2)});
        ++pages;
        const std::string step = "page " + std::to_string(pages);
        ASSERT_EQ(page_of(ok(got[0])), page_of(ok(want[0]))) << step;
        ASSERT_EQ(ok(got[0]).cursor, ok(want[0]).cursor) << step;
        if (ok(got[0]).cursor.is_end()) break;
        interval = interval.split(ok(got[0]).cursor, order).second;
        // Midway through the whole index the scan jumps to the sub-interval.
        if (&start == &starts[0] && pages == 6) break;
      }
    }
    // Chunks: fewer reads than pages.
    EXPECT_LT(counting->calls, static_cast<int>(pages));
    // What was scanned is answered from the transaction cache alone.
    const int calls = counting->calls;
    EXPECT_EQ(read_all(ahead, part, order, 3), model(part, order));
    EXPECT_EQ(counting->calls, calls);
    EagerModel{registry, in_place.cache()}.expect_same(ahead.cache(), "after the scans");

    // Dropped while a chunk is being read: nothing is left behind.
    {
      DatabaseIndexSnapshot dropped(registry, nullptr, t.mapping, counting, std::nullopt,
                                    std::nullopt);
      Interval interval = Interval::all();
      for (int i = 0; i < 3; ++i) {
        auto got = batch(dropped, {request("by_name", interval, order, 2)});
        interval = interval.split(ok(got[0]).cursor, order).second;
      }
    }
    store.run(store.rt().wait(std::chrono::milliseconds(5)));
  }
}

TEST_F(SnapshotTest, AtMostTwentyReadsInFlight) {
  fill();
  auto counting = std::make_shared<CountingReader>(persistence(), store.rt());
  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, counting, std::nullopt, std::nullopt);
  EXPECT_TRUE(batch(snap, {}).empty());
  auto keys = model(Interval::all(), Order::Asc);
  std::vector<RangeRequest> requests;
  for (size_t i = 0; i < 21; ++i) {
    requests.push_back(
        request("by_name", Interval::prefix(BinaryKey(keys[i % keys.size()])), Order::Asc, 10));
  }
  auto answers = batch(snap, requests);
  ASSERT_EQ(answers.size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    ASSERT_EQ(ok(answers[i]).page.size(), 1u) << i;
    EXPECT_EQ(ok(answers[i]).page[0].key.bytes(), keys[i % keys.size()]);
  }
  EXPECT_EQ(counting->calls, 21);
  EXPECT_EQ(counting->max_in_flight, 20);
}

TEST_F(SnapshotTest, IndexesThatMayNotBeRead) {
  fill();
  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, persistence(), std::nullopt,
                             std::nullopt);
  snap.note_index_created(types::TabletIndexName::create(t.users, "by_new"));
  struct Case {
    std::string descriptor;
    const value::TabletId* table;
    std::string tag;  // "" for an empty success
    std::string message;
  };
  std::vector<Case> cases = {
      {"search", &t.users, "IndexNotADatabaseIndex", "Index users.search is not a database index"},
      // Reported as empty successes before: a caller could not tell them from empty ranges.
      {"by_missing", &t.users, "IndexNotFoundError", "Index users.by_missing not found."},
      {"by_email", &t.users, "IndexBackfillingError",
       "Index users.by_email is currently backfilling and not available to query yet."},
      {"staged", &t.users, "IndexStagedError",
       "Index users.staged is currently staged and not available to query until it is enabled."},
      {"by_missing", &t.index, "IndexNotFoundError", "Index _index.by_missing not found."},
      // Created in this transaction: nothing committed yet.
      {"by_new", &t.users, "", ""},
      {"by_name", &t.users, "", ""},
  };
  std::vector<RangeRequest> requests;
  for (const Case& c : cases) {
    requests.push_back(request(c.descriptor, Interval::all(), Order::Asc, 1000, c.table));
  }
  auto answers = batch(snap, requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.tag.empty()) {
      ASSERT_TRUE(std::holds_alternative<IndexRangeResponse>(answers[i])) << c.descriptor;
      EXPECT_TRUE(std::get<IndexRangeResponse>(answers[i]).cursor.is_end());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<errors::Error>(answers[i])) << c.descriptor;
    const auto& e = std::get<errors::Error>(answers[i]);
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr) << c.descriptor;
    EXPECT_EQ(md->short_msg.str(), c.tag);
    EXPECT_EQ(md->code.kind(), errors::ErrorCode::Kind::BadRequest);
    EXPECT_EQ(md->msg.str(), c.message);
  }
  EXPECT_TRUE(std::get<IndexRangeResponse>(answers[5]).page.empty());
  EXPECT_EQ(std::get<IndexRangeResponse>(answers[6]).page.size(),
            model(Interval::all(), Order::Asc).size());
}

TEST_F(SnapshotTest, InMemoryIndexesAnswerWhole) {
  fill();
  auto mem = std::make_shared<BackendInMemoryIndexes>(
      BackendInMemoryIndexes::bootstrap(registry, {}, Timestamp::from_u64(1)));
  store.run(mem->load_enabled_for_tables(registry, t.mapping, store.snapshot(next_ts),
                                         {value::TableName::from_str("users")}));
  auto counting = std::make_shared<CountingReader>(persistence(), store.rt());
  DatabaseIndexSnapshot snap(registry, mem, t.mapping, counting, std::nullopt, std::nullopt);
  for (Order order : {Order::Asc, Order::Desc}) {
    auto answers = batch(snap, {request("by_name", Interval::all(), order, 1)});
    const IndexRangeResponse& r = ok(answers[0]);
    EXPECT_TRUE(r.cursor.is_end());
    std::vector<std::vector<uint8_t>> keys;
    for (const auto& e : r.page) {
      keys.push_back(e.key.bytes());
      EXPECT_NE(e.document.memory(), nullptr);
    }
    EXPECT_EQ(keys, model(Interval::all(), order));
  }
  EXPECT_EQ(counting->calls, 0);
  EXPECT_FALSE(snap.cache().is_index_tracked(index_id(4)));
}

}  // namespace database_index_snapshot_test
}  // namespace
}  // namespace quorva::indexing
