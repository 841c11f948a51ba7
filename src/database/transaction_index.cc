#include "database/transaction_index.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <sstream>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "common/tracing/span.h"
#include "common/types/indexed_fields.h"

namespace quorva::database {

namespace {

using common::document::PackedDocument;
using common::document::ResolvedDocument;
using common::index::IndexKeyBytes;
using common::interval::BinaryKey;
using common::interval::CursorPosition;
using common::interval::Interval;
using common::interval::Order;
using common::types::IndexName;
using common::types::TabletIndexName;
using common::types::WriteTimestamp;
using indexing::Index;
using indexing::RangeRequest;

errors::Error not_making_progress(const Interval& interval) {
  std::ostringstream os;
  os << interval;
  return errors::Error(fmt::format("query for {} not making progress", os.str()));
}

// Whether `key` lies at or before the cursor in the read's order (everything does for `End`).
bool up_to_cursor(const IndexKeyBytes& key, const CursorPosition& cursor, Order order) {
  const BinaryKey* after = cursor.after_key();
  if (after == nullptr) return true;
  auto c = common::interval::compare_keys(key.as_span(), after->bytes());
  return order == Order::Asc ? c <= 0 : c >= 0;
}

}  // namespace

uint64_t transaction_max_read_size_bytes() {
  return common::knobs::TRANSACTION_MAX_READ_SIZE_BYTES.get();
}

// ---- PendingIter ----

PendingIter::PendingIter(TransactionIndexMap map, const Interval& interval) : map_(std::move(map)) {
  if (interval.is_empty()) {
    front_ = back_ = map_.end();
    return;
  }
  front_ = map_.lower_bound(IndexKeyBytes(interval.start.key.key));
  const BinaryKey* end = interval.end.excluded_key();
  back_ = end != nullptr ? map_.lower_bound(IndexKeyBytes(end->key)) : map_.end();
}

std::optional<PendingIter::Item> PendingIter::next() {
  if (front_ == back_) return std::nullopt;
  Item item(front_->first, front_->second);
  ++front_;
  return item;
}

std::optional<PendingIter::Item> PendingIter::next_back() {
  if (front_ == back_) return std::nullopt;
  --back_;
  return Item(back_->first, back_->second);
}

// ---- PreloadedIndexRange ----

const PackedDocument* PreloadedIndexRange::get(
    TransactionReadSet& reads, const TransactionLimits& limits,
    const std::optional<value::QuorvaValue>& value) const {
  std::vector<std::optional<value::QuorvaValue>> key{value};
  Interval interval = Interval::prefix(BinaryKey(value::values_to_bytes(key)));
  reads.record_indexed_directly(TabletIndexName::create(tablet_id_, index_descriptor_),
                                common::types::IndexedFields({indexed_field_}), std::move(interval),
                                limits);
  auto it = range_.find(value);
  return it == range_.end() ? nullptr : &it->second;
}

// ---- TransactionIndex ----

TransactionIndex::TransactionIndex(indexing::IndexRegistry index_registry,
                                   indexing::DatabaseIndexSnapshot database_index_snapshot,
                                   TransactionTextSnapshotPtr text_index_snapshot)
    : index_registry_(std::move(index_registry)),
      database_index_snapshot_(std::move(database_index_snapshot)),
      text_index_snapshot_(std::move(text_index_snapshot)) {
  QUORVA_CHECK(text_index_snapshot_ != nullptr, "TransactionIndex without a text search service");
}

sync_types::Timestamp TransactionIndex::timestamp() const {
  return database_index_snapshot_.index_reader()->timestamp();
}

PendingIter TransactionIndex::pending_iter_for_interval(const TabletIndexName& index_name,
                                                        const IndexName& printable_index_name,
                                                        const Interval& interval) const {
  std::optional<Index> index;
  try {
    index.emplace(index_registry_.require_enabled(index_name, printable_index_name));
  } catch (const errors::Error&) {
    // Every table has these two; a table created by this transaction may not have them enabled
    // in the registry yet, and then it has no pending entries to show.
    if (index_name.is_by_id_or_creation_time()) return PendingIter();
    throw;
  }
  const TransactionIndexMap* map = database_index_updates_.find(index->id());
  if (map == nullptr) return PendingIter();
  return PendingIter(*map, interval);
}

std::optional<TransactionIndexMap> TransactionIndex::pending_writes_for_by_id_index(
    const value::TabletId& tablet_id) const {
  const Index* by_id = index_registry_.get_enabled(TabletIndexName::by_id(tablet_id));
  if (by_id == nullptr) return std::nullopt;
  const TransactionIndexMap* map = database_index_updates_.find(by_id->id());
  if (map == nullptr) return std::nullopt;
  return *map;
}

runtime::Future<std::vector<LazyIndexPageResult>> TransactionIndex::range_no_deps(
    std::vector<const RangeRequest*> requests) {
  const size_t n = requests.size();
  // First pass: point reads of keys this transaction wrote need no snapshot read at all.
  std::vector<std::optional<LazyIndexPageResult>> slots(n);
  std::vector<const RangeRequest*> snapshot_requests;
  for (size_t i = 0; i < n; ++i) {
    const RangeRequest& request = *requests[i];
    if (!request.interval.is_singleton()) {
      snapshot_requests.push_back(&request);
      continue;
    }
    std::optional<PendingIter::Item> first;
    try {
      PendingIter pending = pending_iter_for_interval(
          request.index_name, request.printable_index_name, request.interval);
      first = pending.next();
      if (first && pending.next()) {
        slots[i].emplace(errors::Error("Expected singleton range to have at most one result"));
        continue;
      }
    } catch (const errors::Error& e) {
      slots[i].emplace(e);
      continue;
    }
    if (!first) {
      snapshot_requests.push_back(&request);
      continue;
    }
    LazyIndexPage page;
    if (first->second) {
      page.rows.push_back(LazyIndexRow{std::move(first->first),
                                       indexing::LazyDocument(std::move(*first->second)),
                                       WriteTimestamp::pending()});
    }
    slots[i].emplace(std::move(page));
  }

  std::vector<indexing::RangeAnswer> snapshot_results =
      co_await database_index_snapshot_.range_batch(snapshot_requests);

  std::vector<LazyIndexPageResult> out;
  out.reserve(n);
  size_t next_snapshot = 0;
  for (size_t i = 0; i < n; ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
      continue;
    }
    if (next_snapshot >= snapshot_results.size()) {
      out.emplace_back(errors::Error("fewer persistence results than expected"));
      continue;
    }
    indexing::RangeAnswer& answer = snapshot_results[next_snapshot++];
    if (auto* e = std::get_if<errors::Error>(&answer)) {
      out.emplace_back(std::move(*e));
      continue;
    }
    LazyIndexPageResult merged = co_await merge_page(
        *requests[i], std::move(std::get<indexing::IndexRangeResponse>(answer)));
    out.push_back(std::move(merged));
  }
  co_return out;
}

