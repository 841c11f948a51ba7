// Index-row retention in chunks of 8 expired rows split into two concurrent groups, over 7, 8, 9
// and 17 expired rows: every row is deleted once, whatever the chunk boundaries.
#include "sqlite/tests/retention_fixture.h"

namespace quorva::sqlite::testing {
namespace {

TEST_F(RetentionTest, ChunksOfEightExpiredRows) {
  for (int n : {7, 8, 9, 17}) {
    p_.reset();
    std::filesystem::remove(path_);
    for (int i = 0; i < n; ++i) {
      auto id = doc_id(1, static_cast<uint8_t>(i + 1));
      commit(ts(10), id, std::nullopt, std::nullopt, i);
      commit(ts(20), id, i, ts(10), i);  // one expired row each: the one at 10
    }
    auto result = reclaim(30, 0);
    EXPECT_EQ(result.expired, static_cast<size_t>(n));
    EXPECT_EQ(result.deleted, static_cast<size_t>(n));
    EXPECT_EQ(index_rows(), static_cast<size_t>(n));
    EXPECT_EQ(RawDb(path_).one("SELECT min(ts) FROM indexes"), "20");
  }
}

}  // namespace
}  // namespace quorva::sqlite::testing
