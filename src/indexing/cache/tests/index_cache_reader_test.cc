#include "indexing/cache/index_cache_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log/log.h"
#include "indexing/cache/tests/fixture.h"

namespace quorva::indexing {
namespace {
namespace index_cache_reader_test {

using namespace testing;

struct Reader {
  explicit Reader(uint8_t verify_percent) {
    registry->enable(idx, index_name(1, "by_a"));
    persistence = std::make_shared<ScriptedReader>(
        ts(50), [this](const Interval&, Order, size_t) { return page; });
    reader = std::make_shared<IndexCacheReader>(handle, registry, persistence, verify_percent);
  }
  IndexPage read(Order order = Order::Asc) {
    return cpt::run(reader->index_page(idx, tablet(1), range(1, 9), order, 10));
  }
  std::string error() {
    return cpt::error_of(reader->index_page(idx, tablet(1), range(1, 9), Order::Asc, 10));
  }

  IndexId idx = index_id(7);
  IndexCache cache{1 << 20};
  IndexCacheHandle handle =
      cache.new_handle().complete(std::make_shared<FakeWriteLog>(), tablet(9));
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  IndexPage page{{entry({2}, 10, 2), entry({4}, 20, 4)}, CursorPosition::end()};
  std::shared_ptr<ScriptedReader> persistence;
  std::shared_ptr<IndexCacheReader> reader;
};

TEST(IndexCacheReader, MissesFillTheCacheAndHitsAreVerifiedAsAsked) {
  for (uint8_t percent : {0, 100}) {
    Reader r(percent);
    EXPECT_EQ(r.reader->timestamp(), ts(50));
    IndexPage first = r.read();
    EXPECT_TRUE(index_page_eq(first, r.page));
    EXPECT_EQ(r.persistence->reads, 1);
    EXPECT_EQ(r.cache.entry_count(), 1u);
    for (int n = 1; n <= 3; ++n) {
      IndexPage again = r.read();
      EXPECT_TRUE(index_page_eq(again, r.page));
      EXPECT_EQ(again.first[0], first.first[0]);  // served from the cache: the same entries
      EXPECT_EQ(r.persistence->reads, percent == 0 ? 1 : 1 + n);
    }
  }
}

TEST(IndexCacheReader, PersistenceErrorsPassThroughAndCacheNothing) {
  Reader r(100);
  r.persistence->fail = true;
  EXPECT_EQ(r.error(), "persistence read failed");
  EXPECT_EQ(r.cache.entry_count(), 0u);
  r.persistence->fail = false;
  r.read();
  // Also while verifying a hit.
  r.persistence->fail = true;
  EXPECT_EQ(r.error(), "persistence read failed");
}

TEST(IndexCacheReader, AVerifiedHitThatDiffersIsLoggedAndFails) {
  auto e = [](uint8_t k, uint64_t at, int64_t a) { return entry({k}, at, k, a); };
  struct Case {
    const char* name;
    IndexPage cached;
    IndexPage persisted;
    std::string diff_kind;
    std::string diff_index;
    bool cursors_match;
  };
  std::vector<Case> cases = {
      {"cursor only",
       {{e(2, 10, 0)}, CursorPosition::end()},
       {{e(2, 10, 0)}, CursorPosition::after(BinaryKey({2}))},
       "none",
       "none",
       false},
      {"persistence longer",
       {{e(2, 10, 0)}, CursorPosition::end()},
       {{e(2, 10, 0), e(4, 10, 0)}, CursorPosition::end()},
       "persistence_has_extra",
       "1",
       true},
      {"cache longer",
       {{e(2, 10, 0), e(4, 10, 0)}, CursorPosition::end()},
       {{e(2, 10, 0)}, CursorPosition::end()},
       "cache_has_extra",
       "1",
       true},
      {"other key",
       {{e(2, 10, 0), e(4, 10, 0)}, CursorPosition::end()},
       {{e(2, 10, 0), e(5, 10, 0)}, CursorPosition::end()},
       "key_mismatch",
       "1",
       true},
      {"other document, same ts",
       {{e(2, 10, 0)}, CursorPosition::end()},
       {{e(2, 10, 1)}, CursorPosition::end()},
       "value_mismatch_same_ts",
       "0",
       true},
      {"other document, other ts",
       {{e(2, 10, 0)}, CursorPosition::end()},
       {{e(2, 11, 1)}, CursorPosition::end()},
       "value_mismatch",
       "0",
       true},
      {"other ts",
       {{e(2, 10, 0)}, CursorPosition::end()},
       {{e(2, 11, 0)}, CursorPosition::end()},
       "ts_only_mismatch",
       "0",
       true},
  };
  for (const Case& c : cases) {
    Reader r(100);
    r.page = c.cached;
    r.read();
    r.page = c.persisted;
    log::CapturedLogs logs;
    std::string error = r.error();
    EXPECT_EQ(error.rfind("IndexCache result does not match Persistence index_page for index_id " +
                              r.idx.display() + " tablet_id " + tablet(1).display(),
                          0),
              0u)
        << c.name << ": " << error;
    EXPECT_NE(error.find("max_results 10 begin_ts 50"), std::string::npos) << error;
    std::map<std::string, std::string> fields;
    int events = 0;
    for (const auto& rec : logs.records()) {
      if (rec.level != log::Level::warn ||
          rec.message != "IndexCache result does not match Persistence") {
        continue;
      }
      ++events;
      for (const auto& [k, v] : rec.fields) fields[k] = v;
    }
    ASSERT_EQ(events, 1) << c.name;
    EXPECT_EQ(fields["diff_kind"], c.diff_kind) << c.name;
    EXPECT_EQ(fields["diff_index"], c.diff_index) << c.name;
    EXPECT_EQ(fields["cursors_match"], c.cursors_match ? "true" : "false") << c.name;
    EXPECT_EQ(fields["cached_len"], std::to_string(c.cached.first.size())) << c.name;
    EXPECT_EQ(fields["persistence_len"], std::to_string(c.persisted.first.size())) << c.name;
    EXPECT_EQ(fields["index_name"], index_name(1, "by_a").debug_string()) << c.name;
    EXPECT_EQ(fields["cache_ts"], "Timestamp(50)") << c.name;
    if (c.diff_kind == "persistence_has_extra") {
      EXPECT_EQ(fields["cached_id"], "none");
      EXPECT_EQ(fields["persistence_entry_ts"], "Timestamp(10)");
    }
    if (c.diff_kind == "value_mismatch") {
      EXPECT_EQ(fields["cached_entry_ts"], "Timestamp(10)");
      EXPECT_EQ(fields["persistence_entry_ts"], "Timestamp(11)");
    }
  }
}

}  // namespace index_cache_reader_test
}  // namespace
}  // namespace quorva::indexing
