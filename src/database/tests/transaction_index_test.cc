// A transaction's index view over a real SQLite store: merged pages, paging with pending writes,
// point reads, the write path, metadata reads, preloading and text search through the view.
#include "database/transaction_index.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors/testing.h"
#include "indexing/tests/test_util.h"

namespace quorva::database {
namespace {
namespace transaction_index_test {

namespace it = indexing::testing;
using common::document::PackedDocument;
using common::document::ResolvedDocument;
using common::interval::BinaryKey;
using common::interval::CursorPosition;
using common::interval::Interval;
using common::interval::Order;
using common::types::IndexName;
using common::types::TabletIndexName;
using common::types::WriteTimestamp;
using errors::testing::catch_error;
using indexing::RangeRequest;
using it::obj;
using value::QuorvaValue;

// Counts the pages read from persistence.
class CountingReader final : public indexing::IndexReader {
 public:
  explicit CountingReader(std::shared_ptr<indexing::IndexReader> inner)
      : inner_(std::move(inner)) {}
  runtime::Future<indexing::IndexPage> index_page(common::types::IndexId index_id,
                                                  value::TabletId tablet_id, Interval interval,
                                                  Order order, size_t max_results) override {
    ++calls;
    return inner_->index_page(index_id, tablet_id, std::move(interval), order, max_results);
  }
  sync_types::Timestamp timestamp() const override { return inner_->timestamp(); }
  int calls = 0;

 private:
  std::shared_ptr<indexing::IndexReader> inner_;
};

// What a text search service saw; it reports reads that overlap everything.
class FakeTextSnapshot final : public TransactionTextSnapshot {
 public:
  runtime::Future<TextSearchResult> search(indexing::SharedIndexDocument index,
                                           common::query::InternalSearch, SearchVersion version,
                                           std::vector<DocumentUpdate> pending) override {
    seen_index = index->value().name;
    seen_version = version;
    seen_pending = std::move(pending);
    co_return TextSearchResult{
        {{CandidateRevision{WriteTimestamp::pending(), value::InternalId(), 1.0, 1.5f},
          common::index::IndexKeyBytes({7})}},
        std::make_shared<const QueryReads>()};
  }
  std::optional<TabletIndexName> seen_index;
  std::optional<SearchVersion> seen_version;
  std::vector<DocumentUpdate> seen_pending;
};

std::vector<uint8_t> key_of(const ResolvedDocument& doc, std::string_view field) {
  return doc.index_key(std::vector<value::FieldPath>{it::path(field)}).to_bytes().bytes();
}

class TransactionIndexTest : public ::testing::Test {
 protected:
  it::Tables t;
  it::Store store;
  std::vector<ResolvedDocument> index_docs = [this] {
    auto docs = it::standard_index_docs(t);
    docs.push_back(it::index_doc(t, 7, t.users, "search", it::text_config(true, "name", {})));
    docs.push_back(it::index_doc(t, 8, t.users, "by_name_age", it::db_config({"name", "age"})));
    docs.push_back(
        it::index_doc(t, 9, t.users, "by_email", it::db_config({"email"}, it::backfilling())));
    return docs;
  }();
  indexing::IndexRegistry registry = it::bootstrap_from(t, index_docs);
  uint64_t next_ts = 10;
  // Committed user documents by number.
  std::map<uint32_t, ResolvedDocument> committed;
  std::shared_ptr<CountingReader> reader;

  ResolvedDocument user(uint32_t n, std::string name) {
    return it::user_doc(t, t.users, n, obj({{"name", QuorvaValue::string(std::move(name))}}));
  }
  void commit(uint32_t n, std::string name) {
    ResolvedDocument doc = user(n, std::move(name));
    store.commit(registry, next_ts++, nullptr, &doc);
    committed.insert_or_assign(n, doc);
  }

