// Our Postgres persistence against raw libpq doing the same writes on the same server:
//
//   N writes of 64 documents (about 200 bytes of JSON each) and 256 index rows (4 per document),
//   each one transaction through `PostgresPersistence::write` on the production runtime. The
//   peers run the same statements on a store opened the same way, through one blocking libpq
//   connection, with the parameters encoded inside the timed loop as ours are:
//     libpq:           START TRANSACTION, the lease check, the two UNNEST inserts, the lease
//                      check FOR SHARE and COMMIT, one statement at a time;
//     libpq pipelined: the first five in one pipeline, then COMMIT (the fewest round trips these
//                      statements allow, as ours sends them).
//
//   postgres_compare <file holding the postgres url> [writes]     (default 1000 writes)
// (The URL holds a password: it is read from a file, never given on the command line.)
// Prints the figures of each side and, last, one comparison line per peer.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/store_writes.h"
#include "postgres/lease.h"
#include "postgres/postgres_persistence.h"
#include "runtime/prod.h"

namespace {

namespace cp = quorva::common::persistence;
namespace pg = quorva::postgres;
namespace value = quorva::value;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

using quorva::bench::make_writes;
using quorva::bench::Write;
constexpr int kDocuments = quorva::bench::kWriteDocuments;
constexpr int kIndexes = quorva::bench::kWriteIndexes;

[[noreturn]] void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::exit(1);
}

void admin(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) die("connect", PQerrorMessage(c));
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
}

std::string conninfo_of(const pg::PgConfig& config) {
  std::string out;
  for (const auto& [k, v] : config.options) {
    std::string esc;
    for (char c : v) {
      if (c == '\'' || c == '\\') esc.push_back('\\');
      esc.push_back(c);
    }
    out += k + "='" + esc + "' ";
  }
  return out;
}

// The same statements as the persistence's, on one blocking connection.
class Peer {
 public:
  Peer(const std::string& conninfo, int64_t lease_ts) : lease_ts_(lease_ts) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) die("peer connect", PQerrorMessage(conn_));
    prepare("check", "SELECT 1 FROM leases WHERE id=1 AND ts=$1");
    prepare("precond", "SELECT 1 FROM leases WHERE id=1 AND ts=$1 FOR SHARE");
    prepare("docs", pg::documents_insert_statement(cp::ConflictStrategy::Error, false));
    prepare("indexes", pg::indexes_insert_statement(cp::ConflictStrategy::Error, false));
  }
  ~Peer() { PQfinish(conn_); }

  double run(const std::vector<Write>& writes, size_t from, size_t to, bool pipelined) {
    auto start = Clock::now();
    for (size_t w = from; w < to; ++w) {
      Encoded docs = encode_documents(writes[w].documents);
      Encoded indexes = encode_indexes(writes[w].indexes);
      Encoded lease = encode({quorva::postgres::Arg(pg::Param::ts(lease_ts_))}, {20});
      if (pipelined) {
        if (!PQenterPipelineMode(conn_)) die("pipeline", PQerrorMessage(conn_));
        send_text("START TRANSACTION");
        send("check", lease);
        send("docs", docs);
        send("indexes", indexes);
        send("precond", lease);
        if (!PQpipelineSync(conn_)) die("sync", PQerrorMessage(conn_));
        for (int i = 0; i < 5; ++i) {
          PGresult* r = PQgetResult(conn_);
          expect(r, i == 1 || i == 4);
          PQclear(r);
          PQclear(PQgetResult(conn_));  // the NULL after each statement
        }
        PGresult* sync = PQgetResult(conn_);
        if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die("sync", PQresultErrorMessage(sync));
        PQclear(sync);
        if (!PQexitPipelineMode(conn_)) die("pipeline", PQerrorMessage(conn_));
      } else {
        exec_text("START TRANSACTION");
        exec("check", lease, true);
        exec("docs", docs, false);
        exec("indexes", indexes, false);
        exec("precond", lease, true);
      }
      exec_text("COMMIT");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  struct Encoded {
    std::vector<std::optional<std::string>> values;
    std::vector<const char*> ptrs;
    std::vector<int> lengths;
    std::vector<int> formats;
  };

  static Encoded encode(const std::vector<pg::Arg>& args, const std::vector<pg::Oid>& types) {
    Encoded e;
    for (size_t i = 0; i < args.size(); ++i)
      e.values.push_back(pg::encode_arg(args[i], types[i], i));
    for (const auto& v : e.values) {
      e.ptrs.push_back(v ? v->data() : nullptr);
      e.lengths.push_back(v ? static_cast<int>(v->size()) : 0);
      e.formats.push_back(1);
    }
    return e;
  }

  template <typename Rows, typename Build>
  static Encoded columns(const Rows& rows, size_t width, Build build,
                         const std::vector<pg::Oid>& types) {
    std::vector<std::vector<pg::Param>> cols(width);
    for (const auto& row : rows) {
      auto params = build(row);
      for (size_t i = 0; i < width; ++i) cols[i].push_back(std::move(params[i]));
    }
    std::vector<pg::Arg> args;
    for (auto& c : cols) args.emplace_back(std::move(c));
    return encode(args, types);
  }

  static Encoded encode_documents(const std::vector<cp::DocumentLogEntry>& docs) {
    return columns(docs, 6,
                   [](const cp::DocumentLogEntry& e) {
                     return pg::document_params(e.ts, e.id, e.value, e.prev_ts);
                   },
                   {1001, 1016, 1001, 1001, 1000, 1016});
  }

  static Encoded encode_indexes(const std::vector<cp::PersistenceIndexEntry>& rows) {
    return columns(rows, 8, [](const cp::PersistenceIndexEntry& e) { return pg::index_params(e); },
                   {1001, 1016, 1001, 1001, 1001, 1000, 1001, 1001});
  }

  void prepare(const char* name, const std::string& text) {
    std::string sql;
    for (size_t at = 0; at < text.size();) {
      if (text.compare(at, 9, "@db_name.") == 0) {
        at += 9;  // the peer's tables are in its search path
      } else {
        sql.push_back(text[at++]);
      }
    }
    PGresult* r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(name, PQresultErrorMessage(r));
    PQclear(r);
  }

  void expect(PGresult* r, bool one_row) {
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) die("peer", PQresultErrorMessage(r));
    if (one_row && PQntuples(r) != 1) die("peer", "lease lost");
  }

  void exec(const char* name, const Encoded& e, bool one_row) {
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(e.ptrs.size()), e.ptrs.data(),
                                 e.lengths.data(), e.formats.data(), 1);
    expect(r, one_row);
    PQclear(r);
  }

  void exec_text(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    expect(r, false);
    PQclear(r);
  }

  void send(const char* name, const Encoded& e) {
    if (!PQsendQueryPrepared(conn_, name, static_cast<int>(e.ptrs.size()), e.ptrs.data(),
                             e.lengths.data(), e.formats.data(), 1)) {
      die("send", PQerrorMessage(conn_));
    }
  }

  void send_text(const char* sql) {
    if (!PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1)) {
      die("send", PQerrorMessage(conn_));
    }
  }

  PGconn* conn_;
  int64_t lease_ts_;
};

