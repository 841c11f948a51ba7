#pragma once
// The error of a failed SQLite call: SQLite's (extended) result code and its message. It carries
// no error metadata, so callers treat it as an internal error; code that must tell a constraint
// violation or a busy file from other failures looks the code up with `find<SqliteError>()`.
#include <sqlite3.h>

#include <string>

#include "base/error/error.h"

namespace quorva::sqlite {

class SqliteError final : public errors::ErrorObjectBase<SqliteError> {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  // The extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_BUSY, ...).
  int code() const { return code_; }
  // The primary result code (the low byte of the extended one).
  int primary_code() const { return code_ & 0xff; }
  const std::string& message() const { return message_; }

  // "<message> (code <n>: <SQLite's name for the code>)".
  std::string display() const override;

  errors::Error to_error() const { return errors::Error(*this); }

 private:
  int code_;
  std::string message_;
};

// The error of the last failed call on `db` (its message, or the code's text when the connection
// has none); `code` is the result code that call returned.
errors::Error sqlite_error(sqlite3* db, int code);

}  // namespace quorva::sqlite
