#include "table_iteration/table_scan_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorva::table_iteration {
namespace {
namespace table_scan_cursor_test {

using common::interval::BinaryKey;

CursorPosition after(std::vector<uint8_t> k) {
  return CursorPosition::after(BinaryKey(std::move(k)));
}

TEST(TableScanCursor, AdvancesOnlyForward) {
  struct Case {
    std::vector<CursorPosition> steps;
    // Index of the step that fails (none: all succeed).
    std::optional<size_t> fails_at;
  };
  const std::vector<Case> cases = {
      {{after({1}), after({1, 0}), after({2}), CursorPosition::end()}, std::nullopt},
      {{CursorPosition::end()}, std::nullopt},
      {{after({5}), after({5})}, 1},
      {{after({5}), after({4, 9})}, 1},
      {{after({5, 0}), after({5})}, 1},  // a proper prefix sorts first
      {{after({0xff}), CursorPosition::end(), after({1})}, 2},
      {{CursorPosition::end(), CursorPosition::end()}, 1},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    TableScanCursor cursor;
    for (size_t i = 0; i < cases[c].steps.size(); ++i) {
      const auto before = cursor.index_key();
      if (cases[c].fails_at == i) {
        try {
          cursor.advance(cases[c].steps[i]);
          ADD_FAILURE() << "case " << c << " step " << i << " should fail";
        } catch (const errors::Error& e) {
          EXPECT_EQ(e.display(), "Condition failed: `index_key > existing_key`");
        }
        EXPECT_EQ(cursor.index_key(), before) << "case " << c;
        break;
      }
      cursor.advance(cases[c].steps[i]);
      EXPECT_EQ(cursor.index_key(), cases[c].steps[i]);
    }
  }
}

TEST(TableScanCursor, IntervalIsWhatIsLeftToRead) {
  EXPECT_EQ(TableScanCursor().interval(), Interval::all());
  EXPECT_TRUE(TableScanCursor(CursorPosition::end()).interval().is_empty());

  const Interval rest = TableScanCursor(after({3, 7})).interval();
  for (const std::vector<uint8_t>& k : std::vector<std::vector<uint8_t>>{
           {3, 7}, {3, 7, 0}, {3, 7, 255, 255}, {3, 6, 255}, {0}, {}}) {
    EXPECT_FALSE(rest.contains(k)) << ::testing::PrintToString(k);
  }
  for (const std::vector<uint8_t>& k :
       std::vector<std::vector<uint8_t>>{{3, 8}, {3, 8, 0}, {4}, {255, 255}}) {
    EXPECT_TRUE(rest.contains(k)) << ::testing::PrintToString(k);
  }
  // After a key with no successor (all 0xff) nothing is left.
  EXPECT_TRUE(TableScanCursor(after({255, 255})).interval().is_empty());
}

TEST(TableScanCursor, CursorHasWalked) {
  const IndexKeyBytes k5(std::vector<uint8_t>{5});
  const IndexKeyBytes k50(std::vector<uint8_t>{5, 0});
  EXPECT_FALSE(cursor_has_walked(std::nullopt, k5));
  EXPECT_TRUE(cursor_has_walked(CursorPosition::end(), k5));
  EXPECT_TRUE(cursor_has_walked(after({5}), k5));
  EXPECT_TRUE(cursor_has_walked(after({6}), k50));
  EXPECT_FALSE(cursor_has_walked(after({5}), k50));
  EXPECT_FALSE(cursor_has_walked(after({4, 255}), k5));
}

}  // namespace table_scan_cursor_test
}  // namespace
}  // namespace quorva::table_iteration