Future<double> our_writes(std::shared_ptr<pg::PostgresPersistence> p,
                          const std::vector<Write>& writes, size_t from, size_t to) {
  auto start = Clock::now();
  for (size_t w = from; w < to; ++w) {
    co_await p->write(writes[w].documents, writes[w].indexes, cp::ConflictStrategy::Error);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

Future<std::shared_ptr<pg::PostgresPersistence>> open_store(
    std::shared_ptr<pg::QuorvaPgPool> pool, quorva::runtime::ShutdownSignal shutdown) {
  pg::PostgresOptions options{.schema = std::nullopt,
                              .instance_name = pg::PgInstanceName::make("bench")};
  co_return co_await pg::PostgresPersistence::with_pool(std::move(pool), std::move(options),
                                                        std::move(shutdown));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: postgres_compare <url file> [writes]\n");
    return 2;
  }
  std::string url;
  {
    std::FILE* f = std::fopen(argv[1], "r");
    if (!f) die("url file", argv[1]);
    char buf[1024];
    if (std::fgets(buf, sizeof buf, f)) url = buf;
    std::fclose(f);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  }
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  auto writes = make_writes(n);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  pg::PgConfig base = pg::PgConfig::parse(url);
  const std::string suffix = std::to_string(::getpid());
  std::vector<std::string> dbs = {"bench_ours_" + suffix, "bench_peer_" + suffix,
                                  "bench_pipe_" + suffix};
  for (const auto& db : dbs) admin(conninfo_of(base), "CREATE DATABASE " + db);
  std::vector<std::shared_ptr<pg::PostgresPersistence>> stores;
  std::vector<quorva::runtime::OneShotReceiver<quorva::errors::Error>> receivers;
  std::vector<pg::PgConfig> configs;
  for (const auto& db : dbs) {
    pg::PgConfig config = base;
    config.set("dbname", db);
    config.set("target_session_attrs", "read-write");
    configs.push_back(config);
    auto [tx, rx] = quorva::runtime::oneshot<quorva::errors::Error>();
    receivers.push_back(std::move(rx));
    auto pool = pg::QuorvaPgPool::make(rt, config);
    stores.push_back(
        rt->block_on("open", open_store(pool, quorva::runtime::ShutdownSignal(std::move(tx)))));
  }
  double ours = 0, peer = 0, pipe = 0;
  {
    Peer plain(conninfo_of(configs[1]), stores[1]->lease()->timestamp());
    Peer pipelined(conninfo_of(configs[2]), stores[2]->lease()->timestamp());
    // The sides take turns in blocks, so that drifts of the machine fall on all alike.
    constexpr size_t kBlock = 20;
    for (size_t from = 0; from < writes.size(); from += kBlock) {
      size_t to = std::min(writes.size(), from + kBlock);
      ours += rt->block_on("main", our_writes(stores[0], writes, from, to));
      peer += plain.run(writes, from, to, false);
      pipe += pipelined.run(writes, from, to, true);
    }
  }
  stores.clear();
  for (const auto& db : dbs) admin(conninfo_of(base), "DROP DATABASE " + db + " WITH (FORCE)");
  const double ours_w = n / ours, peer_w = n / peer, pipe_w = n / pipe;
  std::printf(
      "write: ours %.0f writes/s, libpq %.0f writes/s, libpq pipelined %.0f writes/s "
      "(%d writes of %d documents and %d index rows)\n",
      ours_w, peer_w, pipe_w, n, kDocuments, kDocuments * kIndexes);
  std::printf(
      "postgres writes vs libpq pipelined: ours %.0f, peer %.0f, ratio %.2f (writes/s, "
      "higher is better)\n",
      ours_w, pipe_w, ours_w / pipe_w);
  std::printf(
      "postgres writes vs libpq: ours %.0f, peer %.0f, ratio %.2f (writes/s, higher is "
      "better)\n",
      ours_w, peer_w, ours_w / peer_w);
  return 0;
}
