#include "indexing/cache/database_index_snapshot_cache.h"

#include <gtest/gtest.h>

#include "indexing/cache/tests/snapshot_cache_fixture.h"

namespace quorva::indexing {
namespace {
namespace database_index_snapshot_cache_test {

using namespace testing;

// A compact picture of a `get` answer: "k<byte>" for a document, "miss[a,b)" for a miss ("*" for
// an unbounded end).
std::vector<std::string> picture(const std::vector<DatabaseIndexSnapshotCacheResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (const auto* d = std::get_if<CachedDocument>(&r)) {
      out.push_back("k" + std::to_string(d->key.bytes()[0]));
    } else {
      const Interval& i = std::get<CacheMiss>(r).interval;
      std::string start = i.start.bytes().empty() ? "" : std::to_string(i.start.bytes()[0]);
      std::string end = i.end.is_unbounded() ? "*" : std::to_string((*i.end.bytes())[0]);
      out.push_back("miss[" + start + "," + end + ")");
    }
  }
  return out;
}

TEST(DatabaseIndexSnapshotCache, GetAnswersFromCoverageAndMissesTheRest) {
  DatabaseIndexSnapshotCache c;
  IndexId idx = index_id(1);
  auto none = c.get(idx, range(1, 10), Order::Asc);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::get<CacheMiss>(none[0]).interval, range(1, 10));

  // Four separate covered keys: three runs are answered, the rest is one miss.
  for (uint8_t k : {2, 4, 6, 8})
    ASSERT_TRUE(c.populate(idx, false, raw_key({k}), ts(k), packed(k, k)));
  std::vector<std::string> asc = {"miss[1,2)", "k2", "miss[3,4)", "k4",
                                  "miss[5,6)", "k6", "miss[7,10)"};
  EXPECT_EQ(picture(c.get(idx, range(1, 10), Order::Asc)), asc);
  std::vector<std::string> desc(asc.rbegin(), asc.rend());
  EXPECT_EQ(picture(c.get(idx, range(1, 10), Order::Desc)), desc);
  // An unbounded end stays unbounded.
  EXPECT_EQ(
      picture(c.get(idx, Interval(StartIncluded(BinaryKey({3})), End::unbounded()), Order::Asc)),
      (std::vector<std::string>{"miss[3,4)", "k4", "miss[5,6)", "k6", "miss[7,8)", "k8",
                                "miss[9,*)"}));

  // A recorded interval answers its documents, shared with the cache.
  c.add_interval(idx, range(2, 7));
  auto hit = c.get(idx, range(2, 7), Order::Asc);
  EXPECT_EQ(picture(hit), (std::vector<std::string>{"k2", "k4", "k6"}));
  const auto& d = std::get<CachedDocument>(hit[0]);
  EXPECT_EQ(d.ts, ts(2));
  EXPECT_EQ(d.document.value().bytes().data(),
            c.index(idx)->cached_documents.find(raw_key({2}))->second.value().bytes().data());
  EXPECT_EQ(c.size(), 0u);  // nothing tracked
}

TEST(DatabaseIndexSnapshotCache, SizeCountsTrackedDocumentsOnce) {
  DatabaseIndexSnapshotCache c;
  IndexId by_id = index_id(1);
  IndexId by_a = index_id(2);
  PackedDocument small = padded(1, 10);
  PackedDocument large = padded(1, 100);
  const uint64_t s = small.packed_len();
  const uint64_t l = large.packed_len();
  ASSERT_LT(s, l);
  ASSERT_TRUE(c.populate(by_id, true, raw_key({1}), ts(1), small));
  ASSERT_TRUE(c.populate(by_a, false, raw_key({9}), ts(1), small));
  EXPECT_EQ(c.size(), s);
  EXPECT_EQ(c.index(by_id)->size, std::optional<uint64_t>(s));
  EXPECT_EQ(c.index(by_a)->size, std::nullopt);

  // Replacing a key's document keeps the new one and counts only it.
  ASSERT_TRUE(c.populate(by_id, true, raw_key({1}), ts(2), large));
  EXPECT_EQ(c.size(), l);
  EXPECT_EQ(c.index(by_id)->size, std::optional<uint64_t>(l));
  EXPECT_EQ(c.index(by_id)->cached_documents.find(raw_key({1}))->first, ts(2));
  ASSERT_TRUE(c.populate(by_id, true, raw_key({1}), ts(3), small));
  EXPECT_EQ(c.size(), s);

  // Removing a key the cache does not hold changes nothing; removals never go below 0.
  EXPECT_TRUE(c.apply_write(ts(4), by_id, true, write(std::vector<uint8_t>{7}, std::nullopt)));
  EXPECT_EQ(c.size(), s);
  EXPECT_TRUE(c.apply_write(ts(4), by_id, true, write(std::vector<uint8_t>{1}, std::nullopt)));
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.index(by_id)->size, std::optional<uint64_t>(0));
  EXPECT_TRUE(c.index(by_id)->cached_documents.empty());

