// Our MySQL persistence against one blocking libmariadb connection doing the same writes on the
// same server:
//
//   N writes of 64 documents (about 200 bytes each, in the v1 record) and 256 index rows (4 per
//   document), each one `Persistence::write` on the production runtime. The peer, on a database
//   of its own opened the same way, runs per write START TRANSACTION, the share-locked lease
//   check, the same multi-row INSERTs (64 documents; 128 + 128 index rows) built inside the timed
//   loop from the same rows, and COMMIT, one statement at a time, through the same client library
//   settings (TLS and verification with MYSQL_CA_FILE). The sides take turns in blocks; at the
//   end CHECKSUM TABLE must agree between the two databases.
//
//   mysql_compare <file holding the mysql url> [writes] [prepared]    (default 1000 writes)
// "prepared": both sides use prepared statements (the binary protocol) instead of text.
// (The URL holds a password: it is read from a file, never given on the command line.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/url/url.h"
#include "metrics/label.h"
#include "../support/store_writes.h"
#include "mysql/chunks.h"
#include "mysql/client.h"
#include "mysql/connection.h"
#include "mysql/dialect.h"
#include "mysql/statement_text.h"
#include "mysql/v5/persistence.h"
#include "mysql/v5/rows.h"
#include "mysql/v5/sql.h"
#include "runtime/prod.h"

namespace {

namespace cp = quorva::common::persistence;
namespace my = quorva::mysql;
namespace value = quorva::value;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

using quorva::bench::make_writes;
using quorva::bench::Write;
constexpr int kDocuments = quorva::bench::kWriteDocuments;
constexpr int kIndexes = quorva::bench::kWriteIndexes;

// A result column as text (CHECKSUM TABLE's numbers arrive as integers).
std::string text_of(const my::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return "NULL";
}

[[noreturn]] void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::exit(1);
}

// The connection settings the pool uses: the URL's, with TLS and verification when
// MYSQL_CA_FILE names a file.
my::ConnectOptions connect_options(const quorva::url::Url& url) {
  my::ConnectOptions options = my::ConnectOptions::from_url(url);
  if (const char* ca = std::getenv("MYSQL_CA_FILE"); ca && *ca) {
    options.ca_file = std::string(ca);
    options.require_ssl = true;
    options.verify_ca = true;
  }
  return options;
}

// The same statements as the persistence's, on one blocking connection.
class Peer {
 public:
  Peer(const my::ConnectOptions& options, std::string db, int64_t lease_ts, bool prepared)
      : conn_(my::RawConn::connect(options, 19)),
        db_(std::move(db)),
        lease_ts_(lease_ts),
        prepared_(prepared),
        dialect_(my::dialect_from_server_info(conn_->server_info())) {}

