#pragma once
// Typed reads of one system table through one of its indexes, inside a transaction.
//
// `query_system` makes a `SystemQueryBuilder` over a `SystemIndex` of a table in a namespace;
// `eq` fixes leading key components (each value is encoded with the index-key encoding, text as
// a String and integers as an Int64); `range` bounds the next components, `exact_key` asks for
// exactly the fixed key. The built `SystemQuery` reads page by page through the transaction's
// index view (`range_no_deps`), records each page's interval and each returned document in the
// read set, and hands back shared parsed records of the table's record type. Documents held in
// memory keep their first parse, so records read from them are shared, not copied.
//
// A by-id lookup uses the `by_id` index, `eq` with the text form of the developer id,
// `exact_key`, then `unique`.
//
// All errors are plain internal errors except those of the layers below (read limits, parse
// failures), which pass unchanged.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/interval/interval.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "indexing/in_memory_indexes.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::database {

class Transaction;

using common::interval::Interval;
using common::interval::Order;

// One bound of `range`: Included or Excluded with the values of the next key components, or
// Unbounded.
struct SystemQueryBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<value::QuorvaValue> values;

  static SystemQueryBound included(std::vector<value::QuorvaValue> v) {
    return {Kind::Included, std::move(v)};
  }
  static SystemQueryBound excluded(std::vector<value::QuorvaValue> v) {
    return {Kind::Excluded, std::move(v)};
  }
  static SystemQueryBound unbounded() { return {Kind::Unbounded, {}}; }
};

// The untyped part of a system query; the typed wrappers below only parse its rows.
class SystemQueryCore {
 public:
  // The tablet of `table` in `ns`, after recording the table-mapping dependency. A namespace
  // without the table fails with "Index {} not present in {}" (the index's full name, the
  // namespace's debug form).
  static value::TabletId resolve_tablet(Transaction& tx, const value::TableNamespace& ns,
                                        const IndexName& index_name);

  SystemQueryCore(Transaction& tx, value::TableNamespace ns, IndexName index_name,
                  IndexedFields fields, value::TabletId tablet_id);

  // Builder state `EqFields`: appends the values' encodings to the prefix. More values than the
  // index's fields plus one fail with "invalid system query: provided {} eq() fields but index
  // only has {} fields".
  void eq(const std::vector<value::QuorvaValue>& values);
  // To state `Interval` (see the bounds' rules in the .cc). A bounded start with too many
  // values fails with "invalid system query: provided {} eq() fields and {} bound fields but
  // index only has {} fields".
  void range(const SystemQueryBound& start, const SystemQueryBound& end);
  // To state `Interval` over exactly the prefix.
  void exact_key();
  // The query's remaining interval: the prefix's (state `EqFields`) or the builder's interval.
  void build();
  // The direction of the walk (ascending unless set).
  void set_order(Order order) { order_ = order; }

  // One page of at most `page_size` rows (at least 1). After it the remaining interval starts
  // past what the page covered; `has_more` is whether it is still non-empty.
  struct RawPage {
    std::vector<indexing::LazyDocument> rows;
    bool has_more = false;
  };
  runtime::Future<RawPage> next_page(uint64_t page_size);

  const IndexName& index_name() const noexcept { return index_name_; }
  const Interval& remaining() const noexcept { return interval_; }
  Order order() const noexcept { return order_; }
  Transaction& tx() noexcept { return *tx_; }

 private:
  Transaction* tx_;
  value::TableNamespace ns_;
  IndexName index_name_;
  IndexedFields fields_;
  value::TabletId tablet_id_;
  Order order_ = Order::Asc;
  // State `EqFields`.
  std::vector<uint8_t> prefix_;
  uint64_t count_ = 0;
  // State `Interval`, and the built query's remaining interval.
  bool is_interval_ = false;
  Interval interval_ = Interval::all();
};

namespace system_query_detail {
// "expected at most 1 document from index {}, got {}".
[[noreturn]] void not_unique(const IndexName& index, size_t count);
// The page size of `all` and `next`: the `DEFAULT_QUERY_PREFETCH` knob.
uint64_t default_prefetch();
}  // namespace system_query_detail

// A shared parsed record of table `T`.
template <SystemTable T>
using SystemRecordPtr =
    std::shared_ptr<const common::document::ParsedDocument<typename T::Metadata>>;

// The parse step of one row: a packed row is parsed afresh; a row held in memory shares the
// record cached in its document (parsing it on first use). A row that does not convert fails with
// "Failed to parse document id: {}" (its public id) above the conversion's error, so that the
// caller can tell which row is broken.
template <SystemTable T>
SystemRecordPtr<T> parse_system_row(const indexing::LazyDocument& row) {
  using R = typename T::Metadata;
  try {
    if (const indexing::MemoryDocument* memory = row.memory()) return memory->template force<R>();
    return std::make_shared<const common::document::ParsedDocument<R>>(
        common::document::parse_document<R>(row.packed()));
  } catch (errors::Error& e) {
    common::document::parse_detail::rethrow_with_document_context(std::move(e), row.packed().id());
  }
}

