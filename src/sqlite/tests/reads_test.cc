// The document log and index ranges in pages, the revision lookups and the newest timestamp.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "common/interval/interval.h"
#include "sqlite/tests/fixture.h"

namespace quorva::sqlite::testing {
namespace {
namespace reads_test {

using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::StartIncluded;
using cp::Order;
using cp::TimestampRange;

std::vector<uint64_t> timestamps(const std::vector<cp::DocumentLogEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.ts.nanos());
  return out;
}

std::vector<std::vector<uint8_t>> keys(const std::vector<cp::IndexScanItem>& items) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [k, latest] : items) out.push_back(k.bytes());
  return out;
}

TEST_F(SqliteTest, DocumentLogRangesOrdersAndTablets) {
  constexpr uint64_t kMax = Timestamp::kMaxNanos;
  // Two tablets; tablet 2 sorts after tablet 1 at equal ts.
  write(
      {entry(ts(5), doc_id(2, 1), 1), entry(ts(5), doc_id(1, 2), 1), entry(ts(6), doc_id(1, 1), 1),
       entry(ts(kMax), doc_id(1, 3), 1), entry(ts(7), doc_id(1, 2), std::nullopt, ts(5))},
      {});
  struct Case {
    const char* name;
    TimestampRange range;
    Order order;
    std::optional<value::TabletId> tablet;
    std::vector<uint64_t> want;
  };
  std::vector<Case> cases = {
      // A range that ends at the largest timestamp includes a row written there.
      {"all", TimestampRange::all(), Order::Asc, {}, {5, 5, 6, 7, kMax}},
      {"all desc", TimestampRange::all(), Order::Desc, {}, {kMax, 7, 6, 5, 5}},
      {"up to 5", TimestampRange::inclusive(ts(0), ts(5)), Order::Asc, {}, {5, 5}},
      {"6 to max - 1", TimestampRange::inclusive(ts(6), ts(kMax - 1)), Order::Asc, {}, {6, 7}},
      {"empty", TimestampRange::inclusive(ts(8), ts(7)), Order::Asc, {}, {}},
      {"tablet 1", TimestampRange::all(), Order::Asc, tablet(1), {5, 6, 7, kMax}},
      {"tablet 2 desc", TimestampRange::all(), Order::Desc, tablet(2), {5}},
  };
  for (const auto& c : cases) {
    for (uint32_t page : {1u, 2u, 100u}) {
      auto stream =
          c.tablet ? store().load_documents_from_table(*c.tablet, c.range, c.order, page, noop())
                   : store().load_documents(c.range, c.order, page, noop());
      auto got = all(std::move(stream));
      EXPECT_EQ(timestamps(got), c.want) << c.name << " page " << page;
      if (std::string(c.name) == "all") {
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0].id.table(), tablet(1));  // (5, tablet 1) before (5, tablet 2)
        EXPECT_EQ(got[0].value, doc(doc_id(1, 2), 1));
        EXPECT_FALSE(got[3].value.has_value());  // the deletion at 7
        EXPECT_EQ(got[3].prev_ts, ts(5));
      }
    }
  }
}

