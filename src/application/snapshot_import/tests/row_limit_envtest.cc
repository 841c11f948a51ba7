// Rows past `IMPORT_MAX_ROW_BYTES` (1000 here) fail as invalid rows naming their line, for JSON
// lines and CSV alike, after the shorter rows before them were read; a row at the limit passes.
#include <gtest/gtest.h>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/tests/import_test_util.h"

namespace quorva::application::snapshot_import::testing {
namespace {

using RowLimitTest = ImportTest;

TEST_F(RowLimitTest, LongRowsFailNamingTheirLine) {
  ASSERT_EQ(IMPORT_MAX_ROW_BYTES.get(), 1000u);
  // 999 bytes and its "\n": within the limit.
  const std::string at_limit = "\"" + std::string(997, 'x') + "\"";
  const std::string too_long = "\"" + std::string(5000, 'y') + "\"";
  {
    auto rows = parse_json_lines(reader("1\n" + at_limit + "\n" + too_long + "\n4\n"));
    Pulled p = pull(*rows);
    EXPECT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.error_text(),
              "Row 3 wasn't valid JSON: line is longer than the limit of 1000 bytes");
    ASSERT_NE(p.error->find<ImportError>(), nullptr);
    EXPECT_EQ(p.error->find<ImportError>()->kind(), ImportError::Kind::JsonInvalidRow);
  }
  {
    // Endless line with no terminator at all.
    auto rows = parse_json_lines(reader(std::string(1'000'000, '7')));
    EXPECT_EQ(pull(*rows).error_text(),
              "Row 1 wasn't valid JSON: line is longer than the limit of 1000 bytes");
  }
  {
    auto rows = parse_csv_import(reader("a,b\n1,2\n\"" + std::string(3000, 'z') + "\",1\n"));
    Pulled p = pull(*rows);
    EXPECT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.error_text(), "Failed to parse CSV row 3: row is longer than the limit of 1000 bytes");
  }
}

}  // namespace
}  // namespace quorva::application::snapshot_import::testing
