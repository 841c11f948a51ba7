#include "database/limits.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"
#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace limits_test {

using testing::catch_error;

TEST(TransactionLimits, DefaultsFromKnobs) {
  TransactionLimits d = TransactionLimits::defaults();
  EXPECT_EQ(d, (TransactionLimits{16777216, 32000, 4096, 16000, 16777216, 1000, 16777216}));
}

TEST(TransactionLimits, FromBudgetIsCappedAndSaturates) {
  TransactionLimits current = TransactionLimits::defaults();
  TransactionLimits budget = current;
  budget.documentsRead = 100;
  TransactionUsage usage;
  usage.user_documents_read = 31950;
  EXPECT_EQ(TransactionLimits::from_budget(budget, usage, current).documentsRead, 32000u);
  usage.user_documents_read = 10;
  EXPECT_EQ(TransactionLimits::from_budget(budget, usage, current).documentsRead, 110u);

  const uint64_t max = std::numeric_limits<uint64_t>::max();
  TransactionLimits huge{max, max, max, max, max, max, max};
  TransactionUsage used{5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(TransactionLimits::from_budget(huge, used, current), current);

  // Each field takes its own usage figure.
  TransactionLimits small{1, 2, 3, 4, 5, 6, 7};
  TransactionUsage distinct{10, 20, 40, 30, 50, 60, 70, 999};
  EXPECT_EQ(TransactionLimits::from_budget(small, distinct, current),
            (TransactionLimits{11, 22, 53, 44, 35, 66, 77}));
}

TEST(TransactionLimits, FromJson) {
  TransactionLimits d = TransactionLimits::defaults();
  TransactionLimits only = d;
  only.documentsRead = 5;
  EXPECT_EQ(TransactionLimits::from_json(json::parse(R"({"documentsRead":5,"other":"x"})")), only);
  EXPECT_EQ(TransactionLimits::from_json(json::parse("{}")), d);
  TransactionLimits pair = d;
  pair.bytesRead = 7;
  pair.documentsRead = 8;
  EXPECT_EQ(TransactionLimits::from_json(json::parse("[7,8]")), pair);

  struct Bad {
    const char* json;
    const char* message_part;
  };
  for (const Bad& c : std::vector<Bad>{{R"({"documentsRead":-1})", "expected u64 for field `documentsRead`"},
                                       {R"({"documentsRead":2.5})", "expected u64"},
                                       {"[1,2,3,4,5,6,7,8]", "invalid length 8"},
                                       {"\"x\"", "expected struct TransactionLimits"},
                                       {"null", "expected struct TransactionLimits"}}) {
    auto caught = catch_error([&] { TransactionLimits::from_json(json::parse(c.json)); });
    ASSERT_TRUE(caught.thrown) << c.json;
    EXPECT_NE(caught.chain.find(c.message_part), std::string::npos) << caught.chain;
  }
}

TEST(TransactionLimits, WriteThroughputWindowIncludesItsEdge) {
  using sync_types::Timestamp;
  const auto now = Timestamp::from_u64(10'000'000'000);
  const std::vector<std::pair<Timestamp, uint64_t>> entries = {
      {Timestamp::from_u64(now.nanos() - 1'000'000'001), 1},   // a nanosecond too old
      {Timestamp::from_u64(now.nanos() - 1'000'000'000), 10},  // exactly the window old
      {now, 100},
      {Timestamp::from_u64(now.nanos() + 5), 1000},  // later than now
  };
  EXPECT_EQ(recent_write_bytes(entries, now), 1110u);
}

}  // namespace limits_test
}  // namespace
}  // namespace quorva::database
