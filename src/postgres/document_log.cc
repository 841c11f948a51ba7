#include "postgres/document_log.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>

#include "metrics/reporting.h"
#include "value/value_json.h"

namespace quorva::postgres {

namespace {

using common::interval::Order;
using common::persistence::DocumentLogEntry;
using common::persistence::RevisionPair;
using common::persistence_helpers::DocRevision;
using sync_types::Timestamp;

constexpr const char* kHints =
    "\n/*+\nSet(enable_seqscan OFF)\nSet(enable_sort OFF)\nSet(enable_incremental_sort OFF)\n"
    "Set(enable_hashjoin OFF)\nSet(enable_mergejoin OFF)\nSet(enable_material OFF)\n"
    "Set(plan_cache_mode force_generic_plan)\n*/\n";

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

value::QuorvaValue parse_json(const std::string& bytes) {
  try {
    return value::json_deserialize(bytes);
  } catch (errors::Error& e) {
    e.context("Failed to deserialize database value");
    throw;
  }
}

class LoadDocumentsStream final : public common::persistence::Stream<RevisionPair> {
 public:
  LoadDocumentsStream(IndexScanTarget target, LoadDocumentsArgs args)
      : target_(std::move(target)), args_(std::move(args)) {
    const auto first = static_cast<int64_t>(args_.range.min_timestamp_inclusive().nanos());
    const auto last = static_cast<int64_t>(args_.range.max_timestamp_inclusive().nanos());
    end_exclusive_ = last == INT64_MAX ? INT64_MAX : last + 1;
    first_ = first;
    if (args_.order == Order::Asc) {
      cursor_ = {Param::ts(first - 1), Param::bytes(std::vector<uint8_t>(18, 0xff)),
                 Param::bytes(std::vector<uint8_t>(18, 0xff))};
    } else {
      cursor_ = {Param::ts(end_exclusive_), Param::bytes({}), Param::bytes({})};
    }
    text_ = load_documents_statement(args_.order, args_.tablet.has_value(), args_.with_prev_values,
                                     target_.multitenant);
  }

  runtime::Future<std::optional<RevisionPair>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set if anything below throws
    while (ready_.empty() && !exhausted_) co_await fetch_page();
    if (ready_.empty()) {
      metrics::log_counter(*DOCUMENTS_LOADED_TOTAL, rows_returned_);
      timer_.finish();
      co_return std::nullopt;
    }
    RevisionPair pair = std::move(ready_.front());
    ready_.pop_front();
    done_ = false;
    co_return pair;
  }

 private:
  static runtime::Future<RowStream> start_statement(PostgresConnection& c, const std::string& text,
                                                    const std::vector<Arg>& args) {
    auto stmt = co_await c.prepare_cached(text);
    co_return co_await c.query_raw(std::move(stmt), args);
  }

  std::vector<Arg> params() const {
    std::vector<Arg> args;
    if (args_.order == Order::Asc) {
      for (const auto& p : cursor_) args.emplace_back(p);
      args.emplace_back(Param::ts(end_exclusive_));
    } else {
      args.emplace_back(Param::ts(first_));
      for (const auto& p : cursor_) args.emplace_back(p);
    }
    args.emplace_back(Param::limit(args_.page_size));
    if (args_.tablet)
      args.emplace_back(Param::bytes({args_.tablet->bytes.begin(), args_.tablet->bytes.end()}));
    if (target_.multitenant) args.emplace_back(Param::text(target_.instance.raw()));
    return args;
  }

  runtime::Future<void> fetch_page() {
    std::vector<RevisionPair> page;
    uint32_t rows_in_page = 0;
    {
      auto conn =
          co_await target_.pool->get_connection("load_documents", target_.schema, target_.instance);
      auto args = params();
      RowStream rows = co_await conn.with_retry<RowStream>(
          [this, &args](PostgresConnection& c) { return start_statement(c, text_, args); });
      while (true) {
        std::optional<Row> row = co_await rows.next();
        if (!row) break;
        std::optional<std::string> prev_json;
        if (args_.with_prev_values) prev_json = row_opt_bytes(*row, 6);
        DocumentLogEntry entry = row_to_document(*row);
        std::optional<common::document::ResolvedDocument> prev_doc;
        if (prev_json) {
          prev_doc = common::document::ResolvedDocument::from_database(entry.id.table(),
                                                                       parse_json(*prev_json));
        }
        ++rows_in_page;
        ++rows_returned_;
        const auto& internal = entry.id.internal_id().bytes();
        cursor_ = {Param::ts(entry.ts), Param::table_id(entry.id.table()),
                   Param::bytes({internal.begin(), internal.end()})};
        std::optional<DocRevision> prev;
        if (entry.prev_ts) prev = DocRevision{*entry.prev_ts, std::move(prev_doc)};
        page.push_back(
            RevisionPair{entry.id, DocRevision{entry.ts, std::move(entry.value)}, std::move(prev)});
      }
    }  // the connection goes back before the page is checked or handed out
    co_await args_.retention_validator->validate_document_snapshot(
        args_.range.min_timestamp_inclusive());
    for (auto& p : page) ready_.push_back(std::move(p));
    if (rows_in_page < args_.page_size) exhausted_ = true;
  }