// Pages of 8 rows over 7, 8, 9 and 17 rows: short page, exactly full, one over, several pages.
TEST_F(SqliteTest, PagesOfTheLogAndOfIndexRangesLoseAndRepeatNothing) {
  for (int n : {7, 8, 9, 17}) {
    p_.reset();
    std::filesystem::remove(path_);
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    for (int i = 0; i < n; ++i) {
      auto id = doc_id(1, static_cast<uint8_t>(i + 1));
      docs.push_back(entry(ts(10 + i), id, i));
      rows.push_back(index_row(ts(10 + i), index_id(1), {static_cast<uint8_t>(i), 7}, id));
      // A tombstoned key between every two live ones.
      rows.push_back(index_row(ts(10 + i), index_id(1), {static_cast<uint8_t>(i), 8}, {}));
    }
    write(docs, rows);
    for (Order order : {Order::Asc, Order::Desc}) {
      auto log_bv = std::make_shared<BoundValidator>(ts(0));
      auto log = all(store().load_documents(TimestampRange::all(), order, 8, log_bv));
      auto bv = std::make_shared<BoundValidator>(ts(0));
      auto scan =
          all(store().index_scan(index_id(1), tablet(1), ts(100), Interval::all(), order, 8, bv));
      ASSERT_EQ(static_cast<int>(log.size()), n);
      ASSERT_EQ(static_cast<int>(scan.size()), n);
      for (int i = 0; i < n; ++i) {
        int want = order == Order::Asc ? i : n - 1 - i;
        EXPECT_EQ(log[i].ts, ts(10 + want)) << n;
        EXPECT_EQ(scan[i].first.bytes(), (std::vector<uint8_t>{static_cast<uint8_t>(want), 7}))
            << n;
        EXPECT_EQ(scan[i].second.value, doc(doc_id(1, static_cast<uint8_t>(want + 1)), want)) << n;
      }
      // Every page is checked against retention. Log pages hold 8 rows; index pages start at the
      // size hint and double (8, then 16); a page reads one row more to learn whether another
      // page follows.
      std::map<int, int> log_pages = {{7, 1}, {8, 1}, {9, 2}, {17, 3}};
      std::map<int, int> scan_pages = {{7, 1}, {8, 1}, {9, 2}, {17, 2}};
      EXPECT_EQ(log_bv->checks, log_pages[n]) << n;
      EXPECT_EQ(bv->checks, scan_pages[n]) << n;
    }
  }
}

// Index pages against the rows written, over documents with several revisions: each key's newest
// row at or before the read timestamp, left out when it is a deletion, with the document of that
// revision; for an index in id order (a walk beside the page) and one in reverse id order (each
// document sought again), both directions, several page sizes and read timestamps.
TEST_F(SqliteTest, IndexPagesGiveEachKeysNewestRevisionAtTheReadTimestamp) {
  constexpr int kDocs = 40;
  std::vector<cp::DocumentLogEntry> docs;
  std::vector<cp::PersistenceIndexEntry> rows;
  // (index, key) -> ts -> the document's fill and value, or none for a deletion.
  std::map<std::pair<int, std::vector<uint8_t>>, std::map<uint64_t, std::optional<std::pair<int, int>>>>
      model;
  auto add = [&](uint64_t at, int d, std::optional<int> value) {
    const auto id = doc_id(1, static_cast<uint8_t>(d + 1));
    std::optional<Timestamp> prev;
    docs.push_back(entry(ts(at), id, value, prev));
    for (int index : {1, 2}) {
      std::vector<uint8_t> k = {static_cast<uint8_t>(index == 1 ? d : kDocs - d)};
      if (value) {
        rows.push_back(index_row(ts(at), index_id(static_cast<uint8_t>(index)), k, id));
        model[{index, k}][at] = std::pair{d, *value};
      } else {
        rows.push_back(index_row(ts(at), index_id(static_cast<uint8_t>(index)), k, std::nullopt));
        model[{index, k}][at] = std::nullopt;
      }
    }
  };
  for (int d = 0; d < kDocs; ++d) {
    add(10 + d, d, d);
    if (d % 3 == 0) add(100 + d, d, 1000 + d);     // updated
    if (d % 5 == 0) add(200 + d, d, std::nullopt);  // then deleted
    if (d % 10 == 0) add(300 + d, d, 2000 + d);     // and written again
  }
  write(docs, rows);
  for (uint64_t read_at : {5u, 25u, 120u, 220u, 400u}) {
    for (int index : {1, 2}) {
      std::vector<std::pair<std::vector<uint8_t>, int64_t>> want;
      for (const auto& [key, revisions] : model) {
        if (key.first != index) continue;
        auto newest = revisions.upper_bound(read_at);
        if (newest == revisions.begin()) continue;
        --newest;
        if (newest->second) want.emplace_back(key.second, newest->second->second);
      }
      for (Order order : {Order::Asc, Order::Desc}) {
        std::vector<std::pair<std::vector<uint8_t>, int64_t>> expected = want;
        if (order == Order::Desc) std::reverse(expected.begin(), expected.end());
        for (size_t page : {1u, 3u, 100u}) {
          auto got = all(store().index_scan(index_id(static_cast<uint8_t>(index)), tablet(1),
                                            ts(read_at), Interval::all(), order, page, noop()));
          std::vector<std::pair<std::vector<uint8_t>, int64_t>> seen;
          for (const auto& [k, latest] : got) {
            seen.emplace_back(k.bytes(),
                              *latest.value.value().get("a")->as_int64());
          }
          EXPECT_EQ(seen, expected) << "index " << index << " at " << read_at << " page " << page
                                    << (order == Order::Asc ? " asc" : " desc");
        }
      }
    }
  }
}

