#include "database/system_query/system_query.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "common/knobs/knobs.h"
#include "database/system_tables.h"
#include "database/transaction.h"
#include "value/sorting.h"

namespace quorva::database {

using common::interval::BinaryKey;
using common::interval::End;
using common::interval::StartIncluded;

namespace system_query_detail {

void not_unique(const IndexName& index, size_t count) {
  throw errors::Error(
      fmt::format("expected at most 1 document from index {}, got {}", index.to_string(), count));
}

uint64_t default_prefetch() {
  return std::max<uint64_t>(1, common::knobs::DEFAULT_QUERY_PREFETCH.get());
}

}  // namespace system_query_detail

value::TabletId SystemQueryCore::resolve_tablet(Transaction& tx, const value::TableNamespace& ns,
                                                const IndexName& index_name) {
  return system_table_for_query(tx, ns, index_name.table(), index_name);
}

SystemQueryCore::SystemQueryCore(Transaction& tx, value::TableNamespace ns, IndexName index_name,
                                 IndexedFields fields, value::TabletId tablet_id)
    : tx_(&tx),
      ns_(std::move(ns)),
      index_name_(std::move(index_name)),
      fields_(std::move(fields)),
      tablet_id_(tablet_id) {}

void SystemQueryCore::eq(const std::vector<value::QuorvaValue>& values) {
  for (const auto& v : values) {
    value::write_sort_key(v, prefix_);
    ++count_;
  }
  // The index key is the indexed fields followed by the document id.
  const uint64_t components = fields_.len() + 1;
  if (count_ > components) {
    throw errors::Error(
        fmt::format("invalid system query: provided {} eq() fields but index only has {} fields",
                    count_, components));
  }
}

void SystemQueryCore::range(const SystemQueryBound& start, const SystemQueryBound& end) {
  const uint64_t components = fields_.len() + 1;
  auto key_with = [&](const std::vector<value::QuorvaValue>& values) {
    std::vector<uint8_t> key = prefix_;
    for (const auto& v : values) value::write_sort_key(v, key);
    return BinaryKey(std::move(key));
  };

  std::optional<StartIncluded> start_key;
  if (start.kind == SystemQueryBound::Kind::Unbounded) {
    start_key = StartIncluded(BinaryKey(prefix_));
  } else {
    if (count_ + start.values.size() > components) {
      throw errors::Error(fmt::format(
          "invalid system query: provided {} eq() fields and {} bound fields but index only has "
          "{} fields",
          count_, start.values.size(), components));
    }
    BinaryKey key = key_with(start.values);
    if (start.kind == SystemQueryBound::Kind::Included) {
      start_key = StartIncluded(std::move(key));
    } else if (std::optional<BinaryKey> next = key.increment()) {
      start_key = StartIncluded(std::move(*next));
    }
  }

  is_interval_ = true;
  if (!start_key) {
    // An excluded start with no key after it: nothing can match, whatever the end.
    interval_ = Interval::empty();
    return;
  }
  switch (end.kind) {
    case SystemQueryBound::Kind::Unbounded:
      interval_ = Interval(std::move(*start_key), End::after_prefix(BinaryKey(prefix_)));
      break;
    case SystemQueryBound::Kind::Included:
      interval_ = Interval(std::move(*start_key), End::after_prefix(key_with(end.values)));
      break;
    case SystemQueryBound::Kind::Excluded:
      interval_ = Interval(std::move(*start_key), End::excluded(key_with(end.values)));
      break;
  }
}

void SystemQueryCore::exact_key() {
  is_interval_ = true;
  interval_ = Interval::singleton(BinaryKey(prefix_));
}

void SystemQueryCore::build() {
  if (!is_interval_) {
    interval_ = Interval::prefix(BinaryKey(prefix_));
    is_interval_ = true;
  }
}

runtime::Future<SystemQueryCore::RawPage> SystemQueryCore::next_page(uint64_t page_size) {
  RawPage page;
  if (interval_.is_empty()) co_return page;

  // The interval leaves the query while the read runs: a failed read ends the query.
  Interval requested = std::exchange(interval_, Interval::empty());
  const common::types::TabletIndexName tablet_index_name =
      system_index_name(tablet_id_, index_name_.descriptor());
  indexing::RangeRequest request{tablet_index_name, index_name_, requested, order_,
                                 std::max<uint64_t>(1, page_size)};
  std::vector<const indexing::RangeRequest*> requests{&request};
  std::vector<LazyIndexPageResult> results = co_await tx_->index().range_no_deps(requests);
  if (results.size() != 1) throw errors::Error("returned wrong batch size");
  if (auto* error = std::get_if<errors::Error>(&results.front())) throw std::move(*error);
  LazyIndexPage& read = std::get<LazyIndexPage>(results.front());
  // The view may answer more rows than asked for (whole in-memory ranges): a page holds at most
  // `page_size`, and then ends after its last row.
  if (read.rows.size() > request.max_size) {
    read.rows.erase(read.rows.begin() + static_cast<std::ptrdiff_t>(request.max_size),
                    read.rows.end());
    read.cursor = common::interval::CursorPosition::after(BinaryKey(read.rows.back().key.bytes()));
  }

  auto [read_part, rest] = requested.split(read.cursor, order_);
  interval_ = std::move(rest);
  // Recorded even when no row came back, so a later write into it conflicts.
  tx_->reads().record_indexed_directly(tablet_index_name, fields_, std::move(read_part),
                                       tx_->limits());

  if (!read.rows.empty()) {
    tx_->take_table_mapping_dep();
    common::components::ComponentPath path =
        tx_->component_path_for_tablet_id(tablet_id_)
            .value_or(common::components::ComponentPath::root());
    const value::TableName& table = index_name_.table();
    for (const LazyIndexRow& row : read.rows) {
      tx_->reads().record_read_document(path, table, row.document.packed().size(),
                                        tx_->usage_tracker().get(), &tx_->virtual_system_mapping(),
                                        tx_->limits());
    }
    page.rows.reserve(read.rows.size());
    for (LazyIndexRow& row : read.rows) page.rows.push_back(std::move(row.document));
  }
  page.has_more = !interval_.is_empty();
  co_return page;
}

}  // namespace quorva::database
