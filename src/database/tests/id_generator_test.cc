#include "database/id_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "database/tests/test_util.h"
#include "runtime/testing.h"

namespace quorva::database {
namespace {
namespace id_generator_test {

using testing::catch_error;
using testing::Caught;

std::array<uint8_t, 32> seed_0_to_31() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

TEST(TransactionIdGenerator, IdsFromAFixedSeedFollowTheChaCha12Stream) {
  auto gen = TransactionIdGenerator::from_seed(seed_0_to_31(), 19723);  // 2024-01-01
  auto b0 = chacha::ChaCha12Rng::block(seed_0_to_31(), 0, 0, 12);
  auto b4 = chacha::ChaCha12Rng::block(seed_0_to_31(), 4, 0, 12);
  std::vector<value::InternalId> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(gen.generate_internal());
  auto prefix = [](const value::InternalId& id) {
    return std::vector<uint8_t>(id.bytes().begin(), id.bytes().begin() + 14);
  };
  // The first id: bytes 0-13 of the first block; the second starts at byte 16.
  EXPECT_EQ(prefix(ids[0]), std::vector<uint8_t>(b0.begin(), b0.begin() + 14));
  EXPECT_EQ(prefix(ids[1]), std::vector<uint8_t>(b0.begin() + 16, b0.begin() + 30));
  // Four blocks serve 16 ids; the 17th comes from the next refill (counter 4).
  EXPECT_EQ(prefix(ids[16]), std::vector<uint8_t>(b4.begin(), b4.begin() + 14));
  // Day 19723 = 0x4D0B.
  for (const auto& id : ids) {
    EXPECT_EQ(id.bytes()[14], 0x4D);
    EXPECT_EQ(id.bytes()[15], 0x0B);
  }
}

// A snapshot-query clone that continued its origin's stream would hand out the ids the origin
// hands out next: duplicate ids as soon as both insert.
TEST(TransactionIdGenerator, CloneIsReseededAndKeepsTheDay) {
  auto rt = runtime::TestRuntime::make(3);
  auto gen = TransactionIdGenerator::from_seed(seed_0_to_31(), 0x1234);
  for (int i = 0; i < 5; ++i) gen.generate_internal();
  auto copy = gen.clone_for_snapshot_query(*rt);
  EXPECT_EQ(copy.day(), gen.day());
  std::set<value::InternalId> seen;
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(seen.insert(gen.generate_internal()).second);
    EXPECT_TRUE(seen.insert(copy.generate_internal()).second);
  }

  value::TabletIdAndTableNumber table{testing::tablet(0xAB), value::TableNumber::try_from(42)};
  auto id = copy.generate_resolved(table);
  EXPECT_EQ(id.tablet_id, table.tablet_id);
  EXPECT_EQ(id.developer_id.table(), table.table_number);
  EXPECT_EQ(id.developer_id.internal_id().bytes()[14], 0x12);
  EXPECT_EQ(id.developer_id.internal_id().bytes()[15], 0x34);
}

TEST(TransactionIdGenerator, DayFromTheRuntimeClock) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  auto rt = runtime::TestRuntime::make(7);
  auto a = TransactionIdGenerator::make(*rt);
  auto b = TransactionIdGenerator::make(*rt);
  auto ida = a.generate_internal();
  auto idb = b.generate_internal();
  EXPECT_EQ(ida.bytes()[14], idb.bytes()[14]);
  EXPECT_EQ(ida.bytes()[15], idb.bytes()[15]);
  EXPECT_NE(std::vector<uint8_t>(ida.bytes().begin(), ida.bytes().begin() + 14),
            std::vector<uint8_t>(idb.bytes().begin(), idb.bytes().begin() + 14));

  auto last_day =
      runtime::TestRuntime::make(1, system_clock::time_point(seconds(65535LL * 86400 + 5)));
  EXPECT_EQ(TransactionIdGenerator::make(*last_day).day(), (std::array<uint8_t, 2>{0xFF, 0xFF}));
  auto too_late = runtime::TestRuntime::make(1, system_clock::time_point(seconds(65536LL * 86400)));
  Caught caught = catch_error([&] { TransactionIdGenerator::make(*too_late); });
  EXPECT_EQ(caught.message.rfind("Condition failed: `day_bytes[..6] == [0u8; 6]`", 0), 0u);
}

}  // namespace id_generator_test
}  // namespace
}  // namespace quorva::database
