#include "database/query/index_range.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "database/query/index_reads.h"
#include "database/transaction.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::database::query::index_range {

namespace {

constexpr uint64_t kMaxPageRows = 1024;

quorva::metrics::Lazy<quorva::metrics::Histogram> UDF_QUERY_USED_RESULTS_TOTAL{[] {
  return quorva::metrics::register_histogram("udf_query_used_results_total",
                                             "Number of results used in a UDF index query");
}};
quorva::metrics::Lazy<quorva::metrics::Histogram> UDF_QUERY_UNUSED_RESULTS_TOTAL{[] {
  return quorva::metrics::register_histogram("udf_query_unused_results_total",
                                             "Number of results unused in a UDF index query");
}};
quorva::metrics::Lazy<quorva::metrics::Histogram> UDF_QUERY_PAGES_FETCHED_TOTAL{[] {
  return quorva::metrics::register_histogram("udf_query_pages_fetched_total",
                                             "Number of pages fetched in a UDF index query");
}};

std::atomic<uint64_t> g_results_used{0};
std::atomic<uint64_t> g_results_unused{0};
std::atomic<uint64_t> g_pages_fetched{0};

uint64_t soft_limit(std::optional<uint64_t> explicit_max, uint64_t knob) {
  const uint64_t base = std::min(explicit_max.value_or(knob), knob);
  // 3/4 without overflowing for very large limits.
  return base / 4 * 3 + (base % 4) * 3 / 4;
}

CursorPosition after(const common::index::IndexKeyBytes& key) {
  return CursorPosition::after(common::interval::BinaryKey(key.bytes()));
}

}  // namespace

IndexRangeMetricsTotals index_range_metrics_totals() {
  return IndexRangeMetricsTotals{g_results_used.load(), g_results_unused.load(),
                                 g_pages_fetched.load()};
}

IndexRange::IndexRange(value::TableNamespace ns, StableIndexName stable_index_name,
                       common::types::IndexName printable_index_name, Interval interval,
                       Order order, common::types::IndexedFields indexed_fields,
                       CursorInterval cursor_interval, std::optional<uint64_t> maximum_rows_read,
                       std::optional<uint64_t> maximum_bytes_read, bool want_split_cursor,
                       ClientVersionOpt version)
    : namespace_(std::move(ns)),
      stable_index_name_(std::move(stable_index_name)),
      printable_index_name_(std::move(printable_index_name)),
      indexed_fields_(std::move(indexed_fields)),
      interval_(std::move(interval)),
      unfetched_interval_(Interval::empty()),
      order_(order),
      cursor_interval_(std::move(cursor_interval)),
      maximum_rows_read_(maximum_rows_read),
      maximum_bytes_read_(maximum_bytes_read),
      version_(std::move(version)) {
  if (cursor_interval_.curr_exclusive.has_value()) {
    interval_ = interval_.split(*cursor_interval_.curr_exclusive, order_).second;
  }
  if (cursor_interval_.end_inclusive.has_value()) {
    interval_ = interval_.split(*cursor_interval_.end_inclusive, order_).first;
  }
  unfetched_interval_ = interval_;
  soft_maximum_rows_read_ =
      soft_limit(maximum_rows_read_, *common::knobs::TRANSACTION_MAX_READ_SIZE_ROWS);
  soft_maximum_bytes_read_ =
      soft_limit(maximum_bytes_read_, *common::knobs::TRANSACTION_MAX_READ_SIZE_BYTES);
  if (want_split_cursor) intermediate_cursors_.emplace();
}

IndexRange::IndexRange(IndexRange&& other) noexcept
    : namespace_(std::move(other.namespace_)),
      stable_index_name_(std::move(other.stable_index_name_)),
      printable_index_name_(std::move(other.printable_index_name_)),
      indexed_fields_(std::move(other.indexed_fields_)),
      interval_(std::move(other.interval_)),
      unfetched_interval_(std::move(other.unfetched_interval_)),
      order_(other.order_),
      cursor_interval_(std::move(other.cursor_interval_)),
      page_(std::move(other.page_)),
      intermediate_cursors_(std::move(other.intermediate_cursors_)),
      maximum_rows_read_(other.maximum_rows_read_),
      maximum_bytes_read_(other.maximum_bytes_read_),
      soft_maximum_rows_read_(other.soft_maximum_rows_read_),
      soft_maximum_bytes_read_(other.soft_maximum_bytes_read_),
      rows_read_(other.rows_read_),
      bytes_read_(other.bytes_read_),
      returned_results_(other.returned_results_),
      pages_fetched_(other.pages_fetched_),
      version_(std::move(other.version_)),
      moved_from_(other.moved_from_) {
  other.moved_from_ = true;
  other.page_.clear();
}

IndexRange& IndexRange::operator=(IndexRange&& other) noexcept {
  if (this != &other) {
    this->~IndexRange();
    new (this) IndexRange(std::move(other));
  }
  return *this;
}

