#pragma once
// The two names that statement texts are specialised with: the deployment's schema (quoted as an
// identifier) and its instance name in the multitenant layout (quoted as a string literal), and
// the substitution of "@db_name" / "@instance_name" into statement texts.
#include <string>
#include <string_view>

namespace quorva::postgres {

class SchemaName {
 public:
  // Fails with "Condition failed: `!s.starts_with("pg_")`" for a name beginning with "pg_"
  // (Postgres reserves those) and "Condition failed: `!s.contains('\0')`" for a name holding a NUL.
  static SchemaName make(std::string_view text);
  // The quoted identifier: "name" with every double quote doubled.
  const std::string& quoted() const { return quoted_; }

 private:
  explicit SchemaName(std::string quoted) : quoted_(std::move(quoted)) {}
  std::string quoted_;
};

class PgInstanceName {
 public:
  // Fails with "Condition failed: `!s.contains('\0')`" for a name holding a NUL: Postgres texts
  // cannot hold one, and the quoted form must stay one literal.
  static PgInstanceName make(std::string_view text);
  const std::string& raw() const { return raw_; }
  // The quoted literal: 'name' with single quotes doubled; a name with a backslash has its
  // backslashes doubled and is written " E'...'".
  const std::string& quoted() const { return quoted_; }

 private:
  PgInstanceName(std::string raw, std::string quoted)
      : raw_(std::move(raw)), quoted_(std::move(quoted)) {}
  std::string raw_;
  std::string quoted_;
};

std::string quote_identifier(std::string_view text);
std::string quote_literal(std::string_view text);

// Replaces every "@db_name" by the quoted schema and every "@instance_name" by the quoted instance
// name, in one left-to-right pass: text that came from a replacement is never scanned again, so a
// name cannot smuggle in the other placeholder.
std::string substitute_db_name(std::string_view statement, const SchemaName& schema,
                               const PgInstanceName& instance);

}  // namespace quorva::postgres
