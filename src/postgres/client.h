#pragma once
// One physical Postgres connection driven through libpq in non-blocking mode from the executor:
// the connection's socket is watched by Asio, so no executor thread ever blocks on the network.
//
// One operation at a time: a statement (with its whole result, or its rows read one by one), a
// pipeline of statements or a COPY must end before the next operation starts. An operation
// abandoned half-way (cancelled, timed out, or a row stream dropped early) leaves the client
// `busy()`: the next operation first reads and discards what is left of it; a busy client is never
// handed to another user (the pool discards it).
#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "postgres/params.h"

namespace quorva::postgres {

// An error reported by the server or by libpq. `closed()`: the connection is gone (or can no
// longer be trusted) and must not be reused.
class PgError final : public errors::ErrorObjectBase<PgError> {
 public:
  PgError(std::string message, std::string sqlstate, bool closed)
      : message_(std::move(message)), sqlstate_(std::move(sqlstate)), closed_(closed) {}
  std::string display() const override { return message_; }
  // The five-character SQLSTATE of a server error ("23505" for a unique violation), else empty.
  const std::string& sqlstate() const { return sqlstate_; }
  bool closed() const { return closed_; }

 private:
  std::string message_;
  std::string sqlstate_;
  bool closed_;
};

// One result row: each column's value in the binary format, none for NULL.
using Row = std::vector<std::optional<std::string>>;

// Column readers; a NULL or a value of the wrong width is an error naming the column.
std::string row_bytes(const Row& row, size_t col);
std::optional<std::string> row_opt_bytes(const Row& row, size_t col);
int64_t row_i64(const Row& row, size_t col);
std::optional<int64_t> row_opt_i64(const Row& row, size_t col);
bool row_bool(const Row& row, size_t col);

// The answer to one pipelined statement: its rows, and the rows it changed.
struct PipelineResult {
  std::vector<Row> rows;
  uint64_t affected = 0;
};

// A statement prepared on one physical connection.
struct PreparedStatement {
  std::string name;
  std::vector<Oid> param_types;
};
using Statement = std::shared_ptr<const PreparedStatement>;

// The connection settings as libpq keywords and values (from a URL or key=value string).
struct PgConfig {
  std::vector<std::pair<std::string, std::string>> options;

  // Fails with "invalid Postgres connection settings: {libpq's reason}" (the URL itself is never
  // shown: it may hold a password).
  static PgConfig parse(std::string_view url);
  std::optional<std::string> get(std::string_view key) const;
  void set(std::string_view key, std::string value);
  void erase(std::string_view key);
};

class PgClient {
 public:
  // Opens a connection (without a time-out of its own: callers bound it).
  static runtime::Future<std::unique_ptr<PgClient>> connect(boost::asio::any_io_executor ex,
                                                            const PgConfig& config);
  ~PgClient();
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;

  // Whether the connection has ended. Reads without blocking what the server sent while the
  // connection was idle, so a server-side termination is seen here.
  bool is_closed();
  // An operation was started and has not run to its end.
  bool busy() const { return busy_; }
  // Inside a transaction block (or in a failed one).
  bool in_transaction() const;
  int backend_pid() const { return PQbackendPID(conn_); }

  runtime::Future<Statement> prepare(std::string text);
  // Runs one or more statements through the simple protocol, discarding any rows.
  runtime::Future<void> batch_execute(std::string text);
  // Runs a prepared statement to its end and returns the rows affected.
  runtime::Future<uint64_t> execute(Statement stmt, std::vector<Arg> args);
  // Runs a prepared statement and returns all its rows.
  runtime::Future<std::vector<Row>> query_all(Statement stmt, std::vector<Arg> args);
  // Starts a prepared statement whose rows are then read one at a time with `next_row`.
  runtime::Future<void> start_query(Statement stmt, std::vector<Arg> args);
  // The next row of the started query; none at its end (the operation is then over).
  runtime::Future<std::optional<Row>> next_row();

  // Pipeline mode: statements are sent without waiting for the answers to the earlier ones, and
  // the answers are read back in the order the statements were sent, one `pipeline_read` per
  // statement. `pipeline_sync` ends a group of statements: the server answers the group at once,
  // and a statement that fails makes the later ones of its group fail unrun ("statement skipped:
  // an earlier statement failed"); the next group runs again. `pipeline_end` ends the mode once
  // every answer has been read; a pipeline abandoned half-way is drained by the next operation.
  runtime::Future<void> pipeline_begin();
  // The same without waiting: false when an abandoned operation must be drained first.
  bool try_pipeline_begin();
  void pipeline_send(const PreparedStatement& stmt, const std::vector<Arg>& args);
  // A statement without parameters through the extended protocol (the simple protocol is not
  // allowed in pipeline mode).
  void pipeline_send_text(const std::string& text);
  // Ends the group of the statements sent since the last sync point.
  void pipeline_sync();
  // Sends what has been queued.
  runtime::Future<void> pipeline_flush() { return flush(); }
  // Sends what the socket takes at once; whether everything went.
  bool try_flush();
  // The answer to the oldest unread statement; a server error for that statement is thrown (the
  // pipeline stays usable).
  runtime::Future<PipelineResult> pipeline_read();
  // The same from what has already arrived, without waiting: none when more must arrive (what
  // was parsed so far is kept for the next read).
  std::optional<PipelineResult> try_pipeline_read();
  size_t pipeline_unread() const { return pipeline_unread_; }
  void pipeline_end();

  // COPY ... FROM STDIN: `copy_start` runs the prepared COPY statement; then `copy_send` queues
  // data and sends it (returning once the socket has taken it), and `copy_finish` ends the data
  // and returns the number of rows the server stored. An abandoned copy is failed by the next
  // operation, so the server stores none of its rows.
  runtime::Future<void> copy_start(Statement stmt, std::vector<Arg> args);
  runtime::Future<void> copy_send(std::string_view data);
  runtime::Future<uint64_t> copy_finish();
  // Fails a copy in progress (the server stores none of its rows) and reads the server's answer,
  // so the connection can serve again.
  runtime::Future<void> copy_abort();

 private:
  PgClient(boost::asio::any_io_executor ex, PGconn* conn);
  runtime::Future<void> wait(bool write);
  // Waits until the socket can be read or written.
  runtime::Future<void> wait_either();
  runtime::Future<void> flush();
  runtime::Future<PGresult*> get_result();
  runtime::Future<void> begin_operation();
  void assign_socket();
  void send_prepared(const PreparedStatement& stmt, const std::vector<Arg>& args, bool single_row);
  errors::Error connection_error(std::string_view what);
  errors::Error result_error(PGresult* res);
  runtime::Future<void> drain(std::optional<errors::Error> first_error);
  // Ends a copy the server refused: its error if it sent one, else `fallback`.
  runtime::Future<void> fail_copy(errors::Error fallback);

  boost::asio::any_io_executor ex_;
  PGconn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  int fd_ = -1;
  uint64_t socket_inode_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  // The first result of a started query, taken to learn whether it began well.
  PGresult* pending_ = nullptr;
  uint64_t next_statement_ = 0;
  // Statements sent in pipeline mode whose answers have not been read.
  size_t pipeline_unread_ = 0;
  // Per unread statement, oldest first: whether a sync point follows it.
  std::deque<bool> sync_follows_;
  size_t syncs_unread_ = 0;
  // The answer being read has ended; its sync point is still to come.
  bool partial_ended_ = false;
  // The answer being read: what of it has been parsed.
  PipelineResult partial_;
  std::optional<errors::Error> partial_error_;
  bool copying_ = false;
};

}  // namespace quorva::postgres