// Index ranges long enough that a page reaches the reader in several chunks.
class LongIndexReads : public SqliteTest {
 protected:
  static std::vector<uint8_t> k(int i) {
    return {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  }
  static value::ResolvedDocumentId id(int i) {
    std::array<uint8_t, 16> internal{};
    internal.fill(static_cast<uint8_t>(i));
    internal[0] = static_cast<uint8_t>(i >> 8);
    return value::ResolvedDocumentId{
        tablet(1),
        value::DeveloperDocumentId(value::TableNumber::try_from(1), value::InternalId(internal))};
  }
  // The hex form of id(i)'s internal id, for statements on the raw file.
  static std::string hex(int i) {
    std::string out = fmt::format("{:02x}", (i >> 8) & 0xff);
    for (int j = 1; j < 16; ++j) out += fmt::format("{:02x}", i & 0xff);
    return out;
  }
  void write_keys(int n) {
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    for (int i = 0; i < n; ++i) {
      docs.push_back(entry(ts(10), id(i), i));
      rows.push_back(index_row(ts(10), index_id(1), k(i), id(i)));
    }
    write(docs, rows);
  }
  cp::BoxStream<cp::IndexScanItem> scan(size_t hint, Order order = Order::Asc,
                                        cp::RetentionValidatorPtr v = noop()) {
    return store().index_scan(index_id(1), tablet(1), ts(20), Interval::all(), order, hint, v);
  }
};

// Pages from the size hint on, each handed out in chunks while it is read: every row comes once,
// in order, and each page is checked against retention once.
TEST_F(LongIndexReads, PagesReadInChunksLoseAndRepeatNothing) {
  constexpr int kRows = 600;
  write_keys(kRows);
  struct Case {
    size_t hint;
    int pages;
  };
  for (Case c : {
           Case{600, 1},   // one page of many chunks
           Case{1000, 1},  // a hint past the range
           Case{599, 2},   // one row left for a second page
           Case{16, 6},    // 16 (one chunk), 32, 64, 128, 256, then 104 of 512
           Case{5, 7},     // 5, 10, 20, 40, 80, 160, then 285 of 320
       }) {
    for (Order order : {Order::Asc, Order::Desc}) {
      auto bv = std::make_shared<BoundValidator>(ts(0));
      auto got = all(scan(c.hint, order, bv));
      ASSERT_EQ(static_cast<int>(got.size()), kRows) << c.hint;
      for (int i = 0; i < kRows; ++i) {
        int want = order == Order::Asc ? i : kRows - 1 - i;
        ASSERT_EQ(got[i].first.bytes(), k(want)) << c.hint << " row " << i;
        ASSERT_EQ(got[i].second.value, doc(id(want), want)) << c.hint << " row " << i;
      }
      EXPECT_EQ(bv->checks, c.pages) << c.hint;
    }
  }
}

// A failure in the middle of a page read in chunks ends the read where the reader reaches it: the
// rows before it may come through, in order, and no row from the broken one on. A page refused by
// retention hands out no row at all.
TEST_F(LongIndexReads, FailuresInTheMiddleOfALongPage) {
  constexpr int kRows = 600;
  constexpr int kBroken = 300;  // key [1, 44]
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
    // Whether every row before the broken one comes through: a document that does not parse
    // fails at its own row; a row the page's read cannot take fails the read where it stands.
    bool all_before;
  };
  std::vector<Case> cases = {
      {"unparseable",
       "UPDATE documents SET json_value = '{\"a\":' WHERE id = x'" + hex(kBroken) + "'",
       "EOF while parsing a value at line 1 column 5", true},
      {"dangling", "DELETE FROM documents WHERE id = x'" + hex(kBroken) + "'",
       "Dangling index reference for IndexKeyBytes([1, 44]) Timestamp(10)", false},
      // Columns of a type the read does not take fail it, each check in column order.
      {"document text stored as a blob",
       "UPDATE documents SET json_value = CAST(json_value AS BLOB) WHERE id = x'" + hex(kBroken) +
           "'",
       "Invalid column type Blob at index: 2, name: json_value", false},
      {"two columns of the wrong type",
       "UPDATE documents SET prev_ts = 'x', json_value = CAST(json_value AS BLOB) WHERE id = x'" +
           hex(kBroken) + "'",
       "Invalid column type Blob at index: 2, name: json_value", false},
      {"previous timestamp stored as text",
       "UPDATE documents SET prev_ts = 'x' WHERE id = x'" + hex(kBroken) + "'",
       "Invalid column type Text at index: 3, name: prev_ts", false},
  };
  for (const Case& c : cases) {
    p_.reset();
    std::filesystem::remove(path_);
    write_keys(kRows);
    RawDb(path_).exec(c.sql);
    auto stream = scan(kRows);
    int taken = 0;
    std::string error;
    for (;;) {
      try {
        auto item = run(stream->next());
        if (!item) break;
        ASSERT_EQ(item->first.bytes(), k(taken)) << c.name;
        ++taken;
      } catch (const errors::Error& e) {
        error = e.chain();
        break;
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
    if (c.all_before) {
      EXPECT_EQ(taken, kBroken) << c.name;
    } else {
      EXPECT_LT(taken, kBroken) << c.name;
    }
    EXPECT_EQ(run(stream->next()), std::nullopt) << c.name;
  }

  p_.reset();
  std::filesystem::remove(path_);
  write_keys(kRows);
  auto bv = std::make_shared<BoundValidator>(ts(30));
  auto refused = scan(kRows, Order::Asc, bv);
  EXPECT_EQ(failure(refused->next()), "snapshot 20 is out of retention");
  EXPECT_EQ(run(refused->next()), std::nullopt);
}

// A stream dropped in the middle of a page leaves nothing behind: the store goes on serving
// reads and writes, and can then be closed and opened again. A page's read lets go of the store
// before its end reaches the reader, so a store closed right after a read ended opens again at
// once.
TEST_F(LongIndexReads, DroppingAStreamInTheMiddleOfAPage) {
  write_keys(1000);
  for (int taken : {0, 1, 20, 500}) {
    auto stream = scan(1000);
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(run(stream->next()).has_value());
    stream.reset();
    write({entry(ts(15 + taken), doc_id(2, 1), taken)}, {});
    EXPECT_EQ(all(scan(1000)).size(), 1000u) << taken;
  }
  auto stream = scan(1000);
  ASSERT_TRUE(run(stream->next()).has_value());
  stream.reset();
  write({entry(ts(900), doc_id(2, 1), 1)}, {});
  p_.reset();
  EXPECT_EQ(all(scan(1000)).size(), 1000u);
  p_.reset();
  EXPECT_EQ(all(scan(1000)).size(), 1000u);
}

// Read statements are kept prepared between reads; each is reset when its read lets go of the
// store, whether it read its page to the end, broke off at the page's row bound or failed, so no
// read is left holding the file: another connection can take it whole at once after each.
TEST_F(LongIndexReads, KeptReadStatementsHoldNothingBetweenReads) {
  write_keys(600);
  run(store().write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                       json::Value(12)));
  RawDb raw(path_);
  sqlite3_busy_timeout(raw.raw(), 2000);
  auto file_free = [&] {
    bool ok = sqlite3_exec(raw.raw(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) raw.exec("ROLLBACK");
    return ok;
  };
  auto ia = id(3).internal_document_id();
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  // Streams taken part-way stay alive across the check.
  cp::BoxStream<cp::IndexScanItem> open_scan;
  cp::BoxStream<cp::DocumentLogEntry> open_log;
  std::vector<Case> cases = {
      {"index page broken off at its bound",
       [&] {
         open_scan = scan(8);
         ASSERT_TRUE(run(open_scan->next()).has_value());
       }},
      {"index pages read to the end", [&] { EXPECT_EQ(all(scan(100, Order::Desc)).size(), 600u); }},
      {"index stream dropped in a page",
       [&] {
         auto stream = scan(600);
         ASSERT_TRUE(run(stream->next()).has_value());
       }},
      {"log page broken off at its bound",
       [&] {
         open_log = store().load_documents(TimestampRange::all(), Order::Asc, 2, noop());
         ASSERT_TRUE(run(open_log->next()).has_value());
       }},
      {"log read to the end",
       [&] {
         EXPECT_EQ(
             all(store().load_documents_from_table(tablet(1), TimestampRange::all(), Order::Desc,
                                                   64, noop()))
                 .size(),
             600u);
       }},
      {"revisions",
       [&] {
         EXPECT_TRUE(run(store().previous_revisions({{ia, ts(20)}}, noop())).size() == 1);
         EXPECT_TRUE(
             run(store().previous_revisions_of_documents({{ia, ts(20), ts(10)}}, noop())).size() ==
             1);
       }},
      {"globals and newest timestamp", [&] { EXPECT_EQ(run(store().max_ts()), ts(12)); }},
      {"has index entries", [&] { EXPECT_TRUE(run(store().has_index_entries())); }},
  };
  for (const Case& c : cases) {
    c.read();
    EXPECT_TRUE(file_free()) << c.name;
  }
  // A page that fails in the middle of its read, then the same statement again with other
  // bindings: its rows are the new range's, none left over from the failed read.
  raw.exec("DELETE FROM documents WHERE id = x'" + hex(300) + "'");
  EXPECT_EQ(failure(collect_stream(scan(600))),
            "Dangling index reference for IndexKeyBytes([1, 44]) Timestamp(10)");
  EXPECT_TRUE(file_free());
  Interval upper(StartIncluded(BinaryKey(k(400))), End::excluded(BinaryKey(k(410))));
  auto tail = all(store().index_scan(index_id(1), tablet(1), ts(20), std::move(upper), Order::Asc,
                                     600, noop()));
  ASSERT_EQ(tail.size(), 10u);
  EXPECT_EQ(tail.front().first.bytes(), k(400));
  EXPECT_EQ(tail.back().second.value, doc(id(409), 409));
  open_scan.reset();
  open_log.reset();
  EXPECT_TRUE(file_free());
}

TEST_F(SqliteTest, TheLockIsReleasedBetweenPages) {
  for (int i = 0; i < 4; ++i)
    write({entry(ts(10 + i), doc_id(1, static_cast<uint8_t>(i + 1)), i)}, {});
  auto stream = store().load_documents(TimestampRange::all(), Order::Asc, 2, noop());
  auto first = run(stream->next());
  ASSERT_TRUE(first.has_value());
  // A commit in the middle of the read runs (it would wait forever on a held lock), and the read
  // goes on from its cursor, seeing the new row that lies after it.
  write({entry(ts(50), doc_id(1, 9), 9)}, {});
  std::vector<uint64_t> rest;
  while (auto e = run(stream->next())) rest.push_back(e->ts.nanos());
  EXPECT_EQ(rest, (std::vector<uint64_t>{11, 12, 13, 50}));
}

TEST_F(SqliteTest, RetentionFailuresAndBrokenRowsEndTheRead) {
  write({entry(ts(5), doc_id(1, 1), 1), entry(ts(6), doc_id(1, 2), 1)}, {});
  auto bv = std::make_shared<BoundValidator>(ts(6));
  auto stream =
      store().load_documents(TimestampRange::inclusive(ts(5), ts(9)), Order::Asc, 100, bv);
  std::string err = failure(stream->next());
  EXPECT_EQ(err, "snapshot 5 is out of retention");
  EXPECT_EQ(run(stream->next()), std::nullopt);

  RawDb raw(path_);
  // A deletion row yields no document even when it has text; a live row without text fails.
  raw.exec("UPDATE documents SET deleted = 1 WHERE ts = 5");
  auto log = all(store().load_documents(TimestampRange::all(), Order::Asc, 100, noop()));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].value.has_value());
  raw.exec("UPDATE documents SET json_value = NULL, deleted = 0 WHERE ts = 6");
  auto broken = store().load_documents(TimestampRange::all(), Order::Asc, 100, noop());
  err = failure(broken->next());
  EXPECT_EQ(err, "Unexpected NULL json_value at " +
                     doc_id(1, 2).developer_id.internal_id().to_string() + " 6");
  raw.exec("UPDATE documents SET json_value = '{', prev_ts = NULL WHERE ts = 6");
  EXPECT_NE(failure(store().load_documents(TimestampRange::all(), Order::Asc, 100, noop())->next()),
            "");
  raw.exec("UPDATE documents SET json_value = NULL, deleted = 1, prev_ts = -1 WHERE ts = 6");
  EXPECT_NE(failure(store().load_documents(TimestampRange::all(), Order::Asc, 100, noop())->next()),
            "");
  raw.exec("UPDATE documents SET id = x'01', prev_ts = NULL WHERE ts = 6");
  err = failure(
      store()
          .load_documents_from_table(tablet(1), TimestampRange::all(), Order::Desc, 100, noop())
          ->next());
  EXPECT_NE(err.find("Invalid InternalId length: Expected 16 bytes but received 1"),
            std::string::npos)
      << err;
}

