// Document reads of a transaction: by id, counts, public-id resolution, the pending form of a
// current version, and fingerprints of committed index ranges. Every read but the fingerprint
// leaves its interval in the read set, recorded before the result is looked at, so a failed or
// odd read still conflicts with later writes to what it touched.
// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <limits>

#include "base/error/error.h"
#include "common/index/index_key.h"
#include "common/runtime/join_set.h"
#include "common/tracing/span.h"
#include "database/transaction.h"
#include "value/sha256.h"

namespace quorva::database {

namespace {

using common::document::PendingDocument;
using common::document::ResolvedDocument;
using common::interval::BinaryKey;
using common::interval::CursorPosition;
using common::interval::Interval;
using common::interval::Order;
using common::types::IndexedFields;
using common::types::TabletIndexName;
using common::types::WriteTimestamp;

Interval by_id_singleton(const value::DeveloperDocumentId& id) {
  return Interval::singleton(BinaryKey(common::index::IndexKey({}, id).to_bytes().bytes()));
}

// The timestamp as its signed 64-bit value, least significant byte first (a timestamp is at most
// 2^63 - 1, so its unsigned bytes are the same).
void write_timestamp(value::Sha256& digest, sync_types::Timestamp ts) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(ts.nanos() >> (8 * i));
  digest.write(std::span<const uint8_t>(bytes));
}

}  // namespace

runtime::Future<std::optional<ResolvedDocument>> Transaction::get(value::ResolvedDocumentId id) {
  auto result = co_await get_with_ts(id);
  if (!result) co_return std::nullopt;
  co_return std::move(result->first);
}

runtime::Future<std::optional<ResolvedDocument>> Transaction::get_document(
    value::ResolvedDocumentId id) {
  auto result = co_await get(id);
  co_return result;
}

runtime::Future<std::optional<std::pair<ResolvedDocument, WriteTimestamp>>>
Transaction::get_with_ts(value::ResolvedDocumentId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::transaction::Transaction::get_with_ts");
  co_await runtime::consume_budget();
  const value::TableMapping& mapping = table_mapping();
  // A tablet the mapping does not know holds no document that this transaction could see.
  if (!mapping.id_exists(id.tablet_id)) co_return std::nullopt;
  value::TableName table_name = mapping.tablet_name(id.tablet_id);
  if (virtual_system_mapping_.is_virtual_table(table_name)) {
    throw errors::Error("Virtual tables should use UserFacingModel::get_with_ts");
  }
  auto result = co_await get_inner(id, std::move(table_name));
  co_return result;
}

runtime::Future<std::optional<std::pair<ResolvedDocument, WriteTimestamp>>> Transaction::get_inner(
    value::ResolvedDocumentId id, value::TableName table_name) {
  indexing::RangeRequest request{
      TabletIndexName::by_id(id.tablet_id),
      common::types::IndexName::by_id(table_name),
      by_id_singleton(id.developer_id),
      Order::Asc,
      2,
  };
  std::vector<const indexing::RangeRequest*> batch;
  batch.push_back(&request);
  std::vector<IndexRangeResult> results =
      co_await index_.pending_mut().range_batch(std::move(batch));
  if (results.size() != 1) throw errors::Error("expected result");
  // Recorded before the result is examined: the key was read whatever came back.
  reads_.record_indexed_directly(request.index_name, IndexedFields::by_id(), request.interval,
                                 limits_);
  IndexRangeResult& result = results[0];
  if (auto* error = std::get_if<errors::Error>(&result)) throw std::move(*error);
  IndexRangeResponse& page = std::get<IndexRangeResponse>(result);
  if (page.page.size() > 1) {
    throw errors::Error(fmt::format("Got multiple values for id {}", id.debug_string()));
  }
  if (!page.cursor.is_end()) {
    throw errors::Error(fmt::format(
        "Querying 2 items for a single id didn't exhaust interval for {}", id.debug_string()));
  }
  std::optional<std::pair<ResolvedDocument, WriteTimestamp>> out;
  if (!page.page.empty()) {
    IndexRangeRow& row = page.page[0];
    const value::TableNamespace ns = table_mapping().tablet_namespace(id.tablet_id);
    const ComponentId component = ns.component_id() ? *ns.component_id() : ComponentId::root();
    std::optional<ComponentPath> path =
        component_registry_.pending().get_component_path(component, reads_);
    reads_.record_read_document(path ? *path : ComponentPath::root(), table_name,
                                row.document.size(), usage_tracker_.get(), &virtual_system_mapping_,
                                limits_);
    out.emplace(row.document.unpack(), row.ts);
  }
  stats_[id.tablet_id].rows_read += 1;
  co_return out;
}

