#include "postgres/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "common/errors/report.h"

namespace quorva::postgres {

namespace asio = boost::asio;
using runtime::Future;

namespace {

constexpr std::string_view kLog = "postgres";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// After a FATAL or PANIC error the server ends the session.
bool ends_session(const char* severity) {
  return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

void notice_receiver(void* arg, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  log::info(kLog, "{}: {}", severity ? severity : "NOTICE", message ? message : "");
  // An idle connection whose backend was terminated receives the FATAL error as a notice.
  if (ends_session(severity)) *static_cast<bool*>(arg) = true;
}

std::string column_error(size_t col, std::string_view what) {
  return fmt::format("error deserializing column {}: {}", col, what);
}

int64_t be_i64(const std::string& s) {
  uint64_t u = 0;
  for (unsigned char c : s) u = (u << 8) | c;
  return static_cast<int64_t>(u);
}

// Sends cancel requests, which libpq only makes blocking, from one thread of its own. The thread
// is joined when the process exits, so that no request is cut off half-way.
class Canceller {
 public:
  static Canceller& instance() {
    static Canceller c;
    return c;
  }
  void submit(PGcancel* cancel) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(cancel);
    }
    cv_.notify_one();
  }
  ~Canceller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  Canceller() : thread_([this] { run(); }) {}
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      PGcancel* cancel = queue_.front();
      queue_.pop_front();
      lock.unlock();
      char buf[256];
      if (!PQcancel(cancel, buf, sizeof buf))
        log::warn(kLog, "could not cancel a statement: {}", buf);
      PQfreeCancel(cancel);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string row_bytes(const Row& row, size_t col) {
  auto v = row_opt_bytes(row, col);
  if (!v) throw errors::Error(column_error(col, "unexpected NULL"));
  return std::move(*v);
}

std::optional<std::string> row_opt_bytes(const Row& row, size_t col) {
  if (col >= row.size()) throw errors::Error(fmt::format("invalid column {}", col));
  return row[col];
}

int64_t row_i64(const Row& row, size_t col) {
  auto v = row_opt_i64(row, col);
  if (!v) throw errors::Error(column_error(col, "unexpected NULL"));
  return *v;
}

std::optional<int64_t> row_opt_i64(const Row& row, size_t col) {
  auto v = row_opt_bytes(row, col);
  if (!v) return std::nullopt;
  if (v->size() != 8) throw errors::Error(column_error(col, "not an int8 value"));
  return be_i64(*v);
}

bool row_bool(const Row& row, size_t col) {
  auto v = row_bytes(row, col);
  if (v.size() != 1) throw errors::Error(column_error(col, "not a bool value"));
  return v[0] != 0;
}

// ---- PgConfig

PgConfig PgConfig::parse(std::string_view url) {
  char* err = nullptr;
  std::string text(url);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    std::string reason = err ? trim(err) : "out of memory";
    if (err) PQfreemem(err);
    throw errors::Error(fmt::format("invalid Postgres connection settings: {}", reason));
  }
  PgConfig config;
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) config.options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return config;
}

std::optional<std::string> PgConfig::get(std::string_view key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void PgConfig::set(std::string_view key, std::string value) {
  for (auto& [k, v] : options) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(std::string(key), std::move(value));
}

void PgConfig::erase(std::string_view key) {
  std::erase_if(options, [&](const auto& kv) { return kv.first == key; });
}

// ---- PgClient

PgClient::PgClient(asio::any_io_executor ex, PGconn* conn)
    : ex_(std::move(ex)), conn_(conn), socket_(ex_) {}

PgClient::~PgClient() {
  if (pending_) PQclear(pending_);
  boost::system::error_code ec;
  socket_.close(ec);  // our duplicate; libpq closes its own in PQfinish
  if (busy_ && !closed_ && PQstatus(conn_) == CONNECTION_OK) {
    // A statement may still be running on the server (a time-out while waiting for a lock, for
    // example): ask the server to cancel it. The cancel request opens its own connection, so it
    // runs off the executor.
    if (PGcancel* cancel = PQgetCancel(conn_)) Canceller::instance().submit(cancel);
  }
  PQfinish(conn_);
}

void PgClient::assign_socket() {
  // Asio watches a duplicate of libpq's socket: libpq closes its own descriptor when the
  // connection fails, and the number may then be reused by another connection at once; a
  // registration under the old number would then watch (and on release, unregister) the wrong
  // socket. The inode tells a socket libpq replaced during connect from the one we watch.
  int fd = PQsocket(conn_);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (socket_.is_open() && st.st_ino == socket_inode_) return;
  boost::system::error_code ec;
  socket_.close(ec);
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    throw errors::Error(
        PgError(fmt::format("could not watch the connection: {}", std::strerror(errno)), "", true));
  }
  socket_.assign(dup);
  socket_inode_ = st.st_ino;
  fd_ = fd;
}