TEST_F(SqliteTest, IndexScanSeesTheNewestRevisionAtTheReadTimestamp) {
  auto a = doc_id(1, 1), b = doc_id(1, 2), c = doc_id(1, 3);
  auto k = [](uint8_t x) { return std::vector<uint8_t>{x}; };
  // a: live at 10 under key 1, tombstoned at 20. b: live at 10 and rewritten at 30 under key 2.
  // c: live at 10 under key 3 in another index. An empty key under index 1 at 10.
  write(
      {entry(ts(10), a, 1), entry(ts(10), b, 1), entry(ts(10), c, 1),
       entry(ts(10), doc_id(1, 4), 1)},
      {index_row(ts(10), index_id(1), k(1), a), index_row(ts(10), index_id(1), k(2), b),
       index_row(ts(10), index_id(2), k(3), c), index_row(ts(10), index_id(1), {}, doc_id(1, 4))});
  write({entry(ts(20), a, std::nullopt, ts(10))}, {index_row(ts(20), index_id(1), k(1), {})});
  write({entry(ts(30), b, 2, ts(10))}, {index_row(ts(30), index_id(1), k(2), b)});

  auto scan = [&](uint64_t at, Interval interval, Order order = Order::Asc) {
    return all(
        store().index_scan(index_id(1), tablet(1), ts(at), std::move(interval), order, 10, noop()));
  };
  EXPECT_EQ(keys(scan(10, Interval::all())), (std::vector<std::vector<uint8_t>>{{}, {1}, {2}}));
  // The tombstone newer than the live revision hides key 1; the rewrite after 25 is not seen.
  auto at25 = scan(25, Interval::all());
  EXPECT_EQ(keys(at25), (std::vector<std::vector<uint8_t>>{{}, {2}}));
  EXPECT_EQ(at25[1].second.ts, ts(10));
  EXPECT_EQ(at25[1].second.value, doc(b, 1));
  auto at30 = scan(30, Interval::all(), Order::Desc);
  EXPECT_EQ(keys(at30), (std::vector<std::vector<uint8_t>>{{2}, {}}));
  EXPECT_EQ(at30[0].second.value, doc(b, 2));
  EXPECT_EQ(at30[0].second.prev_ts, ts(10));
  // Bounds: start included, end excluded; no end.
  EXPECT_EQ(keys(scan(10, Interval(StartIncluded(BinaryKey({1})), End::excluded(BinaryKey({2}))))),
            (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(keys(scan(10, Interval(StartIncluded(BinaryKey({1})), End::unbounded()), Order::Desc)),
            (std::vector<std::vector<uint8_t>>{{2}, {1}}));
  EXPECT_EQ(keys(scan(10, Interval::empty())), (std::vector<std::vector<uint8_t>>{}));

  // index_get finds one key by its encoded prefix; none under a tombstone.
  common::index::IndexKey kb({value::QuorvaValue::int64(1)}, b.developer_id);
  common::index::IndexKey ka({value::QuorvaValue::int64(1)}, a.developer_id);
  write({entry(ts(40), b, 3, ts(30)), entry(ts(40), a, 3, ts(20))},
        {index_row(ts(40), index_id(3), kb.to_bytes().bytes(), b),
         index_row(ts(40), index_id(3), ka.to_bytes().bytes(), a)});
  write({entry(ts(50), a, std::nullopt, ts(40))},
        {index_row(ts(50), index_id(3), ka.to_bytes().bytes(), {})});
  auto got = run(store().index_get(index_id(3), tablet(1), ts(50), kb, noop()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, doc(b, 3));
  EXPECT_EQ(run(store().index_get(index_id(3), tablet(1), ts(50), ka, noop())), std::nullopt);
  EXPECT_TRUE(run(store().index_get(index_id(3), tablet(1), ts(45), ka, noop())).has_value());
}

TEST_F(SqliteTest, BrokenIndexReferencesFailTheScan) {
  auto a = doc_id(1, 1);
  write({entry(ts(10), a, 1), entry(ts(20), a, std::nullopt, ts(10))},
        {index_row(ts(10), index_id(1), {1}, a), index_row(ts(20), index_id(1), {2}, a),
         index_row(ts(30), index_id(1), {3}, a)});
  auto scan_err = [&](uint8_t k) {
    return failure(collect_stream(store().index_scan(index_id(1), tablet(1), ts(40),
                                                     Interval::singleton(BinaryKey({k})),
                                                     Order::Asc, 10, noop())));
  };
  EXPECT_EQ(scan_err(1), "");
  EXPECT_EQ(scan_err(2), "Index reference to deleted document IndexKeyBytes([2]) Timestamp(20)");
  EXPECT_EQ(scan_err(3), "Dangling index reference for IndexKeyBytes([3]) Timestamp(30)");
  auto bv = std::make_shared<BoundValidator>(ts(50));
  EXPECT_EQ(failure(collect_stream(store().index_scan(index_id(1), tablet(1), ts(40),
                                                      Interval::singleton(BinaryKey({1})),
                                                      Order::Asc, 10, bv))),
            "snapshot 40 is out of retention");
}

TEST_F(SqliteTest, AnUnreadableDocumentFailsTheScanAtItsRow) {
  write({entry(ts(10), doc_id(1, 1), 1), entry(ts(10), doc_id(1, 2), 2),
         entry(ts(10), doc_id(1, 3), 3)},
        {index_row(ts(10), index_id(1), {1}, doc_id(1, 1)),
         index_row(ts(10), index_id(1), {2}, doc_id(1, 2)),
         index_row(ts(10), index_id(1), {3}, doc_id(1, 3))});
  RawDb(path_).exec(
      "UPDATE documents SET json_value = '{\"a\":' WHERE id = x'02020202020202020202020202020202'");
  auto stream =
      store().index_scan(index_id(1), tablet(1), ts(20), Interval::all(), Order::Asc, 10, noop());
  // Rows are turned into documents as they are handed out: the rows before the broken one come
  // through, the broken one ends the read with the reader's error.
  auto first = run(stream->next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second.value, doc(doc_id(1, 1), 1));
  EXPECT_EQ(failure(stream->next()), "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(run(stream->next()), std::nullopt);
}

TEST_F(SqliteTest, PagesInFlightKeepTheirOwnText) {
  // Documents of very different sizes, read by two scans at once in small pages (whose text
  // buffers are reused between pages), each again and again: every item is the document written.
  std::vector<cp::DocumentLogEntry> docs;
  std::vector<cp::PersistenceIndexEntry> rows;
  std::vector<common::document::ResolvedDocument> want;
  for (int i = 0; i < 40; ++i) {
    auto id = doc_id(1, static_cast<uint8_t>(i + 1));
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("t"),
                       value::QuorvaValue::string(std::string((i * 7919) % 5000, 'a' + i % 26)));
    auto d = common::document::ResolvedDocument::make(
        id, common::document::CreationTime::try_from(1000.0 + i),
        value::QuorvaObject::try_from(std::move(m)));
    want.push_back(d);
    docs.push_back(cp::DocumentLogEntry{ts(10), id.internal_document_id(), d, std::nullopt});
    rows.push_back(index_row(ts(10), index_id(1), {static_cast<uint8_t>(i)}, id));
  }
  write(docs, rows);
  for (int round = 0; round < 3; ++round) {
    auto asc =
        store().index_scan(index_id(1), tablet(1), ts(20), Interval::all(), Order::Asc, 3, noop());
    auto desc =
        store().index_scan(index_id(1), tablet(1), ts(20), Interval::all(), Order::Desc, 5, noop());
    for (int i = 0; i < 40; ++i) {
      auto a = run(asc->next());
      auto d = run(desc->next());
      ASSERT_TRUE(a.has_value() && d.has_value());
      EXPECT_EQ(a->second.value, want[i]) << i;
      EXPECT_EQ(d->second.value, want[39 - i]) << i;
      EXPECT_EQ(a->first.bytes(), (std::vector<uint8_t>{static_cast<uint8_t>(i)}));
    }
    EXPECT_EQ(run(asc->next()), std::nullopt);
    EXPECT_EQ(run(desc->next()), std::nullopt);
  }
}

TEST_F(SqliteTest, PreviousRevisions) {
  auto a = doc_id(1, 1), b = doc_id(1, 2);
  write({entry(ts(5), a, 1), entry(ts(8), a, 2, ts(5)), entry(ts(9), a, std::nullopt, ts(8)),
         entry(ts(8), b, 1)},
        {});
  auto ia = a.internal_document_id(), ib = b.internal_document_id();
  auto bv = std::make_shared<BoundValidator>(ts(0));
  auto prev =
      run(store().previous_revisions({{ia, ts(9)}, {ia, ts(6)}, {ia, ts(5)}, {ib, ts(8)}}, bv));
  ASSERT_EQ(prev.size(), 2u);
  EXPECT_EQ(prev.at({ia, ts(9)}).ts, ts(8));
  EXPECT_EQ(prev.at({ia, ts(9)}).value, doc(a, 2));
  EXPECT_EQ(prev.at({ia, ts(6)}).ts, ts(5));
  EXPECT_EQ(bv->checks, 1);

  auto exact = run(store().previous_revisions_of_documents(
      {{ia, ts(9), ts(8)}, {ia, ts(8), ts(5)}, {ib, ts(8), ts(3)}}, bv));
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact.at({ia, ts(8), ts(5)}).value, doc(a, 1));
  EXPECT_EQ(run(store().previous_revisions_of_documents({}, bv)).size(), 0u);
  EXPECT_EQ(bv->checks, 2);  // no check for the empty set

  bv->set_min(ts(7));
  EXPECT_EQ(failure(store().previous_revisions({{ia, ts(6)}, {ia, ts(9)}}, bv)),
            "snapshot 6 is out of retention");

  auto pairs =
      all(store().load_revision_pairs(tablet(1), TimestampRange::all(), Order::Asc, 100, noop()));
  ASSERT_EQ(pairs.size(), 4u);
  ASSERT_TRUE(pairs[3].prev_rev.has_value());
  EXPECT_EQ(pairs[3].prev_rev->ts, ts(8));
}

TEST_F(SqliteTest, MaxTsTakesOneRowAndTheStoredMaximum) {
  EXPECT_EQ(run(store().max_ts()), std::nullopt);
  write({entry(ts(5), doc_id(1, 1), 1), entry(ts(9), doc_id(1, 2), 1)}, {});
  EXPECT_EQ(run(store().max_ts()), ts(9));
  run(store().write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                       json::Value(12)));
  EXPECT_EQ(run(store().max_ts()), ts(12));
  run(store().write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                       json::Value(7)));
  EXPECT_EQ(run(store().max_ts()), ts(9));
  // Only the newest row is looked at: an old broken row does not matter.
  RawDb(path_).exec("UPDATE documents SET json_value = NULL WHERE ts = 5");
  EXPECT_EQ(run(store().max_ts()), ts(9));
  run(store().write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                       json::Value("x")));
  EXPECT_EQ(failure(store().max_ts()), "value is not timestamp");
  EXPECT_EQ(store().version(), cp::PersistenceVersion::V5);
  EXPECT_TRUE(run(store().table_size_stats()).empty());
}

}  // namespace reads_test
}  // namespace
}  // namespace quorva::sqlite::testing