  TransactionIndex view(TransactionTextSnapshotPtr text = std::make_shared<SearchNotEnabled>()) {
    reader = std::make_shared<CountingReader>(
        std::make_shared<common::persistence::PersistenceSnapshot>(store.snapshot(next_ts)));
    indexing::DatabaseIndexSnapshot snapshot(registry, nullptr, t.mapping, reader, std::nullopt,
                                             std::nullopt);
    return TransactionIndex(registry, std::move(snapshot), std::move(text));
  }

  static std::vector<common::persistence::DatabaseIndexUpdate> write(
      TransactionIndex& ix, std::optional<ResolvedDocument> old_doc,
      std::optional<ResolvedDocument> new_doc) {
    return ix.begin_update(std::move(old_doc), std::move(new_doc)).apply();
  }

  RangeRequest request(std::string_view descriptor, Interval interval, Order order,
                       uint64_t max_size, const value::TabletId* table = nullptr) {
    const value::TabletId& tab = table != nullptr ? *table : t.users;
    TabletIndexName name = common::types::IndexDescriptor::is_reserved_text(descriptor)
                               ? TabletIndexName::create_reserved(tab, descriptor)
                               : TabletIndexName::create(tab, descriptor);
    return RangeRequest{name, it::printable(t.name(tab).as_str(), descriptor), std::move(interval),
                        order, max_size};
  }