Future<void> PgClient::wait(bool write) {
  co_await socket_.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      asio::use_awaitable);
}

Future<void> PgClient::wait_either() {
  using namespace asio::experimental::awaitable_operators;
  co_await (socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
            socket_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable));
}

Future<std::unique_ptr<PgClient>> PgClient::connect(asio::any_io_executor ex,
                                                    const PgConfig& config) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : config.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn) throw errors::Error(PgError("out of memory opening a Postgres connection", "", true));
  std::unique_ptr<PgClient> client(new PgClient(ex, conn));
  if (PQstatus(conn) == CONNECTION_BAD) throw client->connection_error("connect");
  PQsetNoticeReceiver(conn, &notice_receiver, &client->closed_);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (true) {
    if (poll == PGRES_POLLING_OK) break;
    if (poll == PGRES_POLLING_FAILED) throw client->connection_error("connect");
    client->assign_socket();
    if (PQsocket(conn) < 0) throw client->connection_error("connect");
    co_await client->wait(poll == PGRES_POLLING_WRITING);
    poll = PQconnectPoll(conn);
  }
  client->assign_socket();
  if (PQsetnonblocking(conn, 1) != 0) throw client->connection_error("connect");
  co_return client;
}

errors::Error PgClient::connection_error(std::string_view) {
  closed_ = closed_ || PQstatus(conn_) == CONNECTION_BAD;
  std::string message = trim(PQerrorMessage(conn_));
  if (message.empty()) message = "connection closed";
  return errors::Error(PgError(std::move(message), "", closed_));
}

errors::Error PgClient::result_error(PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  // Class 08 is a connection failure; FATAL and PANIC end the session before libpq has seen the
  // end of the stream.
  closed_ = closed_ || PQstatus(conn_) == CONNECTION_BAD ||
            ends_session(PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED)) ||
            (sqlstate && std::strncmp(sqlstate, "08", 2) == 0);
  std::string message;
  if (primary) {
    message = fmt::format("db error: {}: {}", severity ? severity : "ERROR", primary);
    if (detail) message += fmt::format("\nDETAIL: {}", detail);
  } else {
    message = trim(PQresultErrorMessage(res));
    if (message.empty()) message = trim(PQerrorMessage(conn_));
    // Never an error without words: a result taken for a failure names its status.
    if (message.empty()) {
      message = fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(res)));
    }
  }
  return errors::Error(PgError(std::move(message), sqlstate ? sqlstate : "", closed_));
}

bool PgClient::is_closed() {
  if (closed_ || PQstatus(conn_) == CONNECTION_BAD) return closed_ = true;
  if (busy_) return false;
  // Anything the server sent to an idle connection is either a notice, a notification, or the
  // last words of a terminated backend before end of file.
  pollfd pfd{PQsocket(conn_), POLLIN, 0};
  if (pfd.fd < 0) return closed_ = true;
  if (::poll(&pfd, 1, 0) > 0) {
    if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) {
      std::string message = trim(PQerrorMessage(conn_));
      log::error(kLog, "connection error: {}", message);
      errors::Error error(PgError(message, "", true));
      errors::report_error_sync(error);
      return closed_ = true;
    }
    while (PGnotify* n = PQnotifies(conn_)) {
      log::warn(kLog, "unexpected message: Notification {{ channel: {} }}", n->relname);
      PQfreemem(n);
    }
  }
  return closed_;
}

bool PgClient::in_transaction() const {
  auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

Future<void> PgClient::begin_operation() {
  if (closed_ || PQstatus(conn_) == CONNECTION_BAD) {
    closed_ = true;
    throw errors::Error(PgError("connection closed", "", true));
  }
  if (busy_) {
    // An earlier statement was abandoned (its row stream dropped, or its wait cancelled): read
    // and discard what is left of it, so that its results are not taken for this one's.
    if (pending_) {
      PQclear(pending_);
      pending_ = nullptr;
    }
    if (copying_) {
      // Failing the copy makes the server drop every row of it.
      copying_ = false;
      int r = 0;
      while ((r = PQputCopyEnd(conn_, "COPY abandoned by the client")) == 0) co_await wait(true);
      if (r < 0) throw connection_error("copy");
    }
    co_await flush();
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
      // Statements sent after the last sync point are answered only once one follows.
      if (!sync_follows_.empty() && !sync_follows_.back()) {
        pipeline_sync();
        co_await flush();
      }
      while (syncs_unread_ > 0) {
        Result r(co_await get_result());
        if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) --syncs_unread_;
      }
      pipeline_unread_ = 0;
      sync_follows_.clear();
      if (!PQexitPipelineMode(conn_)) throw connection_error("pipeline");
    } else {
      while (true) {
        PGresult* r = co_await get_result();
        if (!r) break;
        PQclear(r);
      }
    }
    busy_ = false;
  }
  busy_ = true;
}