  double run(const std::vector<Write>& writes, size_t from, size_t to) {
    auto start = Clock::now();
    for (size_t w = from; w < to; ++w) {
      exec("START TRANSACTION", {});
      if (exec(std::string(my::v5::sql::lease_precondition(false)), {lease_ts_}).rows.size() != 1)
        die("peer", "lease lost");
      const auto& docs = writes[w].documents;
      auto doc_chunks = my::smart_chunks(std::span<const cp::DocumentLogEntry>(docs),
                                         [](const cp::DocumentLogEntry& d) { return d.approx_size(); });
      while (auto chunk = doc_chunks.next()) {
        my::Params params;
        params.reserve(chunk->size() * 6);
        for (const auto& d : *chunk) my::v5::document_params(params, d.ts, d.id, d);
        exec(my::v5::sql::insert_document_chunk(chunk->size(), false), std::move(params));
      }
      const auto& indexes = writes[w].indexes;
      auto index_chunks = my::smart_chunks(
          std::span<const cp::PersistenceIndexEntry>(indexes),
          [](const cp::PersistenceIndexEntry& i) { return static_cast<uint64_t>(i.key.len() + 49); });
      while (auto chunk = index_chunks.next()) {
        my::Params params;
        params.reserve(chunk->size() * 8);
        for (const auto& i : *chunk) my::v5::index_params(params, i);
        exec(my::v5::sql::insert_index_chunk(chunk->size(), false), std::move(params));
      }
      exec("COMMIT", {});
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  my::StatementResult exec(const std::string& statement, my::Params params) {
    const std::string text = my::dialect_statement(dialect_, statement);
    if (prepared_ && !params.empty()) {
      return conn_->run(my::format_mysql_binary_protocol(db_, text), &params, my::Want::All, {});
    }
    return conn_->run(my::format_mysql_text_protocol(db_, text, std::move(params), labels_),
                      nullptr, my::Want::All, {});
  }

 private:
  std::unique_ptr<my::RawConn> conn_;
  std::string db_;
  int64_t lease_ts_;
  bool prepared_;
  my::Dialect dialect_;
  // The labels under which the statement formatter counts large statements, as ours has.
  std::vector<quorva::metrics::MetricLabel> labels_{
      quorva::metrics::MetricLabel("name", "peer"),
      quorva::metrics::MetricLabel("cluster_name", "peer")};
};

Future<double> our_writes(std::shared_ptr<my::v5::Persistence> p, const std::vector<Write>& writes,
                          size_t from, size_t to) {
  auto start = Clock::now();
  for (size_t w = from; w < to; ++w) {
    co_await p->write(writes[w].documents, writes[w].indexes, cp::ConflictStrategy::Error);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mysql_compare <url file> [writes] [prepared]\n");
    return 2;
  }
  std::string url_text;
  {
    std::FILE* f = std::fopen(argv[1], "r");
    if (!f) die("url file", argv[1]);
    char buf[1024];
    if (std::fgets(buf, sizeof buf, f)) url_text = buf;
    std::fclose(f);
    while (!url_text.empty() && (url_text.back() == '\n' || url_text.back() == '\r'))
      url_text.pop_back();
  }
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const bool prepared = argc > 3 && std::string(argv[3]) == "prepared";
  auto url = quorva::url::Url::parse(url_text);
  if (!url) die("url file", "not a URL");
  auto writes = make_writes(n);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  const my::ConnectOptions options = connect_options(*url);
  const std::string suffix = std::to_string(::getpid());
  const std::string ours_db = "bench_ours_" + suffix, peer_db = "bench_peer_" + suffix;
  auto admin = my::RawConn::connect(options, 19);
  for (const auto& db : {ours_db, peer_db})
    admin->run("CREATE DATABASE " + my::quote_db_name(db), nullptr, my::Want::None, {});

  double ours = 0, peer = 0;
  std::string checksums[2];
  {
    auto pool = my::QuorvaMySqlPool::create(*url, prepared, true, rt);
    std::vector<std::shared_ptr<my::v5::Persistence>> stores;
    std::vector<quorva::runtime::OneShotReceiver<quorva::errors::Error>> receivers;
    for (const auto& db : {ours_db, peer_db}) {
      auto [tx, rx] = quorva::runtime::oneshot<quorva::errors::Error>();
      receivers.push_back(std::move(rx));
      stores.push_back(rt->block_on(
          "open", my::v5::Persistence::open(pool, db, my::MySqlOptions{.instance_name = "bench"},
                                            quorva::runtime::ShutdownSignal(std::move(tx)))));
    }
    Peer plain(options, peer_db, stores[1]->lease()->ts(), prepared);
    // The sides take turns in blocks, so that drifts of the machine fall on both alike.
    constexpr size_t kBlock = 20;
    for (size_t from = 0; from < writes.size(); from += kBlock) {
      size_t to = std::min(writes.size(), from + kBlock);
      ours += rt->block_on("main", our_writes(stores[0], writes, from, to));
      peer += plain.run(writes, from, to);
    }
    const std::string dbs[2] = {ours_db, peer_db};
    for (int s = 0; s < 2; ++s) {
      my::StatementResult r = admin->run("CHECKSUM TABLE " + my::quote_db_name(dbs[s]) +
                                             ".documents, " + my::quote_db_name(dbs[s]) + ".indexes",
                                         nullptr, my::Want::All, {});
      for (const auto& row : r.rows) checksums[s] += text_of(row.at(1)) + " ";
    }
  }
  for (const auto& db : {ours_db, peer_db})
    admin->run("DROP DATABASE " + my::quote_db_name(db), nullptr, my::Want::None, {});
  if (checksums[0] != checksums[1]) die("checksum", checksums[0] + "against " + checksums[1]);
  const double ours_w = n / ours, peer_w = n / peer;
  std::printf("write: ours %.0f writes/s, libmariadb %.0f writes/s (%d writes of %d documents and "
              "%d index rows, %s; checksums agree)\n",
              ours_w, peer_w, n, kDocuments, kDocuments * kIndexes,
              prepared ? "prepared statements" : "text protocol");
  std::printf("mysql writes%s vs libmariadb%s: ours %.0f, peer %.0f, ratio %.2f (writes/s, "
              "higher is better)\n",
              prepared ? " prepared" : "", prepared ? " prepared" : "", ours_w, peer_w,
              ours_w / peer_w);
  return 0;
}