  std::vector<LazyIndexPageResult> no_deps(TransactionIndex& ix,
                                           const std::vector<RangeRequest>& requests) {
    std::vector<const RangeRequest*> ptrs;
    for (const auto& r : requests) ptrs.push_back(&r);
    return store.run(ix.range_no_deps(std::move(ptrs)));
  }
  std::vector<IndexRangeResult> batch(TransactionIndex& ix,
                                      const std::vector<RangeRequest>& requests) {
    std::vector<const RangeRequest*> ptrs;
    for (const auto& r : requests) ptrs.push_back(&r);
    return store.run(ix.range_batch(std::move(ptrs)));
  }
  template <typename T>
  static const T& ok(const std::variant<T, errors::Error>& r) {
    if (const auto* e = std::get_if<errors::Error>(&r)) ADD_FAILURE() << e->chain();
    return std::get<T>(r);
  }
  static std::string err(const auto& r) {
    const auto* e = std::get_if<errors::Error>(&r);
    return e != nullptr ? e->display() : "<no error>";
  }
};

// Snapshot rows a, b, c; the transaction replaces b (same name), deletes c and inserts d.
TEST_F(TransactionIndexTest, MergesSnapshotAndPendingInRequestOrder) {
  commit(1, "a");
  commit(2, "b");
  commit(3, "c");
  TransactionIndex ix = view();
  ResolvedDocument b2 = it::user_doc(
      t, t.users, 2, obj({{"name", QuorvaValue::string("b")}, {"age", QuorvaValue::string("x")}}));
  write(ix, committed.at(2), b2);
  write(ix, committed.at(3), std::nullopt);
  write(ix, std::nullopt, user(4, "d"));

  for (Order order : {Order::Asc, Order::Desc}) {
    auto pages = no_deps(ix, {request("by_name", Interval::all(), order, 100)});
    ASSERT_EQ(pages.size(), 1u);
    const LazyIndexPage& page = ok(pages[0]);
    std::vector<std::pair<std::vector<uint8_t>, bool>> got;
    for (const auto& row : page.rows) got.emplace_back(row.key.bytes(), row.ts.is_pending());
    std::vector<std::pair<std::vector<uint8_t>, bool>> want = {
        {key_of(committed.at(1), "name"), false},
        {key_of(b2, "name"), true},
        {key_of(user(4, "d"), "name"), true}};
    if (order == Order::Desc) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(page.cursor.is_end());
    // The replaced row carries the new document, the committed one its commit timestamp.
    for (const auto& row : page.rows) {
      if (row.key.bytes() == key_of(b2, "name")) {
        EXPECT_EQ(row.document.packed(), PackedDocument::pack(b2));
      }
      if (!row.ts.is_pending()) {
        EXPECT_EQ(row.ts.committed_ts(), sync_types::Timestamp::from_u64(10));
      }
    }
  }
}

// The paging fault: pending inserts and deletes past a snapshot page's cursor must neither
// be returned twice nor make the page skip snapshot rows.
TEST_F(TransactionIndexTest, PagingWithPendingWritesReturnsEveryRowOnce) {
  for (uint32_t n = 0; n < 30; ++n) commit(n, fmt::format("n{:02}", n * 2));
  std::set<std::vector<uint8_t>> expected;
  for (const auto& [n, doc] : committed) expected.insert(key_of(doc, "name"));

  TransactionIndex ix = view();
  // Deletes spread over the range (several in a row, so pages shrink below max_size), inserts
  // between and beyond the snapshot rows, and a replace that moves a key.
  for (uint32_t n : {1u, 2u, 3u, 4u, 11u, 17u, 18u, 29u}) {
    expected.erase(key_of(committed.at(n), "name"));
    write(ix, committed.at(n), std::nullopt);
  }
  for (uint32_t n : {3u, 9u, 21u, 33u, 57u, 61u, 70u, 99u}) {
    ResolvedDocument doc = user(100 + n, fmt::format("n{:02}", n));
    expected.insert(key_of(doc, "name"));
    write(ix, std::nullopt, doc);
  }
  ResolvedDocument moved = user(5, "n98");
  expected.erase(key_of(committed.at(5), "name"));
  expected.insert(key_of(moved, "name"));
  write(ix, committed.at(5), moved);

  for (Order order : {Order::Asc, Order::Desc}) {
    std::vector<std::vector<uint8_t>> want(expected.begin(), expected.end());
    if (order == Order::Desc) std::reverse(want.begin(), want.end());
    for (uint64_t page_size : {1u, 2u, 3u, 5u, 8u, 100u}) {
      std::vector<std::vector<uint8_t>> got;
      Interval remaining = Interval::all();
      int pages = 0;
      for (; pages < 200; ++pages) {
        auto results = batch(ix, {request("by_name", remaining, order, page_size)});
        const IndexRangeResponse& r = ok(results[0]);
        EXPECT_LE(r.page.size(), page_size);
        for (const auto& row : r.page) {
          got.push_back(row.key.bytes());
          // No row lies past the page's cursor.
          if (const BinaryKey* after = r.cursor.after_key()) {
            auto c = common::interval::compare_keys(row.key.as_span(), after->bytes());
            EXPECT_TRUE(order == Order::Asc ? c <= 0 : c >= 0);
          }
        }
        if (r.cursor.is_end()) break;
        remaining = remaining.split(r.cursor, order).second;
      }
      EXPECT_EQ(got, want) << "order " << (order == Order::Asc ? "asc" : "desc") << " page "
                           << page_size;
    }
  }
}

TEST_F(TransactionIndexTest, PointReadsOfOwnWritesSkipTheSnapshot) {
  commit(1, "a");
  TransactionIndex ix = view();
  ResolvedDocument fresh = user(2, "b");
  write(ix, std::nullopt, fresh);
  write(ix, committed.at(1), std::nullopt);

  Interval inserted = Interval::singleton(BinaryKey(key_of(fresh, "name")));
  Interval deleted = Interval::singleton(BinaryKey(key_of(committed.at(1), "name")));
  auto pages = no_deps(ix, {request("by_name", inserted, Order::Asc, 10),
                            request("by_name", deleted, Order::Desc, 10)});
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(ok(pages[0]).rows.size(), 1u);
  EXPECT_TRUE(ok(pages[0]).rows[0].ts.is_pending());
  EXPECT_EQ(ok(pages[0]).rows[0].document.packed(), PackedDocument::pack(fresh));
  EXPECT_TRUE(ok(pages[0]).cursor.is_end());
  EXPECT_TRUE(ok(pages[1]).rows.empty());
  EXPECT_TRUE(ok(pages[1]).cursor.is_end());
  EXPECT_EQ(reader->calls, 0);

  // A point read of a key the transaction did not write goes to the snapshot.
  ResolvedDocument other = user(3, "zz");
  auto miss = no_deps(ix, {request("by_name", Interval::singleton(BinaryKey(key_of(other, "name"))),
                                   Order::Asc, 10)});
  EXPECT_TRUE(ok(miss[0]).rows.empty());
  EXPECT_EQ(reader->calls, 1);
}

TEST_F(TransactionIndexTest, ErrorsStayWithTheirRequest) {
  commit(1, "a");
  commit(2, "b");
  commit(3, "c");
  TransactionIndex ix = view();
  auto results = batch(ix, {request("by_name", Interval::all(), Order::Asc, 10),
                            request("nope", Interval::all(), Order::Asc, 10),
                            request("by_email", Interval::all(), Order::Asc, 10),
                            request("by_name", Interval::all(), Order::Asc, 2)});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(ok(results[0]).page.size(), 3u);
  EXPECT_EQ(err(results[1]), "Index users.nope not found.");
  EXPECT_EQ(err(results[2]),
            "Index users.by_email is currently backfilling and not available to query yet.");
  // max_size 2 over three rows: two rows and the cursor after the second.
  const IndexRangeResponse& two = ok(results[3]);
  ASSERT_EQ(two.page.size(), 2u);
  EXPECT_EQ(two.cursor, CursorPosition::after(BinaryKey(key_of(committed.at(2), "name"))));
}

TEST_F(TransactionIndexTest, ByteBudgetCutsThePageAfterTheRowThatReachesIt) {
  TransactionIndex ix = view();
  // 20 pending documents of about 1 MB: 16 of them stay below the 16 MiB budget, the 17th reaches
  // it and is still taken, the 18th is not.
  std::string big(1'000'000, 'x');
  std::vector<ResolvedDocument> docs;
  for (uint32_t n = 0; n < 20; ++n) {
    docs.push_back(it::user_doc(t, t.users, n,
                                obj({{"name", QuorvaValue::string(fmt::format("k{:02}", n))},
                                     {"blob", QuorvaValue::string(big)}})));
    write(ix, std::nullopt, docs.back());
  }
  auto results = batch(ix, {request("by_name", Interval::all(), Order::Asc, 1000)});
  const IndexRangeResponse& r = ok(results[0]);
  ASSERT_EQ(r.page.size(), 17u);
  EXPECT_EQ(r.cursor, CursorPosition::after(BinaryKey(key_of(docs[16], "name"))));
}

TEST_F(TransactionIndexTest, WritesKeepTheLatestStatePerKey) {
  TransactionIndex ix = view();
  ResolvedDocument v1 = user(1, "first");
  auto inserted = write(ix, std::nullopt, v1);
  // by_id, by_creation_time, by_name and by_name_age (the backfilling by_email too).
  EXPECT_EQ(inserted.size(), 5u);
  ResolvedDocument v2 = user(1, "second");
  ResolvedDocument v3 = user(1, "third");
  write(ix, v1, v2);
  write(ix, v2, v3);

  const TabletIndexName by_name = TabletIndexName::create(t.users, "by_name");
  const TransactionIndexMap* map =
      ix.database_index_updates().find(ix.index_registry().get_enabled(by_name)->id());
  ASSERT_NE(map, nullptr);
  std::vector<std::pair<std::vector<uint8_t>, bool>> entries;
  for (const auto& [k, doc] : *map) entries.emplace_back(k.bytes(), doc.has_value());
  std::vector<std::pair<std::vector<uint8_t>, bool>> want = {
      {key_of(v1, "name"), false}, {key_of(v2, "name"), false}, {key_of(v3, "name"), true}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
  EXPECT_EQ(*map->find(common::index::IndexKeyBytes(key_of(v3, "name"))), PackedDocument::pack(v3));

  // The by_id entries of the tablet, without recording anything.
  auto by_id = ix.pending_writes_for_by_id_index(t.users);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->size(), 1u);
  EXPECT_FALSE(ix.pending_writes_for_by_id_index(t.messages).has_value());

  // The text index of the table got every write in order.
  std::vector<DocumentUpdate> text = ix.search_index_updates(it::index_id(7));
  ASSERT_EQ(text.size(), 3u);
  EXPECT_FALSE(text[0].old_document.has_value());
  EXPECT_EQ(text[2].new_document, v3);
  EXPECT_FALSE(ix.index_registry_updated());
}

TEST_F(TransactionIndexTest, PendingIterForInterval) {
  TransactionIndex ix = view();
  std::vector<ResolvedDocument> docs = {user(1, "a"), user(2, "b"), user(3, "c")};
  for (const auto& d : docs) write(ix, std::nullopt, d);
  Interval middle(common::interval::StartIncluded(BinaryKey(key_of(docs[1], "name"))),
                  common::interval::End::excluded(BinaryKey(key_of(docs[2], "name"))));
  PendingIter iter = ix.pending_iter_for_interval(TabletIndexName::create(t.users, "by_name"),
                                                  it::printable("users", "by_name"), middle);
  auto first = iter.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first.bytes(), key_of(docs[1], "name"));
  EXPECT_FALSE(iter.next().has_value());
  PendingIter all =
      ix.pending_iter_for_interval(TabletIndexName::create(t.users, "by_name"),
                                   it::printable("users", "by_name"), Interval::all());
  EXPECT_EQ(all.next_back()->first.bytes(), key_of(docs[2], "name"));
  EXPECT_EQ(all.next()->first.bytes(), key_of(docs[0], "name"));
  EXPECT_EQ(all.next_back()->first.bytes(), key_of(docs[1], "name"));
  EXPECT_FALSE(all.next().has_value());