Future<void> PgClient::flush() {
  while (true) {
    int r = PQflush(conn_);
    if (r == 0) co_return;
    if (r < 0) throw connection_error("flush");
    // The server may be blocked sending us answers while we send: read them as they come (libpq
    // keeps them), or neither side makes progress.
    co_await wait_either();
    if (!PQconsumeInput(conn_)) throw connection_error("read");
  }
}

Future<PGresult*> PgClient::get_result() {
  while (true) {
    // Parse what is already buffered first: reading the socket for every row would move the
    // whole input buffer each time.
    if (!PQisBusy(conn_)) co_return PQgetResult(conn_);
    if (!PQconsumeInput(conn_)) throw connection_error("read");
    if (!PQisBusy(conn_)) co_return PQgetResult(conn_);
    co_await wait(false);
  }
}

Future<void> PgClient::drain(std::optional<errors::Error> first_error) {
  while (true) {
    Result r(co_await get_result());
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) && !first_error) {
      first_error = result_error(r.get());
    }
  }
  busy_ = false;
  if (first_error) throw std::move(*first_error);
}

Future<Statement> PgClient::prepare(std::string text) {
  co_await begin_operation();
  auto stmt = std::make_shared<PreparedStatement>();
  stmt->name = fmt::format("s{}", next_statement_++);
  if (!PQsendPrepare(conn_, stmt->name.c_str(), text.c_str(), 0, nullptr)) {
    throw connection_error("prepare");
  }
  co_await flush();
  {
    Result r(co_await get_result());
    std::optional<errors::Error> err;
    if (!r) {
      err = connection_error("prepare");
    } else if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      err = result_error(r.get());
    }
    r.reset();
    co_await drain(std::move(err));
  }
  busy_ = true;
  if (!PQsendDescribePrepared(conn_, stmt->name.c_str())) throw connection_error("describe");
  co_await flush();
  {
    Result r(co_await get_result());
    std::optional<errors::Error> err;
    if (!r) {
      err = connection_error("describe");
    } else if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      err = result_error(r.get());
    } else {
      int n = PQnparams(r.get());
      for (int i = 0; i < n; ++i) stmt->param_types.push_back(PQparamtype(r.get(), i));
    }
    r.reset();
    co_await drain(std::move(err));
  }
  co_return stmt;
}

Future<void> PgClient::batch_execute(std::string text) {
  co_await begin_operation();
  if (!PQsendQuery(conn_, text.c_str())) throw connection_error("execute");
  co_await flush();
  co_await drain(std::nullopt);
}

void PgClient::send_prepared(const PreparedStatement& stmt, const std::vector<Arg>& args,
                             bool single_row) {
  if (args.size() != stmt.param_types.size()) {
    busy_ = false;
    throw errors::Error(
        fmt::format("expected {} parameters but got {}", stmt.param_types.size(), args.size()));
  }
  std::vector<std::optional<std::string>> encoded;
  encoded.reserve(args.size());
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      encoded.push_back(encode_arg(args[i], stmt.param_types[i], i));
    }
  } catch (...) {
    busy_ = false;  // nothing was sent
    throw;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(args.size(), 1);
  for (const auto& e : encoded) {
    values.push_back(e ? e->data() : nullptr);
    lengths.push_back(e ? static_cast<int>(e->size()) : 0);
  }
  if (!PQsendQueryPrepared(conn_, stmt.name.c_str(), static_cast<int>(args.size()), values.data(),
                           lengths.data(), formats.data(), 1)) {
    throw connection_error("query");
  }
  if (single_row) PQsetSingleRowMode(conn_);
}

Future<uint64_t> PgClient::execute(Statement stmt, std::vector<Arg> args) {
  co_await begin_operation();
  send_prepared(*stmt, args, false);
  co_await flush();
  uint64_t affected = 0;
  std::optional<errors::Error> err;
  while (true) {
    Result r(co_await get_result());
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!err) err = result_error(r.get());
    } else {
      const char* n = PQcmdTuples(r.get());
      if (n && *n) affected = std::stoull(n);
    }
  }
  busy_ = false;
  if (err) throw std::move(*err);
  co_return affected;
}