IndexRange::~IndexRange() {
  if (moved_from_) return;
  g_results_used += returned_results_;
  g_results_unused += page_.size();
  g_pages_fetched += pages_fetched_;
  quorva::metrics::log_distribution(*UDF_QUERY_USED_RESULTS_TOTAL,
                                    static_cast<double>(returned_results_));
  quorva::metrics::log_distribution(*UDF_QUERY_UNUSED_RESULTS_TOTAL,
                                    static_cast<double>(page_.size()));
  quorva::metrics::log_distribution(*UDF_QUERY_PAGES_FETCHED_TOTAL,
                                    static_cast<double>(pages_fetched_));
}

void IndexRange::move_to_end() {
  if (cursor_interval_.end_inclusive.has_value() && !cursor_interval_.end_inclusive->is_end()) {
    cursor_interval_.curr_exclusive = cursor_interval_.end_inclusive;
  } else {
    cursor_interval_.curr_exclusive = CursorPosition::end();
  }
}

void IndexRange::record_range(Transaction& tx, Interval interval) const {
  const common::types::TabletIndexName* name = stable_index_name_.tablet_index_name();
  if (name == nullptr) return;
  tx.reads().record_indexed_directly(*name, indexed_fields_, std::move(interval), tx.limits());
}

runtime::Future<StreamStep> IndexRange::next(Transaction& tx,
                                             std::optional<uint64_t> prefetch_hint) {
  co_await runtime::consume_budget();

  if (!cursor_interval_.end_inclusive.has_value() && maximum_bytes_read_.has_value() &&
      bytes_read_ >= *maximum_bytes_read_) {
    throw query_scanned_too_much_data(bytes_read_);
  }

  if (std::holds_alternative<StableIndexName::Missing>(stable_index_name_.variant())) {
    move_to_end();
    co_return StreamStep::end();
  }

  if (!page_.empty()) {
    Row row = std::move(page_.front());
    page_.pop_front();
    auto& [key, packed, ts] = row;
    const value::TableName& table = printable_index_name_.table();
    record_read_document(tx, namespace_, packed, table);

    std::optional<DeveloperDocument> doc;
    if (std::holds_alternative<StableIndexName::Virtual>(stable_index_name_.variant())) {
      doc.emplace(co_await system_to_virtual_doc(tx, packed.unpack(), version_));
    } else {
      doc.emplace(DeveloperDocument::from_resolved(packed.unpack()));
    }

    CursorPosition position = after(key);
    if (intermediate_cursors_.has_value()) intermediate_cursors_->push_back(position);
    cursor_interval_.curr_exclusive = position;
    ++returned_results_;

    record_range(tx, interval_.split(position, order_).first);

    common::components::ComponentPath path = tx.component_registry().must_component_path(
        namespace_.component_id().value_or(value::ComponentId::root()), tx.reads());
    if (const auto& usage = tx.usage_tracker(); usage != nullptr) {
      const bool is_system = printable_index_name_.is_system_owned();
      usage->track_database_egress(path, table, key.len(), is_system);
      usage->track_database_egress_v2(path, table, key.len(), is_system);
    }

    bytes_read_ += doc->size();
    co_return StreamStep::produced(DocumentAndTs{std::move(*doc), ts});
  }

  if (cursor_interval_.curr_exclusive.has_value() && cursor_interval_.curr_exclusive->is_end()) {
    record_range(tx, interval_);
    co_return StreamStep::end();
  }

  if (unfetched_interval_.is_empty()) {
    record_range(tx, interval_);
    move_to_end();
    co_return StreamStep::end();
  }

  uint64_t max_size = prefetch_hint.value_or(*common::knobs::DEFAULT_QUERY_PREFETCH);
  max_size = std::max<uint64_t>(std::min(max_size, kMaxPageRows), 1);
  if (!cursor_interval_.end_inclusive.has_value() && maximum_rows_read_.has_value()) {
    if (rows_read_ >= *maximum_rows_read_) throw query_scanned_too_many_documents_error(rows_read_);
    max_size = std::min(max_size, *maximum_rows_read_ - rows_read_);
  }
  co_return StreamStep::needs_fetch(
      IndexRangeRequest{unfetched_interval_, stable_index_name_, order_, max_size});
}

void IndexRange::feed(IndexRangeResponse response) {
  Interval next_unfetched = unfetched_interval_.split(response.cursor, order_).second;
  if (next_unfetched == unfetched_interval_) {
    throw errors::Error("Condition failed: `self.unfetched_interval != new_unfetched_interval`");
  }
  unfetched_interval_ = std::move(next_unfetched);
  ++pages_fetched_;
  rows_read_ += response.page.size();
  for (auto& row : response.page) {
    page_.emplace_back(std::move(row.key), std::move(row.document), row.ts);
  }
}

std::optional<CursorPosition> IndexRange::split_cursor_position() const {
  if (!intermediate_cursors_.has_value() || intermediate_cursors_->size() < 3) return std::nullopt;
  return (*intermediate_cursors_)[intermediate_cursors_->size() / 2];
}

bool IndexRange::is_approaching_data_limit() const noexcept {
  return rows_read_ > soft_maximum_rows_read_ || bytes_read_ > soft_maximum_bytes_read_;
}

std::optional<common::types::TabletIndexName> IndexRange::tablet_index_name() const {
  const common::types::TabletIndexName* name = stable_index_name_.tablet_index_name();
  if (name == nullptr) return std::nullopt;
  return *name;
}

}  // namespace quorva::database::query::index_range