  ASSERT_TRUE(c.populate(by_id, true, raw_key({1}), ts(5), large));
  c.remove_index(by_id);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.is_index_tracked(by_id));
  EXPECT_EQ(c.tracked_index_ids(), std::vector<IndexId>{by_a});
}

TEST(DatabaseIndexSnapshotCache, ApplyWriteBringsCoveredKeysForward) {
  DatabaseIndexSnapshotCache c;
  IndexId idx = index_id(1);
  ASSERT_TRUE(c.populate(idx, true, raw_key({2}), ts(1), packed(2, 0)));
  c.add_interval(idx, range(1, 5));
  DatabaseIndexSnapshotCache before = c;
  // Outside the cached intervals: ignored.
  EXPECT_TRUE(c.apply_write(ts(10), idx, true, write(std::nullopt, std::vector<uint8_t>{7}, 7)));
  EXPECT_EQ(picture(c.get(idx, range(1, 9), Order::Asc)),
            (std::vector<std::string>{"k2", "miss[5,9)"}));
  // Inside: the new key is cached at the commit's timestamp; the moved key is gone.
  EXPECT_TRUE(
      c.apply_write(ts(10), idx, true, write(std::vector<uint8_t>{2}, std::vector<uint8_t>{3}, 2)));
  auto now = c.get(idx, range(1, 5), Order::Asc);
  EXPECT_EQ(picture(now), std::vector<std::string>{"k3"});
  EXPECT_EQ(std::get<CachedDocument>(now[0]).ts, ts(10));
  // The copy taken before is unchanged.
  EXPECT_EQ(picture(before.get(idx, range(1, 5), Order::Asc)), std::vector<std::string>{"k2"});
}

TEST(DatabaseIndexSnapshotCache, RetainKeepsOnlyReadIntervals) {
  DatabaseIndexSnapshotCache c;
  IndexId by_id = index_id(1);
  IndexId by_a = index_id(2);
  IndexId other = index_id(3);
  const uint64_t len = padded(1, 20).packed_len();
  for (uint8_t k : {1, 3, 5, 7}) {
    ASSERT_TRUE(c.populate(by_id, true, raw_key({k}), ts(1), padded(k, 20)));
    ASSERT_TRUE(c.populate(by_a, false, raw_key({k}), ts(1), padded(k, 20)));
  }
  c.add_interval(by_id, range(0, 9));
  c.add_interval(by_a, range(0, 9));
  ASSERT_TRUE(c.populate(other, false, raw_key({1}), ts(1), packed(1, 0)));
  EXPECT_EQ(c.size(), 4 * len);

  std::map<IndexId, IntervalSet> read;
  read[by_id].add(range(2, 6));
  read[by_a].add(range(5, 20));
  c.retain_read_intervals(read);
  EXPECT_FALSE(c.is_index_tracked(other));
  EXPECT_EQ(picture(c.get(by_id, range(0, 9), Order::Asc)),
            (std::vector<std::string>{"miss[0,2)", "k3", "k5", "miss[6,9)"}));
  EXPECT_EQ(picture(c.get(by_a, range(0, 9), Order::Asc)),
            (std::vector<std::string>{"miss[0,5)", "k5", "k7"}));
  EXPECT_EQ(c.size(), 2 * len);
  EXPECT_EQ(c.index(by_id)->size, std::optional<uint64_t>(2 * len));

  c.retain_read_intervals({});
  EXPECT_TRUE(c.tracked_index_ids().empty());
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace database_index_snapshot_cache_test
}  // namespace
}  // namespace quorva::indexing