namespace {
Row take_row(PGresult* r, int i) {
  int n = PQnfields(r);
  Row row;
  row.reserve(n);
  for (int c = 0; c < n; ++c) {
    if (PQgetisnull(r, i, c)) {
      row.emplace_back(std::nullopt);
    } else {
      row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
    }
  }
  return row;
}
}  // namespace

Future<std::vector<Row>> PgClient::query_all(Statement stmt, std::vector<Arg> args) {
  co_await begin_operation();
  send_prepared(*stmt, args, false);
  co_await flush();
  std::vector<Row> rows;
  std::optional<errors::Error> err;
  while (true) {
    Result r(co_await get_result());
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if (status == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r.get()); ++i) rows.push_back(take_row(r.get(), i));
    } else if (status != PGRES_COMMAND_OK && !err) {
      err = result_error(r.get());
    }
  }
  busy_ = false;
  if (err) throw std::move(*err);
  co_return rows;
}

Future<void> PgClient::start_query(Statement stmt, std::vector<Arg> args) {
  co_await begin_operation();
  send_prepared(*stmt, args, true);
  co_await flush();
  // Wait for the server's first answer, so that a statement that fails (or waits on a lock)
  // fails here rather than in the middle of reading its rows.
  PGresult* first = co_await get_result();
  auto status = first ? PQresultStatus(first) : PGRES_FATAL_ERROR;
  if (first && (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE)) {
    auto err = result_error(first);
    PQclear(first);
    co_await drain(std::move(err));
  }
  pending_ = first;
}

Future<std::optional<Row>> PgClient::next_row() {
  if (!busy_) co_return std::nullopt;
  PGresult* raw = pending_;
  pending_ = nullptr;
  if (!raw) raw = co_await get_result();
  Result r(raw);
  if (!r) {
    busy_ = false;
    co_return std::nullopt;
  }
  auto status = PQresultStatus(r.get());
  if (status == PGRES_SINGLE_TUPLE) co_return take_row(r.get(), 0);
  std::optional<errors::Error> err;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) err = result_error(r.get());
  r.reset();
  co_await drain(std::move(err));
  co_return std::nullopt;
}

// ---- pipeline mode

Future<void> PgClient::pipeline_begin() {
  co_await begin_operation();
  busy_ = false;
  if (!try_pipeline_begin()) throw errors::Error("Condition failed: `!busy`");
}

bool PgClient::try_pipeline_begin() {
  if (busy_) return false;
  if (closed_ || PQstatus(conn_) == CONNECTION_BAD) {
    closed_ = true;
    throw errors::Error(PgError("connection closed", "", true));
  }
  if (!PQenterPipelineMode(conn_)) throw connection_error("pipeline");
  busy_ = true;
  pipeline_unread_ = 0;
  sync_follows_.clear();
  syncs_unread_ = 0;
  partial_ = PipelineResult{};
  partial_error_.reset();
  partial_ended_ = false;
  return true;
}

bool PgClient::try_flush() {
  int r = PQflush(conn_);
  if (r < 0) throw connection_error("flush");
  return r == 0;
}

void PgClient::pipeline_send(const PreparedStatement& stmt, const std::vector<Arg>& args) {
  try {
    send_prepared(stmt, args, false);
  } catch (...) {
    busy_ = true;  // the earlier statements of the pipeline are still unread
    throw;
  }
  ++pipeline_unread_;
  sync_follows_.push_back(false);
}

void PgClient::pipeline_send_text(const std::string& text) {
  if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)) {
    throw connection_error("pipeline");
  }
  ++pipeline_unread_;
  sync_follows_.push_back(false);
}

void PgClient::pipeline_sync() {
  if (sync_follows_.empty() || sync_follows_.back()) return;
  if (!PQpipelineSync(conn_)) throw connection_error("pipeline");
  sync_follows_.back() = true;
  ++syncs_unread_;
}

