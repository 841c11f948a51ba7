// Paged index reads through the shared cache over a real SQLite store, checked against a
// brute-force model of the index: long keys that share thousands of leading bytes (so pages end
// and resume inside a group), keys whose newest row is a deletion, both orders, many page sizes,
// and commits interleaved with reads while every cache hit is verified against persistence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "common/persistence/repeatable.h"
#include "indexing/cache/index_cache_reader.h"
#include "indexing/cache/metrics.h"
#include "indexing/cache/tests/fixture.h"
#include "indexing/cache/tests/metrics_util.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::indexing {
namespace {
namespace paged_reads_model_test {

using namespace testing;
namespace cp = common::persistence;

using Key = std::vector<uint8_t>;
constexpr size_t kLongPrefix = 3000;

// Group g < 3: 3000 bytes of g after a tag byte; group 3: short keys. Then a discriminator and the
// document's byte, so that keys are unique per document.
Key make_key(int group, uint8_t discriminator, uint8_t doc) {
  Key k{static_cast<uint8_t>(0x10 + group)};
  if (group < 3) k.insert(k.end(), kLongPrefix, static_cast<uint8_t>(0x20 + group));
  k.push_back(discriminator);
  k.push_back(doc);
  return k;
}

struct Row {
  uint64_t ts;
  std::optional<common::document::ResolvedDocument> doc;  // none: a deletion row
};

class Model {
 public:
  // The live entries of the index at `at` inside `interval`, in `order`: (key, row ts, doc fill).
  std::vector<std::tuple<Key, uint64_t, value::ResolvedDocumentId>> read(uint64_t at,
                                                                         const Interval& interval,
                                                                         Order order) const {
    std::vector<std::tuple<Key, uint64_t, value::ResolvedDocumentId>> out;
    for (const auto& [key, rows] : rows_) {
      if (!interval.contains(key)) continue;
      const Row* newest = nullptr;
      for (const Row& r : rows) {
        if (r.ts <= at) newest = &r;
      }
      if (newest && newest->doc) out.emplace_back(key, newest->ts, newest->doc->id());
    }
    if (order == Order::Desc) std::reverse(out.begin(), out.end());
    return out;
  }
  // Keys in `interval` whose newest row at `at` is a deletion.
  size_t deleted(uint64_t at, const Interval& interval) const {
    size_t n = 0;
    for (const auto& [key, rows] : rows_) {
      if (!interval.contains(key)) continue;
      const Row* newest = nullptr;
      for (const Row& r : rows) {
        if (r.ts <= at) newest = &r;
      }
      if (newest && !newest->doc) ++n;
    }
    return n;
  }
  void add(const Key& key, Row row) { rows_[key].push_back(std::move(row)); }

 private:
  std::map<Key, std::vector<Row>> rows_;
};

class PagedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-idxcache-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = runtime::TestRuntime::make(7);
    store_ = rt_->block_on(sqlite::SqlitePersistence::open(dir_ + "/db.sqlite3", rt_));
    registry_->enable(idx_, name_);
  }
  void TearDown() override {
    store_.reset();
    rt_->run_until_idle();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One commit at `at`: each (doc, new key or none for a deletion). Written to the store, then to
  // the write log, then applied to the cache, in the committer's order.
  void commit(uint64_t at, const std::vector<std::pair<uint8_t, std::optional<Key>>>& changes) {
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    std::vector<DatabaseIndexWrite> writes;
    for (const auto& [fill, new_key] : changes) {
      auto id = doc_id(1, fill);
      std::optional<Key> old_key;
      std::optional<uint64_t> prev;
      if (auto it = current_.find(fill); it != current_.end()) {
        old_key = it->second.first;
        prev = it->second.second;
      }
      std::optional<common::document::ResolvedDocument> d;
      if (new_key) d = doc(id, static_cast<int64_t>(at));
      std::optional<Timestamp> prev_ts;
      if (prev) prev_ts = ts(*prev);
      docs.push_back({ts(at), id.internal_document_id(), d, prev_ts});
      if (old_key && old_key != new_key) {
        rows.push_back({ts(at), idx_, raw_key(*old_key), std::nullopt});
        model_.add(*old_key, Row{at, std::nullopt});
      }
      if (new_key) {
        rows.push_back({ts(at), idx_, raw_key(*new_key), id.internal_document_id()});
        model_.add(*new_key, Row{at, d});
        current_[fill] = {*new_key, at};
      } else {
        current_.erase(fill);
      }
      DatabaseIndexWrite w{std::nullopt, std::nullopt, std::nullopt, id};
      if (old_key) w.old_key = raw_key(*old_key);
      if (new_key) {
        w.new_key = raw_key(*new_key);
        w.new_document = common::document::PackedDocument::pack(*d);
      }
      writes.push_back(std::move(w));
    }
    rt_->block_on(store_->write(docs, rows, cp::ConflictStrategy::Error));
    for (const auto& w : writes) log_->append(name_, ts(at), w);
    IndexCacheHandle::IndexWrites iw{name_, writes};
    handle_.apply_writes({&iw, 1}, [&](const TabletIndexName& n) -> std::optional<IndexId> {
      if (n == name_) return idx_;
      return std::nullopt;
    });
    latest_ = at;
  }

  // Every entry of `interval` at `at`, read through the cache in pages of `page_size`, against
  // the model.
  void check(uint64_t at, const Interval& interval, Order order, size_t page_size) {
    auto snapshot = std::make_shared<cp::PersistenceSnapshot>(
        store_->reader(), types::RepeatableTimestamp::new_validated(ts(at)),
        std::make_shared<cp::NoopRetentionValidator>());
    auto reader = std::make_shared<IndexCacheReader>(handle_, registry_, snapshot, 100);
    auto stream = index_scan(reader, idx_, tablet(1), interval, order, page_size);
    auto got = rt_->block_on(cpt::collect_all(std::move(stream)));
    auto want = model_.read(at, interval, order);
    ASSERT_EQ(got.size(), want.size()) << "at " << at << " page " << page_size << " " << interval;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [key, entry_ts, document] = got[i];
      const auto& [want_key, want_ts, want_id] = want[i];
      ASSERT_EQ(key.bytes(), want_key) << i;
      ASSERT_EQ(entry_ts, ts(want_ts)) << i;
      ASSERT_EQ(document.id(), want_id) << i;
    }
    ++checks_;
  }

