#pragma once
// One physical MySQL connection over the MariaDB client library. Every call here blocks (the
// library blocks inside TLS reads even in its non-blocking mode), so the connection layer runs
// them on worker threads, one call at a time per connection, and ends a call that overruns its
// time-out by shutting the socket down (`abort_io`).
#include <mysql.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/url/url.h"
#include "mysql/errors.h"
#include "mysql/value.h"

namespace quorva::mysql {

// The connection settings read from a MySQL URL: mysql://user:password@host:port/db?params with
// the parameters `socket`, `require_ssl`, `verify_ca` and `stmt_cache_size`; any other parameter
// fails with "unknown MySQL URL parameter {}". The path (a database name) is not used to connect:
// statements name their database. No error shows the URL.
struct ConnectOptions {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::optional<std::string> socket;
  bool require_ssl = false;
  bool verify_ca = false;
  std::optional<std::string> ca_file;
  size_t stmt_cache_size = 32;

  static ConnectOptions from_url(const url::Url& url);
  // The decoded query pairs of a URL, in order.
  static std::vector<std::pair<std::string, std::string>> query_pairs(const url::Url& url);
};

// What one statement produced: the rows read (all, or the first), the affected-row count of the
// last answer, and an error met after some rows had been read.
struct StatementResult {
  std::vector<Row> rows;
  uint64_t affected = 0;
  std::optional<errors::Error> error;
};

enum class Want { None, First, All };

class RawConn {
 public:
  // Opens a connection (connect time-out `timeout_secs`). Failures are `MySqlError`s.
  static std::unique_ptr<RawConn> connect(const ConnectOptions& options, unsigned timeout_secs);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  std::string server_info() const;
  // Shuts the socket down (both ways), so that a call blocked on it returns with an error. Safe
  // from another thread while a call runs.
  void abort_io();

  // Runs one statement: the text protocol without `params`, else a prepared statement (cached
  // per text) with them. `on_row` is called after each row read. A failure before any row is
  // thrown; one after rows were read comes back in `error`.
  StatementResult run(const std::string& text, const Params* params, Want want,
                      const std::function<void()>& on_row);
  // Several statements separated by ";" in one text (multi-statements on for this call only);
  // every result is read and dropped; the first error, also one met while draining, is thrown.
  void execute_many(const std::string& text);

  // A statement that was left half-way (a transaction dropped uncommitted) needs a ROLLBACK
  // before the connection serves again.
  bool needs_rollback = false;

 private:
  explicit RawConn(MYSQL* conn, size_t stmt_cache_size)
      : conn_(conn), stmt_cache_size_(stmt_cache_size) {}
  errors::Error conn_error() const;
  MYSQL_STMT* prepared(const std::string& text);
  StatementResult run_text(const std::string& text, Want want, const std::function<void()>& on_row);
  StatementResult run_prepared(const std::string& text, const Params& params, Want want,
                               const std::function<void()>& on_row);

  MYSQL* conn_;
  int fd_ = -1;
  size_t stmt_cache_size_;
  // Most recently used first.
  std::list<std::pair<std::string, MYSQL_STMT*>> stmts_;
  std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> index_;
};

}  // namespace quorva::mysql
