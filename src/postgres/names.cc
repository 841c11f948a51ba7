#include "postgres/names.h"

#include "base/error/error.h"

namespace quorva::postgres {

std::string quote_identifier(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quote_literal(std::string_view text) {
  const bool has_backslash = text.find('\\') != std::string_view::npos;
  std::string out = has_backslash ? " E'" : "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

SchemaName SchemaName::make(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "pg_") {
    throw errors::Error("Condition failed: `!s.starts_with(\"pg_\")`");
  }
  if (text.find('\0') != std::string_view::npos) {
    throw errors::Error("Condition failed: `!s.contains('\\0')`");
  }
  return SchemaName(quote_identifier(text));
}

PgInstanceName PgInstanceName::make(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw errors::Error("Condition failed: `!s.contains('\\0')`");
  }
  return PgInstanceName(std::string(text), quote_literal(text));
}

std::string substitute_db_name(std::string_view statement, const SchemaName& schema,
                               const PgInstanceName& instance) {
  static constexpr std::string_view kDb = "@db_name";
  static constexpr std::string_view kInstance = "@instance_name";
  std::string out;
  out.reserve(statement.size() + 32);
  size_t i = 0;
  while (i < statement.size()) {
    size_t at = statement.find('@', i);
    if (at == std::string_view::npos) {
      out.append(statement.substr(i));
      break;
    }
    out.append(statement.substr(i, at - i));
    std::string_view rest = statement.substr(at);
    if (rest.starts_with(kDb)) {
      out.append(schema.quoted());
      i = at + kDb.size();
    } else if (rest.starts_with(kInstance)) {
      out.append(instance.quoted());
      i = at + kInstance.size();
    } else {
      out.push_back('@');
      i = at + 1;
    }
  }
  return out;
}

}  // namespace quorva::postgres