  std::vector<Interval> intervals() const {
    std::vector<Interval> out = {Interval::all()};
    for (int g = 0; g < 3; ++g) {
      Key group = make_key(g, 0, 0);
      group.resize(1 + kLongPrefix);
      out.push_back(Interval::prefix(BinaryKey(group)));
    }
    // Cuts inside the long groups.
    out.push_back(Interval(StartIncluded(BinaryKey(make_key(0, 2, 0))),
                           End::excluded(BinaryKey(make_key(2, 3, 0)))));
    out.push_back(Interval(StartIncluded(BinaryKey(make_key(1, 1, 9))), End::unbounded()));
    return out;
  }

  std::string dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  IndexId idx_ = index_id(7);
  TabletIndexName name_ = index_name(1, "by_a");
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeWriteLog> log_ = std::make_shared<FakeWriteLog>();
  IndexCache cache_{64 << 20};
  IndexCacheHandle handle_ = cache_.new_handle().complete(log_, tablet(9));
  Model model_;
  std::map<uint8_t, std::pair<Key, uint64_t>> current_;  // doc -> (key, ts)
  uint64_t latest_ = 0;
  int checks_ = 0;
};

TEST_F(PagedReads, LongKeyGroupsAndDeletionsMatchTheModel) {
  // Five documents in each group; then two of them move and one is deleted, so those keys' newest
  // rows are deletions.
  std::vector<std::pair<uint8_t, std::optional<Key>>> first;
  for (uint8_t d = 1; d <= 20; ++d) first.emplace_back(d, make_key((d - 1) / 5, d % 4, d));
  commit(10, first);
  commit(20, {{2, make_key(1, 3, 2)}, {7, std::nullopt}, {12, make_key(0, 0, 12)}});
  ASSERT_GT(model_.deleted(20, Interval::all()), 1u);

  for (uint64_t at : {10, 20, 25}) {
    for (const Interval& interval : intervals()) {
      for (Order order : {Order::Asc, Order::Desc}) {
        for (size_t page : {1, 2, 3, 4, 7, 100}) {
          // The second pass is served by the cache (and verified) where it may be.
          check(at, interval, order, page);
          check(at, interval, order, page);
        }
      }
    }
  }
}

TEST_F(PagedReads, RandomCommitsAndReadsNeverMismatch) {
  std::mt19937_64 rng(20261217);
  uint64_t hits = observations(*INDEX_CACHE_GET_SECONDS, "status", "hit");
  uint64_t at = 0;
  for (int step = 0; step < 400; ++step) {
    if (latest_ == 0 || rng() % 4 == 0) {
      at += 10;
      std::vector<std::pair<uint8_t, std::optional<Key>>> changes;
      for (int n = 0, count = 1 + static_cast<int>(rng() % 3); n < count; ++n) {
        uint8_t d = static_cast<uint8_t>(1 + rng() % 24);
        bool taken = std::any_of(changes.begin(), changes.end(),
                                 [&](const auto& c) { return c.first == d; });
        if (taken) continue;
        std::optional<Key> key;
        if (rng() % 4 != 0) {
          // Drawn one by one: the order in which a call's arguments are evaluated is the
          // compiler's choice, and the run must be the same under every compiler.
          auto second = rng() % 5;
          auto first = static_cast<int>(rng() % 4);
          key = make_key(first, second, d);
        }
        changes.emplace_back(d, key);
      }
      commit(at, changes);
      continue;
    }
    // Mostly the newest snapshot (where pages stay cached), sometimes an older one.
    uint64_t read_at = rng() % 3 == 0 ? 10 * (1 + rng() % (latest_ / 10)) : latest_;
    auto all = intervals();
    const Interval& interval = all[rng() % all.size()];
    Order order = rng() % 2 ? Order::Asc : Order::Desc;
    size_t page = std::vector<size_t>{1, 2, 3, 5, 50}[rng() % 5];
    check(read_at, interval, order, page);
  }
  // The run exercised the cache, not only persistence.
  EXPECT_GT(observations(*INDEX_CACHE_GET_SECONDS, "status", "hit"), hits + 50);
  EXPECT_GT(checks_, 200);
}

}  // namespace paged_reads_model_test
}  // namespace
}  // namespace quorva::indexing
