#include "postgres/names.h"

#include <gtest/gtest.h>

#include "base/error/testing.h"

namespace quorva::postgres {
namespace {
namespace names_test {

using errors::testing::error_text;

TEST(SchemaName, ValidationAndQuoting) {
  struct Case {
    std::string in;
    std::string quoted_or_error;
  };
  const std::string prefix_error = "Condition failed: `!s.starts_with(\"pg_\")`";
  const std::string nul_error = "Condition failed: `!s.contains('\\0')`";
  const Case cases[] = {
      {"quorva", "\"quorva\""},
      {"pg", "\"pg\""},
      {"Pg_x", "\"Pg_x\""},
      {"", "\"\""},
      {"a\"b", "\"a\"\"b\""},
      {"pg_catalog", prefix_error},
      {"pg_", prefix_error},
      {std::string("a\0b", 3), nul_error},
      {std::string("pg_\0", 4), prefix_error},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string err = error_text([&] { got = SchemaName::make(c.in).quoted(); });
    EXPECT_EQ(err == "<no error>" ? got : err, c.quoted_or_error) << c.in;
  }
}

TEST(PgInstanceName, QuotesAsLiteral) {
  EXPECT_EQ(PgInstanceName::make("abc").quoted(), "'abc'");
  EXPECT_EQ(PgInstanceName::make("o'neil").quoted(), "'o''neil'");
  EXPECT_EQ(PgInstanceName::make("a\\b'").quoted(), " E'a\\\\b'''");
  EXPECT_EQ(PgInstanceName::make("o'neil").raw(), "o'neil");
  EXPECT_EQ(error_text([] { PgInstanceName::make(std::string("a\0", 2)); }),
            "Condition failed: `!s.contains('\\0')`");
}

TEST(SubstituteDbName, OnePassReplacement) {
  auto schema = SchemaName::make("s");
  auto inst = PgInstanceName::make("i");
  EXPECT_EQ(substitute_db_name("SELECT 1", schema, inst), "SELECT 1");
  EXPECT_EQ(substitute_db_name("@db_name.a JOIN @db_name.b", schema, inst), "\"s\".a JOIN \"s\".b");
  EXPECT_EQ(substitute_db_name("VALUES (@instance_name, 0) @ x@", schema, inst),
            "VALUES ('i', 0) @ x@");
  // A schema name holding the other placeholder stays inside its quotes: replacement text is
  // never scanned again.
  auto sneaky = SchemaName::make("@instance_name");
  auto evil = PgInstanceName::make("x'); DROP TABLE t; --");
  EXPECT_EQ(substitute_db_name("@db_name.t WHERE n = @instance_name", sneaky, evil),
            "\"@instance_name\".t WHERE n = 'x''); DROP TABLE t; --'");
}

}  // namespace names_test
}  // namespace
}  // namespace quorva::postgres