runtime::Future<std::optional<uint64_t>> Transaction::count(value::TableNamespace ns,
                                                            value::TableName table_name) {
  auto span =
      common::tracing::Span::enter_with_local_parent("database::transaction::Transaction::count");
  if (virtual_system_mapping_.is_virtual_table(table_name)) {
    table_name = virtual_system_mapping_.virtual_to_system_table(table_name);
  }
  std::optional<value::TabletId> tablet =
      table_mapping().namespace_view(ns).id_if_exists(table_name);
  if (!tablet) co_return uint64_t{0};
  co_return co_await count_tablet(*tablet);
}

runtime::Future<std::optional<uint64_t>> Transaction::count_tablet(value::TabletId tablet) {
  // Any insert into or delete from the table by another transaction must conflict with this one.
  reads_.record_indexed_directly(TabletIndexName::by_id(tablet), IndexedFields::by_id(),
                                 Interval::all(), limits_);
  if (!count_snapshot_) co_return std::nullopt;
  std::optional<uint64_t> snapshot_count = co_await count_snapshot_->count(tablet);
  if (!snapshot_count) co_return std::nullopt;
  int64_t delta = 0;
  if (auto it = table_count_deltas_.find(tablet); it != table_count_deltas_.end()) {
    delta = it->second;
  }
  co_return add_count_delta(*snapshot_count, delta);
}

value::TableName Transaction::resolve_idv6(const value::DeveloperDocumentId& id,
                                           const value::TableNamespace& ns,
                                           bool hide_system_tables) {
  const auto view = table_mapping().namespace_view(ns);
  std::optional<value::TableName> name = view.name_by_number_if_exists(id.table());
  std::optional<value::TabletId> tablet;
  if (name) tablet = view.id_if_exists(*name);
  if (name && tablet && table_mapping_no_deps().id_exists(*tablet)) {
    value::TableName table_name = table_mapping_no_deps().tablet_name(*tablet);
    if (const value::TableName* virtual_name =
            virtual_system_mapping_.primary_system_to_virtual_table(table_name)) {
      return *virtual_name;
    }
    if (!(hide_system_tables && table_name.is_system())) return table_name;
  }
  throw errors::Error(fmt::format("Table for ID \"{}\" not found", id.encode()));
}

PendingDocument Transaction::old_pending_document(const ResolvedDocument& document,
                                                  const WriteTimestamp& ts) const {
  if (ts.is_pending()) {
    const common::document::PendingDocumentUpdate* update = writes_.pending().get(document.id());
    if (update == nullptr || !update->new_document) {
      throw errors::Error("Old document timestamp is Pending, but there is no pending write");
    }
    return *update->new_document;
  }
  return PendingDocument::make(document.id(), document.creation_time(),
                               value::PendingValue(value::QuorvaValue(document.value())));
}

runtime::Future<std::optional<std::array<uint8_t, 32>>> Transaction::hash_index_interval_no_deps(
    TabletIndexName index, value::TableName table_name, common::interval::IntervalSet intervals) {
  common::types::IndexName printable =
      index.map_table([&](const value::TabletId&) { return table_name; });
  std::vector<Interval> to_read;
  if (intervals.is_all()) {
    to_read.push_back(Interval::all());
  } else {
    auto it = intervals.iter();
    while (auto ref = it.next()) to_read.push_back(ref->to_owned());
  }
  value::Sha256 digest;
  for (const Interval& interval : to_read) {
    PendingIter pending = index_.pending().pending_iter_for_interval(index, printable, interval);
    // The fingerprint describes committed data only.
    if (pending.next()) co_return std::nullopt;
    Interval remaining = interval;
    while (!remaining.is_empty()) {
      indexing::RangeRequest request{index, printable, remaining, Order::Asc, 100};
      // No pending entry lies in the interval, so the merged view answers with committed rows
      // only, each with its commit timestamp.
      std::vector<const indexing::RangeRequest*> batch;
      batch.push_back(&request);
      std::vector<LazyIndexPageResult> results =
          co_await index_.pending_mut().range_no_deps(std::move(batch));
      if (results.size() != 1) throw errors::Error("returned wrong batch size");
      if (auto* error = std::get_if<errors::Error>(&results[0])) throw std::move(*error);
      LazyIndexPage& page = std::get<LazyIndexPage>(results[0]);
      for (const LazyIndexRow& row : page.rows) {
        std::optional<sync_types::Timestamp> ts = row.ts.committed_ts();
        if (!ts) co_return std::nullopt;
        write_timestamp(digest, *ts);
      }
      remaining = remaining.split(page.cursor, Order::Asc).second;
    }
  }
  co_return digest.finalize().bytes();
}

}  // namespace quorva::database