runtime::Future<LazyIndexPageResult> TransactionIndex::merge_page(
    const RangeRequest& request, indexing::IndexRangeResponse snapshot_page) {
  std::optional<PendingIter> pending_iter;
  try {
    pending_iter.emplace(pending_iter_for_interval(request.index_name, request.printable_index_name,
                                                   request.interval));
  } catch (const errors::Error& e) {
    co_return LazyIndexPageResult(e);
  }
  const bool asc = request.order == Order::Asc;
  const CursorPosition& cursor = snapshot_page.cursor;
  // A snapshot page that stopped early says nothing about the keys past its cursor: pending
  // entries there belong to a later page (merging them here would return them again, or let them
  // stand where the snapshot still has rows before them).
  auto next_pending = [&]() -> std::optional<PendingIter::Item> {
    std::optional<PendingIter::Item> item = asc ? pending_iter->next() : pending_iter->next_back();
    if (item && !up_to_cursor(item->first, cursor, request.order)) return std::nullopt;
    return item;
  };

  LazyIndexPage page;
  page.rows.reserve(snapshot_page.page.size());
  std::vector<indexing::IndexRangeEntry>& snapshot_rows = snapshot_page.page;
  size_t s = 0;
  std::optional<PendingIter::Item> p = next_pending();
  auto emit_pending = [&](PendingIter::Item item) {
    if (!item.second) return;  // a deletion hides whatever the snapshot had
    page.rows.push_back(LazyIndexRow{std::move(item.first),
                                     indexing::LazyDocument(std::move(*item.second)),
                                     WriteTimestamp::pending()});
  };
  auto emit_snapshot = [&](indexing::IndexRangeEntry& entry) {
    page.rows.push_back(LazyIndexRow{std::move(entry.key), std::move(entry.document),
                                     WriteTimestamp::committed(entry.ts)});
  };
  while (p || s < snapshot_rows.size()) {
    co_await runtime::consume_budget();
    if (p && s < snapshot_rows.size()) {
      auto c = p->first <=> snapshot_rows[s].key;
      if (!asc) c = 0 <=> c;
      if (c < 0) {
        emit_pending(std::move(*p));
        p = next_pending();
      } else if (c > 0) {
        emit_snapshot(snapshot_rows[s++]);
      } else {
        emit_pending(std::move(*p));
        ++s;
        p = next_pending();
      }
    } else if (p) {
      emit_pending(std::move(*p));
      p = next_pending();
    } else {
      emit_snapshot(snapshot_rows[s++]);
    }
  }
  if (!request.interval.contains_cursor(cursor)) co_return not_making_progress(request.interval);
  page.cursor = cursor;
  co_return page;
}

