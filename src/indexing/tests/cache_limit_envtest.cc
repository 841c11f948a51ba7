// With a transaction cache limit of one byte, a read interval is never recorded: repeating a
// request reads from the index reader again, and the answers stay right.
#include <gtest/gtest.h>

#include "indexing/database_index_snapshot.h"
#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {

using namespace testing;  // NOLINT

class CountingReader final : public IndexReader {
 public:
  explicit CountingReader(std::shared_ptr<IndexReader> inner) : inner_(std::move(inner)) {}
  runtime::Future<IndexPage> index_page(IndexId index_id, value::TabletId tablet_id,
                                        Interval interval, Order order,
                                        size_t max_results) override {
    ++calls;
    co_return co_await inner_->index_page(index_id, tablet_id, std::move(interval), order,
                                          max_results);
  }
  Timestamp timestamp() const override { return inner_->timestamp(); }
  int calls = 0;

 private:
  std::shared_ptr<IndexReader> inner_;
};

TEST(CacheLimit, IntervalsOverTheLimitAreNotRecorded) {
  ASSERT_EQ(max_transaction_cache_size(), 1u);
  Tables t;
  Store store;
  IndexRegistry registry = bootstrap_from(t, standard_index_docs(t));
  std::vector<ResolvedDocument> docs;
  for (uint32_t n = 0; n < 5; ++n) {
    docs.push_back(
        user_doc(t, t.users, n, obj({{"name", QuorvaValue::string(std::to_string(n))}})));
    store.commit(registry, 10 + n, nullptr, &docs.back());
  }
  auto counting = std::make_shared<CountingReader>(
      std::make_shared<common::persistence::PersistenceSnapshot>(store.snapshot(20)));
  DatabaseIndexSnapshot snap(registry, nullptr, t.mapping, counting, std::nullopt, std::nullopt);
  RangeRequest r{types::TabletIndexName::create(t.users, "by_name"), printable("users", "by_name"),
                 Interval::all(), Order::Asc, 100};
  for (int round = 1; round <= 2; ++round) {
    auto answers = store.run(snap.range_batch({&r}));
    const auto& page = std::get<IndexRangeResponse>(answers[0]);
    EXPECT_EQ(page.page.size(), 5u);
    EXPECT_TRUE(page.cursor.is_end());
    EXPECT_EQ(counting->calls, round);
  }
  EXPECT_GT(snap.cache().size(), 1u);
}

}  // namespace
}  // namespace quorva::indexing