template <SystemTable T>
class SystemQuery {
 public:
  explicit SystemQuery(SystemQueryCore core) : core_(std::move(core)) {}

  struct Page {
    std::vector<SystemRecordPtr<T>> records;
    bool has_more = false;
  };

  runtime::Future<Page> next_page(uint64_t page_size) {
    SystemQueryCore::RawPage raw = co_await core_.next_page(page_size);
    Page page;
    page.has_more = raw.has_more;
    page.records.reserve(raw.rows.size());
    for (const auto& row : raw.rows) page.records.push_back(parse_system_row<T>(row));
    co_return page;
  }

  // The next record in index order, none at the end (an empty page ends the walk).
  runtime::Future<std::optional<SystemRecordPtr<T>>> next() {
    if (buffer_.empty()) {
      Page page = co_await next_page(system_query_detail::default_prefetch());
      if (page.records.empty()) co_return std::nullopt;
      for (auto& r : page.records) buffer_.push_back(std::move(r));
    }
    SystemRecordPtr<T> first = std::move(buffer_.front());
    buffer_.pop_front();
    co_return first;
  }

  const SystemQueryCore& core() const noexcept { return core_; }
  SystemQueryCore& core_mut() noexcept { return core_; }

 private:
  SystemQueryCore core_;
  std::deque<SystemRecordPtr<T>> buffer_;
};

template <SystemTable T>
class SystemQueryBuilder {
 public:
  SystemQueryBuilder(Transaction& tx, value::TableNamespace ns, const SystemIndex<T>& index,
                     value::TabletId tablet_id)
      : core_(tx, std::move(ns), index.name(), index.fields(), tablet_id) {}

  SystemQueryBuilder&& eq(const std::vector<value::QuorvaValue>& values) && {
    core_.eq(values);
    return std::move(*this);
  }
  SystemQueryBuilder&& eq_str(const std::string& text) && {
    core_.eq({value::QuorvaValue::string(text)});
    return std::move(*this);
  }
  SystemQueryBuilder&& range(const SystemQueryBound& start, const SystemQueryBound& end) && {
    core_.range(start, end);
    return std::move(*this);
  }
  SystemQueryBuilder&& exact_key() && {
    core_.exact_key();
    return std::move(*this);
  }
  // Reads the index in `order` (ascending unless asked otherwise).
  SystemQueryBuilder&& order(Order o) && {
    core_.set_order(o);
    return std::move(*this);
  }

  SystemQuery<T> build() && {
    core_.build();
    return SystemQuery<T>(std::move(core_));
  }

  // None or the one matching record; two or more fail with "expected at most 1 document from
  // index {}, got {}". Reads one page of at most 2 rows. The builder is consumed at once, so the
  // returned operation does not refer to it.
  runtime::Future<std::optional<SystemRecordPtr<T>>> unique() && {
    IndexName name = core_.index_name();
    return unique_of(std::move(*this).build(), std::move(name));
  }

  // Every matching record in index order, read in pages of `DEFAULT_QUERY_PREFETCH`.
  runtime::Future<std::vector<SystemRecordPtr<T>>> all() && {
    return all_of(std::move(*this).build());
  }

 private:
  // The rows are counted before any is converted: two rows fail as not unique even when one of
  // them does not convert.
  static runtime::Future<std::optional<SystemRecordPtr<T>>> unique_of(SystemQuery<T> query,
                                                                      IndexName name) {
    SystemQueryCore::RawPage page = co_await query.core_mut().next_page(2);
    if (page.rows.size() > 1) system_query_detail::not_unique(name, page.rows.size());
    if (page.rows.empty()) co_return std::nullopt;
    co_return parse_system_row<T>(page.rows.front());
  }

  static runtime::Future<std::vector<SystemRecordPtr<T>>> all_of(SystemQuery<T> query) {
    std::vector<SystemRecordPtr<T>> out;
    for (;;) {
      typename SystemQuery<T>::Page page =
          co_await query.next_page(system_query_detail::default_prefetch());
      for (auto& r : page.records) out.push_back(std::move(r));
      if (!page.has_more) break;
    }
    co_return out;
  }

  SystemQueryCore core_;
};

// Starts a typed query of `T` in `ns` through `index` (records the table-mapping dependency
// first; "Index {} not present in {}" when the namespace has no such table).
template <SystemTable T>
SystemQueryBuilder<T> query_system(Transaction& tx, const value::TableNamespace& ns,
                                   const SystemIndex<T>& index) {
  value::TabletId tablet = SystemQueryCore::resolve_tablet(tx, ns, index.name());
  return SystemQueryBuilder<T>(tx, ns, index, tablet);
}

}  // namespace quorva::database