std::optional<PipelineResult> PgClient::try_pipeline_read() {
  if (pipeline_unread_ == 0) throw errors::Error("Condition failed: `pipeline_unread > 0`");
  // The statement's results, the NULL that ends them, then the sync point if one follows it.
  while (true) {
    if (PQisBusy(conn_)) {
      if (!PQconsumeInput(conn_)) throw connection_error("read");
      if (PQisBusy(conn_)) return std::nullopt;
    }
    Result r(PQgetResult(conn_));
    if (partial_ended_) {
      if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
        --syncs_unread_;
        break;
      }
      continue;
    }
    if (!r) {
      partial_ended_ = true;
      if (!sync_follows_.front()) break;
      continue;
    }
    auto status = PQresultStatus(r.get());
    // libpq (15) keeps the row-by-row mode of the handle's last statement read that way for the
    // first statement of a pipeline that follows it: its rows then come one result each.
    if (status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) {
      for (int i = 0; i < PQntuples(r.get()); ++i) partial_.rows.push_back(take_row(r.get(), i));
    } else if (status == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r.get());
      if (n && *n) partial_.affected = std::stoull(n);
    } else if (!partial_error_) {
      partial_error_ =
          status == PGRES_PIPELINE_ABORTED
              ? errors::Error(PgError("statement skipped: an earlier statement failed", "", false))
              : result_error(r.get());
    }
  }
  --pipeline_unread_;
  sync_follows_.pop_front();
  partial_ended_ = false;
  PipelineResult out = std::exchange(partial_, PipelineResult{});
  if (auto err = std::exchange(partial_error_, std::nullopt)) throw std::move(*err);
  return out;
}

Future<PipelineResult> PgClient::pipeline_read() {
  while (true) {
    if (auto out = try_pipeline_read()) co_return std::move(*out);
    co_await wait(false);
  }
}

void PgClient::pipeline_end() {
  if (pipeline_unread_ != 0) throw errors::Error("Condition failed: `pipeline_unread == 0`");
  if (!PQexitPipelineMode(conn_)) throw connection_error("pipeline");
  busy_ = false;
}

// ---- COPY FROM STDIN

Future<void> PgClient::copy_start(Statement stmt, std::vector<Arg> args) {
  co_await begin_operation();
  send_prepared(*stmt, args, false);
  co_await flush();
  Result r(co_await get_result());
  if (r && PQresultStatus(r.get()) == PGRES_COPY_IN) {
    copying_ = true;
    co_return;
  }
  std::optional<errors::Error> err;
  if (!r) {
    err = errors::Error(PgError("the statement did not start a COPY FROM STDIN", "", false));
  } else if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR ||
             PQresultStatus(r.get()) == PGRES_BAD_RESPONSE) {
    err = result_error(r.get());
  } else {
    // Any other answer (rows, or a COPY TO) leaves the protocol in a state this client does
    // not follow.
    closed_ = true;
    err = errors::Error(PgError("the statement did not start a COPY FROM STDIN", "", true));
  }
  r.reset();
  if (closed_) throw std::move(*err);
  co_await drain(std::move(err));
}

Future<void> PgClient::copy_send(std::string_view data) {
  if (!copying_) throw errors::Error("Condition failed: `copy in progress`");
  while (true) {
    int r = PQputCopyData(conn_, data.data(), static_cast<int>(data.size()));
    if (r == 1) break;
    if (r < 0) {
      // The server ended the copy with an error (bad data, a constraint): report its error.
      copying_ = false;
      co_await fail_copy(connection_error("copy"));
    }
    co_await flush();
  }
  co_await flush();
}

Future<void> PgClient::copy_abort() {
  if (!copying_) co_return;
  copying_ = false;
  int r = 0;
  while ((r = PQputCopyEnd(conn_, "COPY abandoned by the client")) == 0) co_await flush();
  if (r < 0) throw connection_error("copy");
  co_await flush();
  try {
    co_await drain(std::nullopt);
  } catch (const errors::Error&) {
    // The server's answer to a failed copy is an error: expected. A broken connection is not.
    if (closed_) throw;
  }
}

Future<void> PgClient::fail_copy(errors::Error fallback) {
  std::optional<errors::Error> server;
  try {
    co_await drain(std::nullopt);
  } catch (const errors::Error& e) {
    server = e;
  }
  throw server ? std::move(*server) : std::move(fallback);
}

Future<uint64_t> PgClient::copy_finish() {
  if (!copying_) throw errors::Error("Condition failed: `copy in progress`");
  copying_ = false;
  while (true) {
    int r = PQputCopyEnd(conn_, nullptr);
    if (r == 1) break;
    if (r < 0) co_await fail_copy(connection_error("copy"));
    co_await flush();
  }
  co_await flush();
  uint64_t copied = 0;
  std::optional<errors::Error> err;
  while (true) {
    Result r(co_await get_result());
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r.get());
      if (n && *n) copied = std::stoull(n);
    } else if (!err) {
      err = result_error(r.get());
    }
  }
  busy_ = false;
  if (err) throw std::move(*err);
  co_return copied;
}

}  // namespace quorva::postgres