runtime::Future<std::vector<IndexRangeResult>> TransactionIndex::range_batch(
    std::vector<const RangeRequest*> requests) {
  std::vector<LazyIndexPageResult> pages = co_await range_no_deps(requests);
  const uint64_t max_bytes = transaction_max_read_size_bytes();
  std::vector<IndexRangeResult> out;
  out.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    if (auto* e = std::get_if<errors::Error>(&pages[i])) {
      out.emplace_back(std::move(*e));
      continue;
    }
    const RangeRequest& request = *requests[i];
    LazyIndexPage& page = std::get<LazyIndexPage>(pages[i]);
    IndexRangeResponse response;
    uint64_t total_bytes = 0;
    bool budget_stopped = false;
    for (LazyIndexRow& row : page.rows) {
      if (response.page.size() >= request.max_size) break;
      if (total_bytes >= max_bytes) {
        budget_stopped = true;
        break;
      }
      PackedDocument document = std::move(row.document).pack();
      total_bytes += document.size();
      response.page.push_back(IndexRangeRow{std::move(row.key), std::move(document), row.ts});
    }
    const bool cut = response.page.size() >= request.max_size || budget_stopped;
    if (!response.page.empty() && cut) {
      response.cursor = CursorPosition::after(BinaryKey(response.page.back().key.bytes()));
    } else {
      response.cursor = page.cursor;
    }
    if (!request.interval.contains_cursor(response.cursor)) {
      out.emplace_back(not_making_progress(request.interval));
      continue;
    }
    out.emplace_back(std::move(response));
  }
  co_return out;
}

void TransactionIndex::record_interval(TransactionReadSet& reads, const Index* index) const {
  Interval interval = Interval::all();
  if (index != nullptr) {
    common::index::IndexKey key({}, value::DeveloperDocumentId(index_registry_.index_table_number(),
                                                               index->id().internal_id()));
    interval = Interval::prefix(BinaryKey(std::move(key.to_bytes()).into_bytes()));
  }
  reads.record_indexed_derived(TabletIndexName::by_id(index_registry_.index_table()),
                               common::types::IndexedFields::by_id(), std::move(interval));
}

std::optional<Index> TransactionIndex::get_enabled(TransactionReadSet& reads,
                                                   const TabletIndexName& index_name) {
  const Index* index = index_registry_.get_enabled(index_name);
  record_interval(reads, index);
  return index != nullptr ? std::optional<Index>(*index) : std::nullopt;
}

std::optional<Index> TransactionIndex::get_pending(TransactionReadSet& reads,
                                                   const TabletIndexName& index_name) {
  const Index* index = index_registry_.get_pending(index_name);
  record_interval(reads, index);
  return index != nullptr ? std::optional<Index>(*index) : std::nullopt;
}

Index TransactionIndex::require_enabled(TransactionReadSet& reads,
                                        const TabletIndexName& index_name,
                                        const IndexName& printable_index_name) {
  Index index = index_registry_.require_enabled(index_name, printable_index_name);
  record_interval(reads, &index);
  return index;
}

runtime::Future<PreloadedIndexRange> TransactionIndex::preload_index_range(
    TransactionReadSet& reads, TabletIndexName index_name, IndexName printable_index_name,
    Interval interval) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "database::transaction_index::TransactionIndex::preload_index_range");
  Index index = require_enabled(reads, index_name, printable_index_name);
  const auto* db = std::get_if<indexing::IndexConfig::Database>(&index.config().v);
  if (db == nullptr) {
    throw errors::Error(fmt::format("{} isn't a database index", printable_index_name.display()));
  }
  const std::vector<value::FieldPath>& fields = db->spec.fields.fields();
  if (fields.size() != 1) throw errors::Error("Condition failed: `indexed_fields.len() == 1`");
  const value::FieldPath field = fields[0];

  PreloadedIndexRange::Range range;
  Interval remaining = interval;
  while (!remaining.is_empty()) {
    RangeRequest request{index_name, printable_index_name, remaining, Order::Asc, 512};
    std::vector<const RangeRequest*> batch{&request};
    std::vector<LazyIndexPageResult> results = co_await range_no_deps(std::move(batch));
    if (results.size() != 1) throw errors::Error("wrong number of results");
    if (auto* e = std::get_if<errors::Error>(&results[0])) throw std::move(*e);
    LazyIndexPage& page = std::get<LazyIndexPage>(results[0]);
    remaining = interval.split(page.cursor, Order::Asc).second;
    for (LazyIndexRow& row : page.rows) {
      PackedDocument document = std::move(row.document).pack();
      std::optional<value::QuorvaValue> key = document.value().get_path(field);
      if (!range.emplace(std::move(key), std::move(document)).second) {
        throw errors::Error(fmt::format("Index {} isn't unique", printable_index_name.display()));
      }
    }
  }
  co_return PreloadedIndexRange(field, printable_index_name.table(), index_name.table(),
                                index_name.descriptor(), std::move(range));
}