  IndexScanTarget target_;
  LoadDocumentsArgs args_;
  int64_t first_ = 0;
  int64_t end_exclusive_ = 0;
  std::vector<Param> cursor_;
  std::string text_;
  std::deque<RevisionPair> ready_;
  uint64_t rows_returned_ = 0;
  bool exhausted_ = false;
  bool done_ = false;
  metrics::StatusTimer timer_{*LOAD_DOCUMENTS_SECONDS};
};

class EntryStream final : public common::persistence::Stream<DocumentLogEntry> {
 public:
  explicit EntryStream(common::persistence::BoxStream<RevisionPair> inner)
      : inner_(std::move(inner)) {}
  runtime::Future<std::optional<DocumentLogEntry>> next() override {
    std::optional<RevisionPair> pair = co_await inner_->next();
    if (!pair) co_return std::nullopt;
    std::optional<Timestamp> prev_ts;
    if (pair->prev_rev) prev_ts = pair->prev_rev->ts;
    co_return DocumentLogEntry{pair->rev.ts, pair->id, std::move(pair->rev.document), prev_ts};
  }

 private:
  common::persistence::BoxStream<RevisionPair> inner_;
};

}  // namespace

DocumentLogEntry row_to_document(const Row& row) {
  auto id_bytes = row_bytes(row, 0);
  value::InternalId id = value::InternalId::try_from(as_bytes(id_bytes));
  Timestamp ts = Timestamp::from_i64(row_i64(row, 1));
  auto table_bytes = row_bytes(row, 2);
  value::QuorvaValue json = parse_json(row_bytes(row, 3));
  bool deleted = row_bool(row, 4);
  value::TabletId tablet;
  try {
    tablet.bytes = value::InternalId::try_from(as_bytes(table_bytes)).bytes();
  } catch (errors::Error& e) {
    e.context("Invalid ID stored in the database");
    throw;
  }
  std::optional<common::document::ResolvedDocument> document;
  if (!deleted) document = common::document::ResolvedDocument::from_database(tablet, json);
  std::optional<Timestamp> prev_ts;
  if (auto p = row_opt_i64(row, 5)) prev_ts = Timestamp::from_i64(*p);
  return DocumentLogEntry{ts, value::InternalDocumentId(tablet, id), std::move(document), prev_ts};
}

std::string load_documents_statement(Order order, bool tablet_filter, bool with_prev_values,
                                     bool multitenant) {
  std::string t = kHints;
  t += "SELECT D.id, D.ts, D.table_id, D.json_value, D.deleted, D.prev_ts\n";
  if (with_prev_values) t += ", P.json_value\n";
  t += "FROM @db_name.documents D\n";
  if (with_prev_values) {
    t += "LEFT JOIN @db_name.documents P\nON P.table_id = D.table_id\nAND P.id = D.id\nAND P.ts = "
         "D.prev_ts\n";
    if (multitenant) t += "AND P.instance_name = D.instance_name\n";
  }
  if (order == Order::Asc) {
    t += "WHERE (D.ts, D.table_id, D.id) > ($1, $2, $3)\nAND D.ts < $4\n";
  } else {
    t += "WHERE D.ts >= $1\nAND (D.ts, D.table_id, D.id) < ($2, $3, $4)\n";
  }
  if (tablet_filter) t += "AND D.table_id = $6\n";
  if (multitenant) t += tablet_filter ? "AND D.instance_name = $7\n" : "AND D.instance_name = $6\n";
  t += order == Order::Asc ? "ORDER BY D.ts ASC, D.table_id ASC, D.id ASC\n"
                           : "ORDER BY D.ts DESC, D.table_id DESC, D.id DESC\n";
  t += "LIMIT $5\n";
  return t;
}

common::persistence::BoxStream<RevisionPair> load_revision_pairs(IndexScanTarget target,
                                                                 LoadDocumentsArgs args) {
  return std::make_unique<LoadDocumentsStream>(std::move(target), std::move(args));
}

common::persistence::BoxStream<DocumentLogEntry> load_documents(IndexScanTarget target,
                                                                LoadDocumentsArgs args) {
  args.with_prev_values = false;
  return std::make_unique<EntryStream>(load_revision_pairs(std::move(target), std::move(args)));
}

}  // namespace quorva::postgres
