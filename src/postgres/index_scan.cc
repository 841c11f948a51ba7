#include "postgres/index_scan.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "metrics/reporting.h"
#include "value/value_json.h"

namespace quorva::postgres {

namespace {

using common::interval::Interval;
using common::interval::Order;
using common::persistence::IndexScanItem;
using common::persistence::LatestDocument;
using sync_types::Timestamp;

constexpr size_t kPrefixLen = common::index::SplitKey::kMaxPrefixLen;
constexpr size_t kMaxLimit = 5000;

const std::vector<uint8_t>& min_sha256() {
  static const std::vector<uint8_t> v(32, 0x00);
  return v;
}
const std::vector<uint8_t>& max_sha256() {
  static const std::vector<uint8_t> v(32, 0xff);
  return v;
}

std::vector<uint8_t> to_vec(const std::string& s) { return {s.begin(), s.end()}; }

std::string decimal_list(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string statement_text(BoundType lower, BoundType upper, Order order, bool multitenant) {
  std::string where = "index_id = $1 AND ts <= $2";
  int n = 3;
  if (lower != BoundType::None) {
    where += fmt::format(" AND (key_prefix, key_sha256) {} (${}, ${})",
                         lower == BoundType::Included ? ">=" : ">", n, n + 1);
    n += 2;
  }
  if (upper != BoundType::None) {
    where += fmt::format(" AND (key_prefix, key_sha256) {} (${}, ${})",
                         upper == BoundType::Included ? "<=" : "<", n, n + 1);
    n += 2;
  }
  std::string instance = multitenant ? fmt::format(" AND instance_name = ${}", n + 1) : "";
  std::string join_instance = multitenant ? fmt::format(" AND D.instance_name = ${}", n + 1) : "";
  const char* o = order == Order::Asc ? "ASC" : "DESC";
  return fmt::format(
      "\n/*+ Set(enable_seqscan OFF) Set(enable_bitmapscan OFF) Set(plan_cache_mode "
      "force_generic_plan) IndexScan(indexes indexes_index_id_key_prefix_key_sha256) NestLoop(a d) "
      "IndexScan(d documents_pkey) */ SELECT A.index_id, A.key_prefix, A.key_sha256, A.key_suffix, "
      "A.ts, A.deleted, A.document_id, D.table_id, D.json_value, D.prev_ts FROM ( SELECT DISTINCT "
      "ON "
      "(key_prefix, key_sha256) index_id, key_prefix, key_sha256, key_suffix, ts, deleted, "
      "document_id, table_id FROM @db_name.indexes WHERE {}{} ORDER BY key_prefix {}, key_sha256 "
      "{}, ts DESC LIMIT ${} ) A LEFT JOIN @db_name.documents D ON D.ts = A.ts AND D.table_id = "
      "A.table_id AND D.id = A.document_id{} ORDER BY key_prefix {}, key_sha256 {}\n",
      where, instance, o, o, n, join_instance, o, o);
}

// One row waiting to be handed out: the whole key, the index row's ts, the document's JSON and
// its previous revision.
struct Pending {
  std::vector<uint8_t> key;
  Timestamp ts;
  std::string json;
  std::optional<Timestamp> prev_ts;
};

class IndexScanStream final : public common::persistence::Stream<IndexScanItem> {
 public:
  IndexScanStream(IndexScanTarget target, common::types::IndexId index_id,
                  value::TabletId tablet_id, Timestamp read_ts, Interval interval, Order order,
                  size_t size_hint, common::persistence::RetentionValidatorPtr validator)
      : target_(std::move(target)),
        index_id_(index_id),
        tablet_id_(tablet_id),
        read_ts_(read_ts),
        interval_(std::move(interval)),
        order_(order),
        limit_(std::clamp<size_t>(size_hint, 1, kMaxLimit)),
        validator_(std::move(validator)) {
    std::tie(lower_, upper_) = to_sql_bounds(interval_);
  }

  runtime::Future<std::optional<IndexScanItem>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set if anything below throws
    while (ready_.empty() && !exhausted_) co_await fetch_page();
    if (ready_.empty()) {
      finish();
      co_return std::nullopt;
    }
    Pending p = std::move(ready_.front());
    ready_.pop_front();
    IndexScanItem item = decode(std::move(p));
    done_ = false;
    co_return item;
  }

 private:
  void finish() {
    stats_.reset();
    timer_.reset();
  }

  IndexScanItem decode(Pending p) {
    value::QuorvaValue v;
    try {
      v = value::json_deserialize(p.json);
    } catch (errors::Error& e) {
      e.context("Failed to deserialize database value");
      throw;
    }
    common::index::IndexKeyBytes key(std::move(p.key));
    if (v.is_null()) {
      throw errors::Error(fmt::format("Index reference to deleted document {} {}",
                                      key.debug_string(), p.ts.debug_string()));
    }
    auto doc = common::document::ResolvedDocument::from_database(tablet_id_, v);
    return IndexScanItem(std::move(key), LatestDocument{p.ts, std::move(doc), p.prev_ts});
  }

  void emit(Pending p, std::vector<Pending>& out) {
    if (interval_.contains(p.key)) {
      ++stats_->rows_returned;
      out.push_back(std::move(p));
    } else {
      ++stats_->rows_skipped_out_of_range;
    }
  }

  void flush_buffer(std::vector<Pending>& out) {
    std::stable_sort(buffer_.begin(), buffer_.end(),
                     [](const Pending& a, const Pending& b) { return a.key < b.key; });
    if (order_ == Order::Desc) std::reverse(buffer_.begin(), buffer_.end());
    for (auto& p : buffer_) emit(std::move(p), out);
    buffer_.clear();
  }

  // Prepares and starts one page's statement (run again on a replaced connection).
  static runtime::Future<RowStream> start_statement(PostgresConnection& c, const std::string& text,
                                                    const std::vector<Arg>& args) {
    metrics::StatusTimer prepare_timer(*QUERY_INDEX_SQL_PREPARE_SECONDS);
    auto stmt = co_await c.prepare_cached(text);
    prepare_timer.finish();
    metrics::StatusTimer execute_timer(*QUERY_INDEX_SQL_EXECUTE_SECONDS);
    auto stream = co_await c.query_raw(std::move(stmt), args);
    execute_timer.finish();
    co_return stream;
  }

  runtime::Future<void> fetch_page() {
    std::vector<Pending> page;
    size_t rows_read = 0;
    {
      auto conn =
          co_await target_.pool->get_connection("index_scan", target_.schema, target_.instance);
      ++stats_->sql_statements;
      auto query =
          index_query(index_id_, read_ts_, lower_, upper_, order_, static_cast<int64_t>(limit_),
                      target_.multitenant, target_.instance.raw());
      RowStream rows = co_await conn.with_retry<RowStream>([&query](PostgresConnection& c) {
        return start_statement(c, query.first, query.second);
      });
      while (true) {
        std::optional<Row> row = co_await rows.next();
        if (!row) break;
        ++rows_read;
        ParsedIndexRow r = parse_row(*row);
        const bool same_group =
            r.key_prefix.size() == kPrefixLen && !buffer_.empty() &&
            std::equal(r.key_prefix.begin(), r.key_prefix.end(), buffer_.front().key.begin());
        if (!buffer_.empty() && !same_group) flush_buffer(page);
        SqlBound moved{BoundType::Excluded, to_vec(r.key_prefix), to_vec(r.key_sha256)};
        (order_ == Order::Asc ? lower_ : upper_) = std::move(moved);
        if (r.deleted) {
          ++stats_->rows_skipped_deleted;
          continue;
        }
        std::vector<uint8_t> key = to_vec(r.key_prefix);
        if (r.key_suffix) key.insert(key.end(), r.key_suffix->begin(), r.key_suffix->end());
        if (!row_opt_bytes(*row, 7)) {
          throw errors::Error(fmt::format("Dangling index reference for {} {}", decimal_list(key),
                                          r.ts.debug_string()));
        }
        std::string json = row_bytes(*row, 8);
        std::optional<Timestamp> prev_ts;
        if (auto p = row_opt_i64(*row, 9)) prev_ts = Timestamp::from_i64(*p);
        Pending pending{std::move(key), r.ts, std::move(json), prev_ts};
        if (pending.key.size() >= kPrefixLen) {
          buffer_.push_back(std::move(pending));
          stats_->max_rows_buffered = std::max<uint64_t>(stats_->max_rows_buffered, buffer_.size());
        } else {
          emit(std::move(pending), page);
        }
      }
    }  // the connection goes back before the retention check and before any row is handed out
    metrics::StatusTimer retention_timer(*RETENTION_VALIDATE_SECONDS);
    co_await validator_->validate_snapshot(read_ts_);
    retention_timer.finish();
    if (rows_read < limit_) {
      flush_buffer(page);
      exhausted_ = true;
    }
    for (auto& p : page) ready_.push_back(std::move(p));
  }

  IndexScanTarget target_;
  common::types::IndexId index_id_;
  value::TabletId tablet_id_;
  Timestamp read_ts_;
  Interval interval_;
  Order order_;
  size_t limit_;
  common::persistence::RetentionValidatorPtr validator_;
  SqlBound lower_, upper_;
  std::vector<Pending> buffer_;
  std::deque<Pending> ready_;
  bool exhausted_ = false;
  bool done_ = false;
  // Reported once, when the scan ends or is dropped.
  std::unique_ptr<QueryIndexStats> stats_ = std::make_unique<QueryIndexStats>();
  std::optional<metrics::Timer> timer_{std::in_place, *QUERY_INDEX_SECONDS};
};

}  // namespace

std::pair<SqlBound, SqlBound> to_sql_bounds(const Interval& interval) {
  auto start = interval.start.bytes();
  SqlBound lower{
      BoundType::Included,
      std::vector<uint8_t>(start.begin(), start.begin() + std::min(start.size(), kPrefixLen)),
      min_sha256()};
  SqlBound upper;
  if (auto end = interval.end.bytes()) {
    if (end->size() >= kPrefixLen) {
      upper = {BoundType::Included, std::vector<uint8_t>(end->begin(), end->begin() + kPrefixLen),
               max_sha256()};
    } else {
      upper = {BoundType::Excluded, std::vector<uint8_t>(end->begin(), end->end()), min_sha256()};
    }
  }
  return {std::move(lower), std::move(upper)};
}

std::pair<std::string, std::vector<Arg>> index_query(const common::types::IndexId& index_id,
                                                     Timestamp read_ts, const SqlBound& lower,
                                                     const SqlBound& upper, Order order,
                                                     int64_t limit, bool multitenant,
                                                     const std::string& instance) {
  std::vector<Arg> args;
  const auto& id = index_id.internal_id().bytes();
  args.emplace_back(Param::bytes({id.begin(), id.end()}));
  args.emplace_back(Param::ts(read_ts));
  for (const SqlBound* b : {&lower, &upper}) {
    if (b->type == BoundType::None) continue;
    args.emplace_back(Param::bytes(b->prefix));
    args.emplace_back(Param::bytes(b->sha256));
  }
  args.emplace_back(Param::limit(limit));
  if (multitenant) args.emplace_back(Param::text(instance));
  return {statement_text(lower.type, upper.type, order, multitenant), std::move(args)};
}

ParsedIndexRow parse_row(const Row& row) {
  value::InternalId index_id;
  try {
    auto bytes = row_bytes(row, 0);
    index_id = value::InternalId::try_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  } catch (const errors::Error&) {
    throw errors::Error("index_id wrong size");
  }
  ParsedIndexRow out{index_id,
                     row_bytes(row, 1),
                     row_bytes(row, 2),
                     row_opt_bytes(row, 3),
                     Timestamp::from_i64(row_i64(row, 4)),
                     row_bool(row, 5)};
  return out;
}

common::persistence::BoxStream<IndexScanItem> index_scan(
    IndexScanTarget target, common::types::IndexId index_id, value::TabletId tablet_id,
    Timestamp read_ts, Interval interval, Order order, size_t size_hint,
    common::persistence::RetentionValidatorPtr retention_validator) {
  return std::make_unique<IndexScanStream>(std::move(target), index_id, tablet_id, read_ts,
                                           std::move(interval), order, size_hint,
                                           std::move(retention_validator));
}

}  // namespace quorva::postgres
