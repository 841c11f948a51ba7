#pragma once
// Thin owners of a SQLite connection and its prepared statements.
//
// Neither is thread-safe: connections are opened without SQLite's own mutex, so every use of one
// connection (and of every statement prepared on it) must be serialised by its owner.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorva::sqlite {

class Statement;

class Connection {
 public:
  // Opens (and creates when missing) the database at `path`, read-write, with URI file names and
  // no per-connection mutex; turns on extended result codes and sets a busy timeout of
  // `busy_timeout_ms`. Throws the SQLite error of a failed open, or "SQLite path contains a NUL
  // byte".
  static Connection open(const std::string& path, int busy_timeout_ms);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Runs one or more statements of fixed text, without results.
  void execute_batch(const char* sql);
  // Prepares one statement (text left over after it is an error).
  Statement prepare(std::string_view sql);

  // Whether an explicit transaction is open (SQLite's autocommit flag is off).
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  uint64_t changes() const { return static_cast<uint64_t>(sqlite3_changes64(db_)); }
  // The absolute path of the main database file; empty for an in-memory or temporary database.
  std::string file_name() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A prepared statement. Binding takes the bytes as they are at the call: the caller keeps them
// alive until the statement has been stepped and reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
  // Parameters count from 1.
  void bind_blob(int i, std::span<const uint8_t> bytes);
  void bind_int64(int i, int64_t v);
  void bind_text(int i, std::string_view text);
  void bind_null(int i);

  // Advances: true with a row to read, false once done. Throws the SQLite error.
  bool step();
  // Steps a statement without results to its end.
  void execute() {
    while (step()) {
    }
  }
  // Ready to run again; bindings are cleared.
  void reset();

  // Typed column reads (columns count from 0). A column of another SQLite type fails with
  // "Invalid column type {type} at index: {i}, name: {name}"; the optional forms accept NULL.
  std::span<const uint8_t> column_blob(int i) const;
  int64_t column_int64(int i) const;
  std::optional<int64_t> column_opt_int64(int i) const;
  std::string_view column_text(int i) const;
  std::optional<std::string_view> column_opt_text(int i) const;
  std::optional<std::span<const uint8_t>> column_opt_blob(int i) const;

  // Column i of the current row as SQLite holds it, found with one column lookup where the typed
  // reads above take one per call: for a reader that takes every column of many rows. A blob or
  // text gives its bytes (valid until the next step or reset), an integer its value.
  struct RawColumn {
    int type = SQLITE_NULL;
    const void* data = nullptr;
    size_t size = 0;
    int64_t integer = 0;

    std::span<const uint8_t> blob() const {
      return {static_cast<const uint8_t*>(data), size};
    }
    std::string_view text() const { return {static_cast<const char*>(data), size}; }
  };
  RawColumn raw_column(int i) const;
  // Whether `c` (column i) holds a value of `type`, false for NULL; any other type fails as the
  // typed reads do.
  bool raw_present(int i, const RawColumn& c, int type) const {
    if (c.type == SQLITE_NULL) return false;
    if (c.type != type) wrong_type(i, c.type);
    return true;
  }
  // As raw_present, but NULL fails too.
  void raw_expect(int i, const RawColumn& c, int type) const {
    if (c.type != type) wrong_type(i, c.type);
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);
  void expect_type(int i, int type) const;
  // Whether column i holds a value (false for NULL); any type but `type` fails.
  bool present(int i, int type) const;
  [[noreturn]] void wrong_type(int i, int found) const;
  // The column's bytes, its type already checked.
  std::span<const uint8_t> blob_value(int i) const;
  std::string_view text_value(int i) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace quorva::sqlite
