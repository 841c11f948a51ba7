#include "postgres/reader.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/json/json.h"
#include "metrics/timer.h"

namespace quorva::postgres {

namespace cp = ::quorva::common::persistence;
using common::interval::Order;
using sync_types::Timestamp;

namespace {

constexpr const char* kHints =
    "\n/*+\nSet(enable_seqscan OFF)\nSet(enable_sort OFF)\nSet(enable_incremental_sort OFF)\n"
    "Set(enable_hashjoin OFF)\nSet(enable_mergejoin OFF)\nSet(enable_material OFF)\n"
    "Set(plan_cache_mode force_generic_plan)\n*/\n";

constexpr size_t kBatch = 8;

std::vector<uint8_t> bytes_of(const std::array<uint8_t, 16>& a) { return {a.begin(), a.end()}; }

// One lookup: its parameters and nothing else; the statements carry the rest.
struct Lookup {
  value::InternalDocumentId id;
  Timestamp ts;       // previous_revisions: the revision before which to look
  Timestamp prev_ts;  // previous_revisions_of_documents: the exact revision wanted
};

void append_params(std::vector<Arg>& args, const Lookup& l, bool exact_ts) {
  args.emplace_back(Param::table_id(l.id.table()));
  args.emplace_back(Param::bytes(bytes_of(l.id.internal_id().bytes())));
  if (exact_ts) {
    args.emplace_back(Param::ts(l.prev_ts));
    args.emplace_back(Param::ts(l.ts));
  } else {
    args.emplace_back(Param::ts(l.ts));
  }
}

Future<Statement> prepare(PostgresConnection& c, const std::string& text) {
  co_return co_await c.prepare_cached(text);
}

// Runs the lookups (groups of eight first, then the rest one by one), pipelined on one
// connection, and hands every row with its query timestamp to `on_row`, statement by statement.
Future<void> run_lookups(const IndexScanTarget& target, std::string_view name, bool exact_ts,
                         const std::vector<Lookup>& lookups,
                         const std::function<void(Timestamp, cp::DocumentLogEntry)>& on_row) {
  auto conn = co_await target.pool->get_connection(name, target.schema, target.instance);
  const std::string batch_text = previous_revisions_statement(true, exact_ts, target.multitenant);
  const std::string single_text = previous_revisions_statement(false, exact_ts, target.multitenant);
  auto [batch, single] = co_await conn.with_retry<std::pair<Statement, Statement>>(
      [&](PostgresConnection& c) -> Future<std::pair<Statement, Statement>> {
        Statement b = co_await prepare(c, batch_text);
        Statement s = co_await prepare(c, single_text);
        co_return std::make_pair(std::move(b), std::move(s));
      });
  std::vector<PipelinedStatement> statements;
  const size_t full = lookups.size() / kBatch * kBatch;
  size_t at = 0;
  while (at < lookups.size()) {
    const size_t n = at < full ? kBatch : 1;
    std::vector<Arg> args;
    for (size_t i = at; i < at + n; ++i) append_params(args, lookups[i], exact_ts);
    if (target.multitenant) args.emplace_back(Param::text(target.instance.raw()));
    statements.push_back(PipelinedStatement{n == kBatch ? batch : single, std::move(args), {}});
    at += n;
  }
  QueryPipeline pipeline = conn.pipeline(std::move(statements), PIPELINE_QUERIES.get());
  while (true) {
    std::optional<PipelineResult> result = co_await pipeline.next();
    if (!result) break;
    for (const Row& row : result->rows) {
      Timestamp query_ts = Timestamp::from_i64(row_i64(row, 6));
      on_row(query_ts, row_to_document(row));
    }
  }
}

}  // namespace

std::string previous_revisions_statement(bool batch, bool exact_ts, bool multitenant) {
  const int per = exact_ts ? 4 : 3;
  const char* cols = "id, ts, table_id, json_value, deleted, prev_ts";
  std::string t = kHints;
  if (!batch) {
    t += fmt::format(
        "SELECT {}, ${}::BIGINT as query_ts\nFROM @db_name.documents\nWHERE\n"
        "table_id = $1 AND\nid = $2 AND\n",
        cols, per);
    if (exact_ts) {
      t += multitenant ? "ts = $3 AND instance_name = $5\n" : "ts = $3\n";
    } else {
      t += multitenant ? "ts < $3 AND instance_name = $4\n" : "ts < $3\n";
      t += "ORDER BY ts desc\nLIMIT 1\n";
    }
    return t;
  }
  t += "WITH\n";
  const int instance_param = per * static_cast<int>(kBatch) + 1;
  for (int q = 1; q <= static_cast<int>(kBatch); ++q) {
    const int base = per * (q - 1);
    std::string cond =
        exact_ts ? fmt::format("ts = ${}", base + 3) : fmt::format("ts < ${}", base + 3);
    if (multitenant) cond += fmt::format(" AND instance_name = ${}", instance_param);
    t += fmt::format(
        "q{} AS (SELECT {}, ${}::BIGINT as query_ts FROM @db_name.documents WHERE "
        "table_id = ${} AND id = ${} and {}{}){}\n",
        q, cols, base + per, base + 1, base + 2, cond, exact_ts ? "" : " ORDER BY ts DESC LIMIT 1",
        q == static_cast<int>(kBatch) ? "" : ",");
  }
  t += fmt::format("SELECT {}, query_ts FROM q1\n", cols);
  for (int q = 2; q <= static_cast<int>(kBatch); ++q) {
    t += fmt::format("UNION ALL SELECT {}, query_ts FROM q{}{}\n", cols, q,
                     q == static_cast<int>(kBatch) ? ";" : "");
  }
  return t;
}

cp::BoxStream<cp::DocumentLogEntry> PostgresReader::load_documents(
    cp::TimestampRange range, Order order, uint32_t page_size,
    cp::RetentionValidatorPtr validator) {
  return postgres::load_documents(target_, LoadDocumentsArgs{range, order, page_size, std::nullopt,
                                                             false, std::move(validator)});
}

cp::BoxStream<cp::DocumentLogEntry> PostgresReader::load_documents_from_table(
    value::TabletId tablet_id, cp::TimestampRange range, Order order, uint32_t page_size,
    cp::RetentionValidatorPtr validator) {
  return postgres::load_documents(
      target_, LoadDocumentsArgs{range, order, page_size, tablet_id, false, std::move(validator)});
}

cp::BoxStream<cp::RevisionPair> PostgresReader::load_revision_pairs(
    std::optional<value::TabletId> tablet_id, cp::TimestampRange range, Order order,
    uint32_t page_size, cp::RetentionValidatorPtr validator) {
  return postgres::load_revision_pairs(
      target_, LoadDocumentsArgs{range, order, page_size, tablet_id, true, std::move(validator)});
}

cp::BoxStream<cp::IndexScanItem> PostgresReader::index_scan(common::types::IndexId index_id,
                                                            value::TabletId tablet_id,
                                                            Timestamp read_ts,
                                                            common::interval::Interval interval,
                                                            Order order, size_t size_hint,
                                                            cp::RetentionValidatorPtr validator) {
  return postgres::index_scan(target_, index_id, tablet_id, read_ts, std::move(interval), order,
                              size_hint, std::move(validator));
}

namespace {
Future<RowStream> global_query(PostgresConnection& c, const std::string& text,
                               const std::vector<Arg>& args) {
  auto stmt = co_await c.prepare_cached(text);
  co_return co_await c.query_raw(std::move(stmt), args);
}
}  // namespace

Future<std::optional<json::Value>> PostgresReader::get_persistence_global(
    cp::PersistenceGlobalKey key) {
  auto conn = co_await target_.pool->get_connection("get_persistence_global", target_.schema,
                                                    target_.instance);
  std::vector<Arg> args;
  args.emplace_back(Param::global_key(key));
  if (target_.multitenant) args.emplace_back(Param::text(target_.instance.raw()));
  const std::string text =
      target_.multitenant ? "SELECT json_value FROM @db_name.persistence_globals WHERE key = $1 "
                            "AND instance_name = $2"
                          : "SELECT json_value FROM @db_name.persistence_globals WHERE key = $1";
  RowStream rows = co_await conn.with_retry<RowStream>(
      [&](PostgresConnection& c) { return global_query(c, text, args); });
  std::optional<Row> row = co_await rows.next();
  if (!row) co_return std::nullopt;
  std::string bytes = row_bytes(*row, 0);
  try {
    co_return json::parse(bytes);
  } catch (errors::Error& e) {
    e.context(fmt::format("Invalid JSON at persistence key {}", cp::debug_name(key)));
    throw;
  }
}

Future<std::vector<cp::PersistenceTableSize>> PostgresReader::table_size_stats() {
  static constexpr std::string_view kTables[] = {"documents", "indexes", "leases", "read_only",
                                                 "persistence_globals"};
  static constexpr std::string_view kStatement =
      "SELECT\npg_table_size($1::text::regclass),\npg_indexes_size($1::text::regclass),\n"
      "(SELECT reltuples::bigint FROM pg_class WHERE oid = $1::text::regclass)";
  auto conn =
      co_await target_.pool->get_connection("table_size_stats", target_.schema, target_.instance);
  std::vector<cp::PersistenceTableSize> out;
  for (std::string_view table : kTables) {
    // The quoted schema keeps any name intact through the regclass parse.
    const std::string qualified = target_.schema.quoted() + "." + std::string(table);
    std::optional<Row> row = co_await conn.with_retry<std::optional<Row>>(
        [&qualified](PostgresConnection& c) -> Future<std::optional<Row>> {
          std::vector<Arg> args;
          args.emplace_back(Param::text(qualified));
          co_return co_await c.query_opt(kStatement, std::move(args));
        });
    if (!row) throw errors::Error("nothing returned from table size query?");
    const int64_t data = row_i64(*row, 0);
    const int64_t index = row_i64(*row, 1);
    // A table never analysed has the estimate -1: no count.
    const std::optional<int64_t> rows = row_opt_i64(*row, 2);
    out.push_back(cp::PersistenceTableSize{std::string(table),
                                           static_cast<uint64_t>(std::max<int64_t>(data, 0)),
                                           static_cast<uint64_t>(std::max<int64_t>(index, 0)),
                                           rows && *rows >= 0
                                               ? std::optional<uint64_t>(static_cast<uint64_t>(*rows))
                                               : std::nullopt});
  }
  co_return out;
}

Future<cp::PrevRevisionMap> PostgresReader::read_previous_revisions(
    const std::set<cp::PrevRevisionKey>& ids) {
  metrics::StatusTimer timer(*PREV_REVISIONS_SECONDS);
  std::vector<Lookup> lookups;
  for (const auto& [id, ts] : ids) lookups.push_back(Lookup{id, ts, ts});
  cp::PrevRevisionMap out;
  co_await run_lookups(
      target_, "previous_revisions", false, lookups,
      [&out](Timestamp query_ts, cp::DocumentLogEntry entry) {
        auto key = std::make_pair(entry.id, query_ts);
        if (!out.emplace(key, std::move(entry)).second) {
          throw errors::Error(
              "Condition failed: `result.insert((id, ts), DocumentLogEntry\n{ ts: "
              "prev_ts, id, value: maybe_doc, prev_ts: prev_prev_ts, }).is_none()`");
        }
      });
  timer.finish();
  co_return out;
}

Future<cp::PrevTsRevisionMap> PostgresReader::read_previous_revisions_of_documents(
    const std::set<cp::DocumentPrevTsQuery>& ids) {
  metrics::StatusTimer timer(*DOCUMENTS_MULTIGET_SECONDS);
  std::vector<Lookup> lookups;
  for (const auto& q : ids) lookups.push_back(Lookup{q.id, q.ts, q.prev_ts});
  cp::PrevTsRevisionMap out;
  co_await run_lookups(target_, "previous_revisions_of_documents", true, lookups,
                       [&out](Timestamp query_ts, cp::DocumentLogEntry entry) {
                         cp::DocumentPrevTsQuery key{entry.id, query_ts, entry.ts};
                         if (!out.emplace(key, std::move(entry)).second) {
                           throw errors::Error(
                               "Condition failed: `result.insert(DocumentPrevTsQuery { id, ts, "
                               "prev_ts }, DocumentLogEntry\n{ ts: prev_ts, id, value: maybe_doc, "
                               "prev_ts: prev_prev_ts, }).is_none()`");
                         }
                       });
  timer.finish();
  co_return out;
}

}  // namespace quorva::postgres
