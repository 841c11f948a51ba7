#include "sqlite/connection.h"

#include <fmt/format.h>

#include <limits>

#include "base/error/error.h"
#include "sqlite/sqlite_error.h"

namespace quorva::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Connection Connection::open(const std::string& path, int busy_timeout_ms) {
  if (path.find('\0') != std::string::npos) {
    throw errors::Error("SQLite path contains a NUL byte");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands out a handle even when the open fails (for its message); it is closed here.
  Connection conn(db);
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
  return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::execute_batch(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
}

Statement Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw errors::Error("SQL statement too long");
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  Statement out(db_, stmt);
  if (stmt == nullptr) throw errors::Error("SQL statement is empty");
  // Only whitespace may follow the one statement.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') {
      throw errors::Error("Multiple statements provided");
    }
  }
  return out;
}

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::string(name) : std::string();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
}

void Statement::bind_blob(int i, std::span<const uint8_t> bytes) {
  // A null pointer would bind SQL NULL: an empty key is a zero-length blob, not a missing one.
  if (bytes.empty()) {
    check_bind(sqlite3_bind_zeroblob(stmt_, i, 0));
    return;
  }
  check_bind(sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_STATIC));
}

void Statement::bind_int64(int i, int64_t v) { check_bind(sqlite3_bind_int64(stmt_, i, v)); }

void Statement::bind_text(int i, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, i, text.empty() ? "" : text.data(), text.size(),
                                 SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind_null(int i) { check_bind(sqlite3_bind_null(stmt_, i)); }

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw sqlite_error(db_, rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::expect_type(int i, int type) const {
  int found = sqlite3_column_type(stmt_, i);
  if (found != type) wrong_type(i, found);
}

bool Statement::present(int i, int type) const {
  int found = sqlite3_column_type(stmt_, i);
  if (found == SQLITE_NULL) return false;
  if (found != type) wrong_type(i, found);
  return true;
}

void Statement::wrong_type(int i, int found) const {
  const char* name = sqlite3_column_name(stmt_, i);
  throw errors::Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(found),
                                  i, name != nullptr ? name : ""));
}

std::span<const uint8_t> Statement::column_blob(int i) const {
  expect_type(i, SQLITE_BLOB);
  return blob_value(i);
}

std::span<const uint8_t> Statement::blob_value(int i) const {
  const void* data = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr || n <= 0) return {};
  return {static_cast<const uint8_t*>(data), static_cast<size_t>(n)};
}

std::optional<std::span<const uint8_t>> Statement::column_opt_blob(int i) const {
  if (!present(i, SQLITE_BLOB)) return std::nullopt;
  return blob_value(i);
}

int64_t Statement::column_int64(int i) const {
  expect_type(i, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_, i);
}

std::optional<int64_t> Statement::column_opt_int64(int i) const {
  if (!present(i, SQLITE_INTEGER)) return std::nullopt;
  return sqlite3_column_int64(stmt_, i);
}

std::string_view Statement::column_text(int i) const {
  expect_type(i, SQLITE_TEXT);
  return text_value(i);
}

std::string_view Statement::text_value(int i) const {
  const unsigned char* data = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(data), static_cast<size_t>(n)};
}

Statement::RawColumn Statement::raw_column(int i) const {
  RawColumn out;
  sqlite3_value* v = sqlite3_column_value(stmt_, i);
  out.type = sqlite3_value_type(v);
  switch (out.type) {
    case SQLITE_INTEGER:
      out.integer = sqlite3_value_int64(v);
      break;
    case SQLITE_BLOB:
    case SQLITE_TEXT: {
      // As the typed reads: no bytes (a null pointer) is an empty value.
      const void* data = out.type == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
      int n = sqlite3_value_bytes(v);
      if (data != nullptr && n > 0) {
        out.data = data;
        out.size = static_cast<size_t>(n);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

std::optional<std::string_view> Statement::column_opt_text(int i) const {
  if (!present(i, SQLITE_TEXT)) return std::nullopt;
  return text_value(i);
}

}  // namespace quorva::sqlite
