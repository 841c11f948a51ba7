// The binary COPY row writer: its bytes, and the values it refuses.
#include "postgres/copy_writer.h"

#include <gtest/gtest.h>

#include "base/error/testing.h"

namespace quorva::postgres {
namespace {
namespace copy_writer_test {

TEST(BinaryCopyWriter, HeaderRowsAndTrailer) {
  BinaryCopyWriter w({oid::kText, oid::kInt8, oid::kBool, oid::kBytea});
  std::vector<Param> row = {Param::text("ab"), Param::ts(-2), Param::deleted(true), Param::none()};
  w.write_row(row);
  w.finish();
  const std::string expected =
      std::string("PGCOPY\n\377\r\n\0", 11) + std::string(8, '\0')  // signature, flags, extension
      + std::string("\0\4", 2)                                      // four fields
      + std::string("\0\0\0\2ab", 6)                                // text
      + std::string("\0\0\0\10", 4) + std::string(7, '\xff') + "\xfe"  // int8 -2
      + std::string("\0\0\0\1\1", 5)                                   // bool true
      + std::string("\xff\xff\xff\xff", 4)                             // NULL
      + std::string("\xff\xff", 2);                                    // trailer
  EXPECT_EQ(w.take(), expected);
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(BinaryCopyWriter, RefusesValuesOfAnotherTypeAndWrongWidths) {
  BinaryCopyWriter w({oid::kInt8, oid::kBytea});
  const size_t header = w.buffered();
  struct Case {
    std::vector<Param> row;
    std::string error;
  };
  const Case cases[] = {
      {{Param::deleted(true), Param::bytes({})},
       "cannot write Deleted(true) to COPY column 0 of type 20"},
      {{Param::ts(1), Param::ts(2)}, "cannot write Ts(2) to COPY column 1 of type 17"},
      {{Param::ts(1)}, "a COPY row needs 2 values but got 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::testing::error_text([&] { w.write_row(c.row); }), c.error);
  }
  EXPECT_EQ(w.buffered(), header);  // nothing of a refused row
  std::vector<Param> ok = {Param::limit(3), Param::json("{}")};
  w.write_row(ok);
  EXPECT_GT(w.buffered(), header);
}

}  // namespace copy_writer_test
}  // namespace
}  // namespace quorva::postgres
