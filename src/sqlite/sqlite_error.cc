#include "sqlite/sqlite_error.h"

#include <fmt/format.h>

namespace quorva::sqlite {

std::string SqliteError::display() const {
  return fmt::format("{} (code {}: {})", message_, code_, sqlite3_errstr(code_));
}

errors::Error sqlite_error(sqlite3* db, int code) {
  // The connection's message belongs to its last failing call, which is this one: every use of a
  // connection is serialised by its owner's lock.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  return SqliteError(extended, message != nullptr ? message : sqlite3_errstr(code)).to_error();
}

}  // namespace quorva::sqlite