  // A tablet without an enabled by_id index has no pending entries; other missing indexes fail.
  value::TabletId unknown = it::tablet(9);
  PendingIter none = ix.pending_iter_for_interval(TabletIndexName::by_id(unknown),
                                                  it::printable("ghost", "by_id"), Interval::all());
  EXPECT_FALSE(none.next().has_value());
  EXPECT_EQ(catch_error([&] {
              ix.pending_iter_for_interval(TabletIndexName::create(unknown, "by_x"),
                                           it::printable("ghost", "by_x"), Interval::all());
            }).message,
            "Index ghost.by_x not found.");
}

TEST_F(TransactionIndexTest, MetadataLookupsRecordTheirReads) {
  TransactionIndex ix = view();
  const TabletIndexName meta = TabletIndexName::by_id(t.index);
  auto recorded = [&](const TransactionReadSet& reads) {
    std::vector<Interval> out;
    auto found = reads.read_set().indexed().find(meta);
    if (found == reads.read_set().indexed().end()) return out;
    auto iter = found->second.intervals.iter();
    while (auto i = iter.next()) out.push_back(i->to_owned());
    return out;
  };
  {
    TransactionReadSet reads;
    EXPECT_FALSE(ix.get_enabled(reads, TabletIndexName::create(t.users, "missing")).has_value());
    EXPECT_EQ(recorded(reads), std::vector<Interval>{Interval::all()});
    EXPECT_EQ(reads.num_intervals(), 0u);  // derived: never counted
  }
  {
    TransactionReadSet reads;
    auto index = ix.get_enabled(reads, TabletIndexName::create(t.users, "by_name"));
    ASSERT_TRUE(index.has_value());
    common::index::IndexKey key(
        {}, value::DeveloperDocumentId(t.number(t.index), it::index_id(4).internal_id()));
    EXPECT_EQ(recorded(reads),
              std::vector<Interval>{Interval::prefix(BinaryKey(key.to_bytes().bytes()))});
  }
  {
    TransactionReadSet reads;
    EXPECT_TRUE(ix.get_pending(reads, TabletIndexName::create(t.users, "by_email")).has_value());
    EXPECT_EQ(recorded(reads).size(), 1u);
    // A refused require_enabled records nothing.
    TransactionReadSet none;
    EXPECT_EQ(catch_error([&] {
                ix.require_enabled(none, TabletIndexName::create(t.users, "by_email"),
                                   it::printable("users", "by_email"));
              }).message,
              "Index users.by_email is currently backfilling and not available to query yet.");
    EXPECT_TRUE(none.read_set().indexed().empty());
  }
}

TEST_F(TransactionIndexTest, PreloadIndexRange) {
  // 600 rows: two snapshot pages of 512 and the rest. One document lacks the field.
  for (uint32_t n = 0; n < 600; ++n) commit(n, fmt::format("u{:04}", n * 2));
  ResolvedDocument nameless =
      it::user_doc(t, t.users, 1000, obj({{"other", QuorvaValue::string("x")}}));
  store.commit(registry, next_ts++, nullptr, &nameless);

  TransactionIndex ix = view();
  // Pending writes on both sides of the first page's cursor: a delete in the first page, an
  // insert past it (merged only once, so it is no duplicate).
  write(ix, committed.at(3), std::nullopt);
  write(ix, std::nullopt, user(2000, "u1101"));
  TransactionReadSet reads;
  TabletIndexName by_name = TabletIndexName::create(t.users, "by_name");
  PreloadedIndexRange range = store.run(
      ix.preload_index_range(reads, by_name, it::printable("users", "by_name"), Interval::all()));
  EXPECT_EQ(range.range().size(), 601u);
  EXPECT_EQ(range.tablet_id(), t.users);
  EXPECT_EQ(range.table_name().as_str(), "users");
  EXPECT_EQ(range.indexed_field(), it::path("name"));
  EXPECT_EQ(reader->calls, 2);
  EXPECT_EQ(range.range().begin()->first, std::nullopt);  // the absent value sorts first

  // A lookup records the read of that value's interval, counted.
  TransactionLimits limits = TransactionLimits::defaults();
  const PackedDocument* hit = range.get(reads, limits, QuorvaValue::string("u1101"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->unpack(), user(2000, "u1101"));
  EXPECT_EQ(range.get(reads, limits, QuorvaValue::string("u0006")), nullptr);
  EXPECT_EQ(reads.num_intervals(), 2u);
  EXPECT_TRUE(reads.read_set().indexed().contains(by_name));

  // A second document without the field breaks uniqueness.
  write(ix, std::nullopt, it::user_doc(t, t.users, 3000, obj({})));
  EXPECT_EQ(catch_error([&] {
              store.run(ix.preload_index_range(reads, by_name, it::printable("users", "by_name"),
                                               Interval::all()));
            }).message,
            "Index users.by_name isn't unique");
  EXPECT_EQ(catch_error([&] {
              store.run(ix.preload_index_range(reads, TabletIndexName::create(t.users, "search"),
                                               it::printable("users", "search"), Interval::all()));
            }).message,
            "users.search isn't a database index");
  EXPECT_EQ(
      catch_error([&] {
        store.run(ix.preload_index_range(reads, TabletIndexName::create(t.users, "by_name_age"),
                                         it::printable("users", "by_name_age"), Interval::all()));
      }).message,
      "Condition failed: `indexed_fields.len() == 1`");
}

TEST_F(TransactionIndexTest, CloneForSnapshotQueryDropsPendingWrites) {
  commit(1, "a");
  TransactionIndex ix = view();
  write(ix, std::nullopt, user(2, "b"));
  TransactionIndex clone = ix.clone_for_snapshot_query();
  write(clone, committed.at(1), std::nullopt);

  auto keys = [&](TransactionIndex& v) {
    std::vector<std::vector<uint8_t>> out;
    auto pages = no_deps(v, {request("by_name", Interval::all(), Order::Asc, 10)});
    for (const auto& row : ok(pages[0]).rows) out.push_back(row.key.bytes());
    return out;
  };
  EXPECT_EQ(keys(ix), (std::vector<std::vector<uint8_t>>{key_of(committed.at(1), "name"),
                                                         key_of(user(2, "b"), "name")}));
  EXPECT_TRUE(keys(clone).empty());
  EXPECT_TRUE(ix.search_index_updates(it::index_id(7)).size() == 1);
  EXPECT_TRUE(clone.search_index_updates(it::index_id(7)).size() == 1);
}

TEST_F(TransactionIndexTest, RefusedWriteLeavesTheViewUnchanged) {
  TransactionIndex ix = view();
  // A second enabled index of an existing name.
  ResolvedDocument dup = it::index_doc(t, 20, t.users, "by_name", it::db_config({"other"}));
  auto c = catch_error([&] { ix.begin_update(std::nullopt, dup); });
  EXPECT_TRUE(c.thrown);
  EXPECT_TRUE(ix.database_index_updates().empty());
  EXPECT_FALSE(ix.index_registry_updated());
  EXPECT_EQ(ix.index_registry().get_enabled(TabletIndexName::create(t.users, "by_name"))->id(),
            it::index_id(4));
}

TEST_F(TransactionIndexTest, IndexCreatedInTheTransaction) {
  commit(1, "a");
  TransactionIndex ix = view();
  ResolvedDocument created = it::index_doc(t, 21, t.users, "by_nick", it::db_config({"nick"}));
  write(ix, std::nullopt, created);
  EXPECT_TRUE(ix.index_registry_updated());
  ResolvedDocument nick = it::user_doc(t, t.users, 5, obj({{"nick", QuorvaValue::string("n")}}));
  write(ix, std::nullopt, nick);
  // The snapshot has no rows of the new index; the pending write shows.
  auto page = ok(no_deps(ix, {request("by_nick", Interval::all(), Order::Asc, 10)})[0]);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].key.bytes(), key_of(nick, "nick"));

