// The index side of the MySQL persistence: range scans page by page, single-key reads, and the
// retention deletes of index rows and document revisions.

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "mysql/chunks.h"
#include "mysql/document_encoding.h"
#include "mysql/errors.h"
#include "mysql/v5/persistence.h"
#include "mysql/v5/rows.h"
#include "mysql/v5/sql.h"
#include "value/sha256.h"

namespace quorva::mysql::v5 {

namespace {

namespace cp = common::persistence;
using common::interval::Interval;
using common::interval::Order;
using sql::BoundType;
using sync_types::Timestamp;
constexpr std::string_view kLog = "mysql";
constexpr size_t kPrefixLen = common::index::SplitKey::kMaxPrefixLen;

std::string decimal_list(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::vector<uint8_t> to_vec(const std::string& s) { return {s.begin(), s.end()}; }

struct SqlBound {
  BoundType type = BoundType::Unbounded;
  std::string prefix;
  std::string sha256;
};

std::pair<SqlBound, SqlBound> to_sql_bounds(const Interval& interval) {
  auto start = interval.start.bytes();
  SqlBound lower{BoundType::Included,
                 std::string(start.begin(), start.begin() + std::min(start.size(), kPrefixLen)),
                 std::string(32, '\0')};
  SqlBound upper;
  if (auto end = interval.end.bytes()) {
    if (end->size() >= kPrefixLen) {
      upper = {BoundType::Included, std::string(end->begin(), end->begin() + kPrefixLen),
               std::string(32, '\xff')};
    } else {
      upper = {BoundType::Excluded, std::string(end->begin(), end->end()), std::string(32, '\0')};
    }
  }
  return {std::move(lower), std::move(upper)};
}

std::pair<const std::string*, Params> index_query(const Target& t, const common::types::IndexId& id,
                                                  Timestamp read_ts, const SqlBound& lower,
                                                  const SqlBound& upper, Order order,
                                                  uint32_t page_size) {
  Params p;
  if (t.multitenant) p.push_back(t.instance());
  p.push_back(bytes_value_of(id.internal_id().bytes()));
  p.push_back(static_cast<int64_t>(read_ts.nanos()));
  for (const SqlBound* b : {&lower, &upper}) {
    if (b->type == BoundType::Unbounded) continue;
    p.push_back(bytes_value(b->prefix));
    p.push_back(bytes_value(b->prefix));
    p.push_back(bytes_value(b->sha256));
  }
  p.push_back(static_cast<int64_t>(page_size));
  return {&sql::index_range_query(lower.type, upper.type, order, t.multitenant), std::move(p)};
}

struct ParsedIndexRow {
  value::InternalId index_id;
  std::string key_prefix;
  std::string key_sha256;
  std::optional<std::string> key_suffix;
  Timestamp ts;
  bool deleted;
};

ParsedIndexRow parse_row(const Row& row) {
  std::string id = bytes_col(row, 0);
  value::InternalId index_id;
  try {
    index_id = value::InternalId::try_from(as_bytes(id));
  } catch (errors::Error& e) {
    e.context("index_id wrong size");
    throw;
  }
  if (row.size() <= 1) throw errors::Error("row[1]");
  std::string prefix = bytes_col(row, 1);
  if (row.size() <= 2) throw errors::Error("row[2]");
  std::string sha = bytes_col(row, 2);
  if (row.size() <= 3) throw errors::Error("row[3]");
  std::optional<std::string> suffix = maybe_bytes_col(row, 3);
  Timestamp ts = Timestamp::from_i64(i64_col(row, 4));
  bool deleted = bool_col(row, 5);
  return ParsedIndexRow{index_id, std::move(prefix), std::move(sha), std::move(suffix), ts,
                        deleted};
}

void check_tablet(const common::document::ResolvedDocument& doc, value::TabletId tablet_id,
                  std::string_view condition) {
  if (doc.id().tablet_id != tablet_id) {
    throw errors::Error(fmt::format("Condition failed: `{}` ({} vs {})", condition,
                                    doc.id().tablet_id.debug_string(), tablet_id.debug_string()));
  }
}

runtime::Future<std::optional<cp::LatestDocument>> index_point_query(
    const Target& t, const common::types::IndexId& index_id, Timestamp read_ts,
    const std::vector<uint8_t>& key, const cp::RetentionValidatorPtr& validator) {
  MySqlConnection conn = co_await t.pool->acquire("index_lookup", t.db_name);
  if (key.size() > kPrefixLen) {
    throw errors::Error("Condition failed: `key_prefix.len() <= MAX_INDEX_KEY_PREFIX_LEN`");
  }
  const auto digest = value::Sha256::hash(std::span<const uint8_t>(key));
  Params p{bytes_value_of(index_id.internal_id().bytes()), bytes_value_of(key),
           bytes_value_of(digest.bytes()), static_cast<int64_t>(read_ts.nanos())};
  if (t.multitenant) p.push_back(t.instance());
  metrics::StatusTimer execute = query_index_point_sql_execute_timer(t.cluster_name());
  std::optional<Row> row =
      co_await conn.query_optional(sql::index_point_query(t.multitenant), std::move(p));
  execute.finish();
  metrics::StatusTimer retention = retention_validate_timer(t.cluster_name());
  co_await validator->validate_snapshot(read_ts);
  retention.finish();
  if (!row) co_return std::nullopt;
  Timestamp ts = Timestamp::from_i64(i64_col(*row, 0));
  std::string table = bytes_col(*row, 1);
  value::TabletId tablet{value::InternalId::try_from(as_bytes(table)).bytes()};
  auto binary_key = fmt::format("BinaryKey {{ key: {} }}", decimal_list(key));
  std::optional<std::string> body = maybe_bytes_col(*row, 2);
  if (!body) {
    throw errors::Error(
        fmt::format("Dangling index reference for {} {}", binary_key, ts.debug_string()));
  }
  std::optional<Timestamp> prev_ts;
  if (row->size() <= 3) throw errors::Error("row[3]");
  if (auto pt = maybe_i64_col(*row, 3)) prev_ts = Timestamp::from_i64(*pt);
  auto doc = document_encoding::decode(*body, tablet);
  if (!doc) {
    throw errors::Error(
        fmt::format("Index reference to deleted document {} {}", binary_key, ts.debug_string()));
  }
  co_return cp::LatestDocument{ts, std::move(*doc), prev_ts};
}

// The page-size fallback of the range scan.
uint32_t index_fallback(const errors::Error& e, uint32_t page_size) {
  auto too_large = is_message_too_large_error(e);
  if (!too_large) throw e;
  const uint32_t knob = *common::knobs::MYSQL_FALLBACK_PAGE_SIZE;
  if (page_size == 1) {
    throw errors::Error(fmt::format("Failed to load index rows with minimum page size `1`: {}",
                                    too_large->message()));
  }
  if (page_size == knob) {
    log::warn(kLog, "Falling back to page size `1` due to repeated server error: {}",
              too_large->message());
    return 1;
  }
  log::warn(kLog, "Falling back to page size `{}` due to server error: {}", knob,
            too_large->message());
  return knob;
}

class IndexScanStream final : public cp::Stream<cp::IndexScanItem> {
 public:
  IndexScanStream(Target target, common::types::IndexId index_id, value::TabletId tablet_id,
                  Timestamp read_ts, Interval interval, Order order, size_t size_hint,
                  cp::RetentionValidatorPtr validator)
      : target_(std::move(target)),
        index_id_(index_id),
        tablet_id_(tablet_id),
        read_ts_(read_ts),
        interval_(std::move(interval)),
        order_(order),
        size_hint_(size_hint),
        validator_(std::move(validator)) {}

  runtime::Future<std::optional<cp::IndexScanItem>> next() override {
    // Each row takes a unit of the task's cooperative budget (as `runtime::CoopStream` counts it),
    // so that a long read of rows already fetched gives the worker's other tasks their turn.
    if (runtime::budget_spent()) co_await runtime::yield_to_executor();
    runtime::take_budget_unit();
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set when anything below throws
    if (!started_) {
      started_ = true;
      auto start = interval_.start.bytes();
      if (interval_.is_singleton() && start.size() <= kPrefixLen) {
        std::vector<uint8_t> key(start.begin(), start.end());
        auto doc = co_await index_point_query(target_, index_id_, read_ts_, key, validator_);
        if (!doc) co_return std::nullopt;
        check_tablet(doc->value, tablet_id_, "doc.value.id().tablet_id == tablet_id");
        co_return cp::IndexScanItem(common::index::IndexKeyBytes(std::move(key)), std::move(*doc));
      }
      range_ = true;
      stats_.emplace(target_.cluster_name());
      timer_.emplace(query_index_timer(target_.cluster_name()));
      std::tie(lower_, upper_) = to_sql_bounds(interval_);
      const size_t lo = *common::knobs::MYSQL_MIN_QUERY_BATCH_SIZE;
      const size_t hi = std::max(lo, *common::knobs::MYSQL_MAX_QUERY_BATCH_SIZE);
      page_size_ = static_cast<uint32_t>(
          std::min<size_t>(std::clamp(size_hint_, lo, hi), std::numeric_limits<uint32_t>::max()));
    }
    if (!range_) co_return std::nullopt;
    while (ready_.empty() && !exhausted_) co_await fetch_page();
    if (ready_.empty()) {
      stats_.reset();
      timer_.reset();
      co_return std::nullopt;
    }
    cp::IndexScanItem item = std::move(ready_.front());
    ready_.pop_front();
    check_tablet(item.second.value, tablet_id_, "document.id().tablet_id == tablet_id");
    done_ = false;
    co_return item;
  }

 private:
  struct Pending {
    std::vector<uint8_t> key;
    cp::LatestDocument doc;
  };

  void emit(Pending p) {
    if (interval_.contains(p.key)) {
      ++stats_->rows_returned;
      ready_.emplace_back(common::index::IndexKeyBytes(std::move(p.key)), std::move(p.doc));
    } else {
      ++stats_->rows_skipped_out_of_range;
    }
  }

  void flush_buffer() {
    std::stable_sort(buffer_.begin(), buffer_.end(),
                     [](const Pending& a, const Pending& b) { return a.key < b.key; });
    if (order_ == Order::Desc) std::reverse(buffer_.begin(), buffer_.end());
    for (auto& p : buffer_) emit(std::move(p));
    buffer_.clear();
  }

  runtime::Future<void> fetch_page() {
    std::vector<Row> rows;
    while (true) {
      std::optional<errors::Error> failure;
      try {
        MySqlConnection conn = co_await target_.pool->acquire("index_scan", target_.db_name);
        ++stats_->sql_statements;
        auto [text, params] =
            index_query(target_, index_id_, read_ts_, lower_, upper_, order_, page_size_);
        query_index_sql_prepare_timer(target_.cluster_name()).finish();
        metrics::StatusTimer execute = query_index_sql_execute_timer(target_.cluster_name());
        rows = co_await conn.query_rows(*text, std::move(params), page_size_);
        execute.finish();
        break;
      } catch (const errors::Error& e) {
        failure = e;
      }
      page_size_ = index_fallback(*failure, page_size_);
      fell_back_ = true;
    }
    metrics::StatusTimer retention = retention_validate_timer(target_.cluster_name());
    co_await validator_->validate_snapshot(read_ts_);
    retention.finish();
    for (const Row& row : rows) {
      ++stats_->rows_read;
      ParsedIndexRow r = parse_row(row);
      const bool same_group =
          r.key_prefix.size() == kPrefixLen && !buffer_.empty() &&
          std::equal(r.key_prefix.begin(), r.key_prefix.end(), buffer_.front().key.begin());
      if (!buffer_.empty() && !same_group) flush_buffer();
      SqlBound moved{BoundType::Excluded, r.key_prefix, r.key_sha256};
      (order_ == Order::Asc ? lower_ : upper_) = std::move(moved);
      if (r.deleted) {
        ++stats_->rows_skipped_deleted;
        continue;
      }
      std::vector<uint8_t> key = to_vec(r.key_prefix);
      if (r.key_suffix) key.insert(key.end(), r.key_suffix->begin(), r.key_suffix->end());
      std::optional<std::string> table = maybe_bytes_col(row, 7);
      if (!table) {
        throw errors::Error(fmt::format("Dangling index reference for {} {}", decimal_list(key),
                                        r.ts.debug_string()));
      }
      value::TabletId tablet{value::InternalId::try_from(as_bytes(*table)).bytes()};
      auto doc = document_encoding::decode(bytes_col(row, 8), tablet);
      if (!doc) {
        throw errors::Error(fmt::format("Index reference to deleted document {} {}",
                                        decimal_list(key), r.ts.debug_string()));
      }
      if (row.size() <= 9) throw errors::Error("row[9]");
      std::optional<Timestamp> prev_ts;
      if (auto p = maybe_i64_col(row, 9)) prev_ts = Timestamp::from_i64(*p);
      Pending pending{std::move(key), cp::LatestDocument{r.ts, std::move(*doc), prev_ts}};
      if (pending.key.size() >= kPrefixLen) {
        buffer_.push_back(std::move(pending));
        stats_->max_rows_buffered = std::max<uint64_t>(stats_->max_rows_buffered, buffer_.size());
      } else {
        emit(std::move(pending));
      }
    }
    if (rows.size() < page_size_) {
      flush_buffer();
      exhausted_ = true;
    } else if (page_size_ < *common::knobs::MYSQL_MAX_QUERY_DYNAMIC_BATCH_SIZE && !fell_back_) {
      page_size_ = static_cast<uint32_t>(std::min<size_t>(
          2 * static_cast<size_t>(page_size_), *common::knobs::MYSQL_MAX_QUERY_DYNAMIC_BATCH_SIZE));
    }
  }

  Target target_;
  common::types::IndexId index_id_;
  value::TabletId tablet_id_;
  Timestamp read_ts_;
  Interval interval_;
  Order order_;
  size_t size_hint_;
  cp::RetentionValidatorPtr validator_;
  SqlBound lower_, upper_;
  uint32_t page_size_ = 1;
  bool started_ = false;
  bool range_ = false;
  bool fell_back_ = false;
  bool exhausted_ = false;
  bool done_ = false;
  std::vector<Pending> buffer_;
  std::deque<cp::IndexScanItem> ready_;
  std::optional<QueryIndexStats> stats_;
  std::optional<metrics::Timer> timer_;
};

}  // namespace

cp::BoxStream<cp::IndexScanItem> Reader::index_scan(common::types::IndexId index_id,
                                                    value::TabletId tablet_id, Timestamp read_ts,
                                                    Interval interval, Order order,
                                                    size_t size_hint,
                                                    cp::RetentionValidatorPtr validator) {
  return std::make_unique<IndexScanStream>(target_, index_id, tablet_id, read_ts,
                                           std::move(interval), order, size_hint,
                                           std::move(validator));
}

runtime::Future<bool> Persistence::has_index_entries() {
  MySqlConnection conn = co_await target_.pool->acquire("has_index_entries", target_.db_name);
  Params p;
  if (target_.multitenant) p.push_back(target_.instance());
  auto row =
      co_await conn.query_optional(sql::has_index_entries(target_.multitenant), std::move(p));
  co_return row.has_value();
}

runtime::Future<size_t> Persistence::delete_index_rows(
    std::vector<common::index::IndexEntry> entries) {
  auto key_of = [](const common::index::IndexEntry& e) {
    return std::tie(e.index_id.internal_id().bytes(), e.key_prefix, e.key_sha256);
  };
  std::sort(entries.begin(), entries.end(),
            [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
  std::vector<common::index::IndexEntry> merged;
  for (auto& e : entries) {
    if (!merged.empty() && key_of(merged.back()) == key_of(e)) {
      merged.back().ts = std::max(merged.back().ts, e.ts);
    } else {
      merged.push_back(std::move(e));
    }
  }
  const bool mt = target_.multitenant;
  const Target& t = target_;
  size_t total = 0;
  std::function<runtime::Future<void>(MySqlTransaction&)> op0 =
      [&](MySqlTransaction& tx) -> runtime::Future<void> {
    auto chunks = smart_chunks(std::span<const common::index::IndexEntry>(merged),
                               [](const common::index::IndexEntry& e) { return e.approx_size(); });
    while (auto chunk = chunks.next()) {
      Params p;
      p.reserve(chunk->size() * (mt ? 5 : 4));
      for (const auto& e : *chunk) {
        p.push_back(bytes_value_of(e.index_id.internal_id().bytes()));
        p.push_back(bytes_value_of(e.key_prefix));
        p.push_back(bytes_value_of(e.key_sha256));
        p.push_back(static_cast<uint64_t>(e.ts.nanos()));
        if (mt) p.push_back(t.instance());
      }
      total += co_await tx.exec_iter(sql::delete_index_chunk(chunk->size(), mt), std::move(p));
    }
  };
  co_await lease_->transact(std::move(op0));
  co_return total;
}

runtime::Future<size_t> Persistence::delete_(
    std::vector<std::pair<Timestamp, value::InternalDocumentId>> documents) {
  std::sort(documents.begin(), documents.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::pair<Timestamp, value::InternalDocumentId>> merged;
  for (auto& d : documents) {
    if (!merged.empty() && merged.back().second == d.second) {
      merged.back().first = std::max(merged.back().first, d.first);
    } else {
      merged.push_back(d);
    }
  }
  const bool mt = target_.multitenant;
  const Target& t = target_;
  size_t total = 0;
  std::function<runtime::Future<void>(MySqlTransaction&)> op1 =
      [&](MySqlTransaction& tx) -> runtime::Future<void> {
    using Pair = std::pair<Timestamp, value::InternalDocumentId>;
    auto chunks =
        smart_chunks(std::span<const Pair>(merged), [](const Pair&) { return uint64_t{41}; });
    while (auto chunk = chunks.next()) {
      Params p;
      p.reserve(chunk->size() * (mt ? 4 : 3));
      for (const auto& [ts, id] : *chunk) {
        p.push_back(bytes_value_of(id.table().bytes));
        p.push_back(bytes_value_of(id.internal_id().bytes()));
        p.push_back(static_cast<uint64_t>(ts.nanos()));
        if (mt) p.push_back(t.instance());
      }
      total += co_await tx.exec_iter(sql::delete_document_chunk(chunk->size(), mt), std::move(p));
    }
  };
  co_await lease_->transact(std::move(op1));
  co_return total;
}

runtime::Future<size_t> Persistence::delete_tablet_documents(value::TabletId tablet_id,
                                                             size_t limit) {
  const bool mt = target_.multitenant;
  Params p{bytes_value_of(tablet_id.bytes)};
  if (mt) p.push_back(target_.instance());
  p.push_back(static_cast<uint64_t>(limit));
  size_t total = 0;
  std::function<runtime::Future<void>(MySqlTransaction&)> op2 =
      [&](MySqlTransaction& tx) -> runtime::Future<void> {
    total = co_await tx.exec_iter(sql::delete_tablet_chunk(mt), std::move(p));
  };
  co_await lease_->transact(std::move(op2));
  co_return total;
}

runtime::Future<cp::ReclaimResult> Persistence::reclaim_index_history(
    cp::IndexMap all_indexes, cp::RetentionValidatorPtr retention_validator,
    common::types::RepeatableTimestamp min_snapshot_ts, Timestamp cursor) {
  co_return co_await cp::delete_expired_entries(*this, *this, std::move(all_indexes),
                                                std::move(retention_validator), min_snapshot_ts,
                                                cursor);
}

}  // namespace quorva::mysql::v5