runtime::Future<TextSearchCandidates> TransactionIndex::search(TransactionReadSet& reads,
                                                               common::query::InternalSearch search,
                                                               TabletIndexName index_name,
                                                               SearchVersion version) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "database::transaction_index::TransactionIndex::search");
  if (index_registry_updated_) {
    throw errors::Error(
        "Text search and index registry update not allowed in the same transaction");
  }
  IndexName printable_index_name = search.printable_index_name();
  Index index = index_registry_.require_enabled(index_name, printable_index_name);
  std::vector<DocumentUpdate> pending = search_index_updates(index.id());
  TextSearchResult result = co_await text_index_snapshot_->search(
      index.shared_metadata(), std::move(search), version, std::move(pending));
  QUORVA_CHECK(result.reads != nullptr, "text search returned no reads");
  reads.record_search(index_name, result.reads);
  co_return std::move(result.results);
}

std::vector<DocumentUpdate> TransactionIndex::search_index_updates(
    const common::types::IndexId& index_id) const {
  std::vector<DocumentUpdate> out;
  if (const SearchUpdates* updates = search_index_updates_.find(index_id)) {
    out.reserve(updates->size());
    for (const auto& [seq, update] : *updates) out.push_back(update);
  }
  return out;
}

TransactionIndex::Update TransactionIndex::begin_update(
    std::optional<ResolvedDocument> old_document, std::optional<ResolvedDocument> new_document) {
  indexing::IndexRegistry checked = index_registry_;
  checked.update(old_document ? &*old_document : nullptr, new_document ? &*new_document : nullptr);
  return Update(*this, std::move(checked), std::move(old_document), std::move(new_document));
}

std::vector<common::persistence::DatabaseIndexUpdate> TransactionIndex::Update::apply() && {
  TransactionIndex& view = *index_;
  const ResolvedDocument* old_doc = old_document_ ? &*old_document_ : nullptr;
  const ResolvedDocument* new_doc = new_document_ ? &*new_document_ : nullptr;

  if (view.index_registry_.apply_verified_update(old_doc, new_doc)) {
    view.index_registry_updated_ = true;
    // An index created by this transaction has no committed rows: the snapshot must answer it
    // as empty rather than as unknown.
    if (old_doc == nullptr && new_doc != nullptr) {
      common::types::IndexId id(new_doc->developer_id().internal_id());
      const Index* created = view.index_registry_.enabled_index_by_index_id(id);
      if (created == nullptr) created = view.index_registry_.pending_index_by_index_id(id);
      if (created != nullptr) view.database_index_snapshot_.note_index_created(created->name());
    }
  }

  std::vector<common::persistence::DatabaseIndexUpdate> updates =
      view.index_registry_.index_updates(old_doc, new_doc);
  std::optional<PackedDocument> packed_new;
  if (new_doc != nullptr) packed_new = PackedDocument::pack(*new_doc);
  for (const auto& update : updates) {
    std::optional<PackedDocument> entry;
    if (const auto& id = update.value.document_id()) {
      QUORVA_CHECK(new_doc != nullptr,
                   fmt::format("Unexpected index update: {}", update.value.debug_string()));
      QUORVA_CHECK(*id == new_doc->id(), "Condition failed: `id == new_document.id()`");
      entry = packed_new;
    }
    TransactionIndexMap* map = view.database_index_updates_.find_mut(update.index_id);
    if (map == nullptr) {
      view.database_index_updates_.insert(update.index_id, TransactionIndexMap());
      map = view.database_index_updates_.find_mut(update.index_id);
    }
    map->insert_or_assign(update.key.to_bytes(), std::move(entry));
  }

  const ResolvedDocument* written = new_doc != nullptr ? new_doc : old_doc;
  if (written != nullptr) {
    for (const Index& text_index :
         view.index_registry_.text_indexes_by_table(written->id().tablet_id)) {
      SearchUpdates* list = view.search_index_updates_.find_mut(text_index.id());
      if (list == nullptr) {
        view.search_index_updates_.insert(text_index.id(), SearchUpdates());
        list = view.search_index_updates_.find_mut(text_index.id());
      }
      list->insert(list->size(), DocumentUpdate{written->id(), old_document_, new_document_});
    }
  }
  return updates;
}

TransactionIndex TransactionIndex::clone_for_snapshot_query() const {
  return TransactionIndex(index_registry_, database_index_snapshot_, text_index_snapshot_);
}

indexing::DatabaseIndexSnapshotCache TransactionIndex::into_cache() && {
  return std::move(database_index_snapshot_).into_cache();
}

}  // namespace quorva::database