  // Text search is refused for the rest of the transaction.
  TransactionReadSet reads;
  common::query::InternalSearch search{
      {}, value::TableName::from_str("users"), TabletIndexName::create(t.users, "search")};
  EXPECT_EQ(catch_error([&] {
              store.run(ix.search(reads, search, TabletIndexName::create(t.users, "search"),
                                  SearchVersion::V2));
            }).message,
            "Text search and index registry update not allowed in the same transaction");
  EXPECT_TRUE(reads.read_set().search().empty());
}

TEST_F(TransactionIndexTest, SearchPassesPendingWritesAndRecordsReads) {
  auto fake = std::make_shared<FakeTextSnapshot>();
  TransactionIndex ix = view(fake);
  ResolvedDocument doc = user(1, "hello world");
  write(ix, std::nullopt, doc);
  TabletIndexName search_index = TabletIndexName::create(t.users, "search");
  common::query::InternalSearch search{{}, value::TableName::from_str("users"), search_index};
  TransactionReadSet reads;
  TextSearchCandidates results =
      store.run(ix.search(reads, search, search_index, SearchVersion::V2));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first.score, 1.5f);
  ASSERT_EQ(fake->seen_pending.size(), 1u);
  EXPECT_EQ(fake->seen_pending[0].new_document, doc);
  EXPECT_EQ(fake->seen_index, search_index);
  EXPECT_EQ(fake->seen_version, SearchVersion::V2);
  EXPECT_TRUE(reads.read_set().search().contains(search_index));

  // Not-enabled indexes fail with the registry's error and record nothing.
  TransactionReadSet none;
  TabletIndexName missing = TabletIndexName::create(t.users, "nope");
  common::query::InternalSearch bad{{}, value::TableName::from_str("users"), missing};
  EXPECT_EQ(
      catch_error([&] { store.run(ix.search(none, bad, missing, SearchVersion::V2)); }).message,
      "Index users.nope not found.");
  EXPECT_TRUE(none.read_set().search().empty());

  // A view without text search.
  TransactionIndex plain = view();
  EXPECT_EQ(catch_error([&] {
              store.run(plain.search(none, search, search_index, SearchVersion::V2));
            }).message,
            "search not implemented in db-info");
  EXPECT_TRUE(none.read_set().search().empty());
}

}  // namespace transaction_index_test
}  // namespace
}  // namespace quorva::database
