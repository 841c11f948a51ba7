#include "table_iteration/table_iterator.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "common/runtime/join_set.h"

namespace quorva::table_iteration {

// One scan of one table (`stream_documents_in_table_by_index`). Page by page: read the page at the
// newest timestamp and keep the entries unchanged since the snapshot; walk the log over the time
// since the previous page and hold the snapshot revisions of the documents changed in it in
// `skipped_keys` until the cursor passes their snapshot keys; hand out the merged page.
//
// Invariants: the walked windows of one iterator follow one another without gaps, so every change
// after the snapshot is seen by exactly one walk, and through `seen_ids_` only a document's first
// change counts (its previous revision is the snapshot revision). Pages cover (page_start, cursor]
// ranges that follow one another, so the output is in ascending key order.
class TableScan final : public FusedStream<KeyedDocument> {
 public:
  TableScan(MultiTableIterator& iterator, TabletId tablet_id, IndexId index_id,
            IndexedFields indexed_fields, TableScanCursor cursor)
      : it_(iterator),
        tablet_id_(tablet_id),
        index_id_(index_id),
        indexed_fields_(std::move(indexed_fields)),
        cursor_(std::move(cursor)) {
    if (it_.scanning_) {
      throw errors::Error("Condition failed: a MultiTableIterator runs one scan at a time");
    }
    it_.scanning_ = true;
  }
  ~TableScan() override {
    it_.scanning_ = false;
    if (prefetch_) prefetch_->handle->shutdown();
  }

 protected:
  Future<std::optional<KeyedDocument>> step() override {
    if (!started_) {
      co_await start();
      started_ = true;
    }
    while (true) {
      if (page_out_) {
        std::optional<KeyedDocument> item = co_await page_out_->next();
        if (item) {
          co_await runtime::consume_budget();
          co_return item;
        }
        page_out_.reset();
        if (cursor_.index_key()->is_end()) {
          if (!skipped_keys_.empty()) {
            throw errors::Error("Condition failed: `skipped_keys.is_empty()`");
          }
          co_return std::nullopt;
        }
      }
      co_await next_page();
    }
  }

 private:
  const TableIteratorInner& inner() const { return it_.inner_; }

  // Takes over what earlier scans of this iterator recorded for the table.
  Future<void> start() {
    auto registered = it_.buffered_documents_.find(tablet_id_);
    if (registered == it_.buffered_documents_.end()) {
      if (it_.end_ts_ != inner().snapshot_ts) {
        throw errors::Error(fmt::format(
            "this MultiTableIterator has already advanced from {} to {}, but it has no buffered "
            "documents for table {}",
            inner().snapshot_ts.display(), it_.end_ts_.display(), tablet_id_.display()));
      }
      co_return;
    }
    std::vector<IdPrevTs> changed;
    for (const auto& [internal_id, prev] : registered->second) {
      seen_ids_.insert(internal_id);
      if (prev) changed.emplace_back(InternalDocumentId(tablet_id_, internal_id), *prev);
    }
    BoxStream<LatestDocument> revisions =
        inner().load_revisions_at_snapshot_ts(cp::stream_from_vector(std::move(changed)));
    while (true) {
      std::optional<LatestDocument> revision = co_await revisions->next();
      if (!revision) break;
      IndexKeyBytes key = common::index::index_key_bytes(
          revision->value.value(), indexed_fields_.fields(), revision->value.developer_id());
      skipped_keys_.insert(std::move(key), revision->ts, std::move(revision->value),
                           revision->prev_ts);
    }
  }

  // The next index page, read while the one before it is handed out: once a page is read, the
  // read of the page after it starts at once on a task of its own (with copies of what it reads
  // with), so that the persistence reads it while this scan merges and hands out the current one.
  // Reading a page earlier only gives it an earlier timestamp, never before the page before it:
  // the log walk of `next_page` covers whatever changed since.
  struct PrefetchedPage {
    std::optional<IndexPageRead> page;
    TableScanCursor cursor;
    std::exception_ptr error;
    std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  };
  struct Prefetch {
    std::shared_ptr<PrefetchedPage> state;
    std::unique_ptr<runtime::SpawnHandle> handle;
  };

  static Future<void> read_ahead(TableIteratorInner inner, IndexId index_id, TabletId tablet_id,
                                 std::shared_ptr<PrefetchedPage> state) {
    try {
      IndexPageRead page = co_await inner.fetch_page(index_id, tablet_id, state->cursor);
      state->page.emplace(std::move(page));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done->set();
  }

  void start_prefetch() {
    if (!cursor_.index_key() || cursor_.index_key()->is_end() || !inner().runtime) return;
    auto state = std::make_shared<PrefetchedPage>();
    state->cursor = cursor_;
    Future<void> work = read_ahead(inner(), index_id_, tablet_id_, state);
    std::unique_ptr<runtime::SpawnHandle> handle =
        inner().runtime->spawn("table_iterator_read_ahead", std::move(work));
    prefetch_.emplace(Prefetch{std::move(state), std::move(handle)});
  }

  Future<IndexPageRead> take_page() {
    if (!prefetch_) co_return co_await inner().fetch_page(index_id_, tablet_id_, cursor_);
    std::shared_ptr<PrefetchedPage> state = prefetch_->state;
    if (!state->done->is_set()) co_await state->done->wait();
    prefetch_->handle->detach();
    prefetch_.reset();
    if (state->error) std::rethrow_exception(state->error);
    cursor_ = state->cursor;
    co_return std::move(*state->page);
  }

  Future<void> next_page() {
    const std::optional<CursorPosition> page_start = cursor_.index_key();
    IndexPageRead page = co_await take_page();
    start_prefetch();
    const RepeatableTimestamp new_end_ts = page.ts;
    if (new_end_ts < it_.end_ts_) {
      throw errors::Error("Condition failed: `*new_end_ts >= self.end_ts`");
    }
    if (!cursor_.index_key()) throw errors::Error("cursor after page should not be empty");
    const CursorPosition& cursor = *cursor_.index_key();

    // Entries changed after the snapshot show neither the snapshot key nor its contents: their
    // snapshot revisions come from the log walk below.
    IterationDocuments::Docs page_docs;
    for (auto& [key, latest] : page.entries) {
      if (latest.ts > inner().snapshot_ts.ts()) continue;
      page_docs.emplace(
          std::piecewise_construct, std::forward_as_tuple(std::move(key)),
          std::forward_as_tuple(latest.ts,
                                IterationDocument::full(std::move(latest.value), latest.prev_ts)));
    }

    co_await inner().fetch_skipped_keys(tablet_id_, indexed_fields_, page_start, it_.end_ts_,
                                        new_end_ts, skipped_keys_, seen_ids_,
                                        it_.buffered_documents_);
    if (!skipped_keys_.empty() &&
        cursor_has_walked(page_start, skipped_keys_.docs().begin()->first)) {
      throw errors::Error(
          "Condition failed: `!cursor_has_walked(page_start.as_ref(), first_skipped_key)`");
    }
    it_.end_ts_ = new_end_ts;

    // The held snapshot revisions whose keys this page covers leave with it.
    std::vector<IndexKeyBytes> passed;
    for (const auto& [key, entry] : skipped_keys_.docs()) {
      if (!cursor.is_end() &&
          common::interval::compare_keys(key.as_span(), cursor.after_key()->bytes()) > 0) {
        break;
      }
      passed.push_back(key);
    }
    for (IndexKeyBytes& key : passed) {
      auto entry = skipped_keys_.remove(key);
      if (!entry) throw errors::Error("skipped_keys should be nonempty");
      // The snapshot revision wins over a page entry under the same key.
      page_docs.insert_or_assign(std::move(key), std::move(*entry));
    }
    IterationDocuments merged(std::move(page_docs));
    check_page(merged, page_start, cursor);
    page_out_ = inner().reload_revisions_at_snapshot_ts(std::move(merged));
  }

  void check_page(const IterationDocuments& merged, const std::optional<CursorPosition>& page_start,
                  const CursorPosition& cursor) const {
    std::set<InternalId> ids;
    for (const auto& [key, entry] : merged.docs()) {
      ids.insert(entry.second.internal_document_id().internal_id());
    }
    if (ids.size() != merged.size()) {
      throw errors::Error("duplicate id in table iterator " + merged.debug_string());
    }
    for (const auto& [key, entry] : merged.docs()) {
      if (entry.first > inner().snapshot_ts.ts()) {
        throw errors::Error("document after snapshot in table iterator " + merged.debug_string());
      }
    }
    for (const auto& [key, entry] : merged.docs()) {
      const bool after_start =
          !page_start ||
          (!page_start->is_end() &&
           common::interval::compare_keys(key.as_span(), page_start->after_key()->bytes()) > 0);
      const bool within_cursor =
          cursor.is_end() ||
          common::interval::compare_keys(key.as_span(), cursor.after_key()->bytes()) <= 0;
      if (!after_start || !within_cursor) {
        throw errors::Error("document outside page in table iterator " + merged.debug_string());
      }
    }
  }

  MultiTableIterator& it_;
  TabletId tablet_id_;
  IndexId index_id_;
  IndexedFields indexed_fields_;
  TableScanCursor cursor_;
  IterationDocuments skipped_keys_;
  std::set<InternalId> seen_ids_;
  bool started_ = false;
  BoxStream<KeyedDocument> page_out_;
  std::optional<Prefetch> prefetch_;
};

namespace {

TableScanCursor by_id_cursor(const std::optional<value::ResolvedDocumentId>& start_after) {
  if (!start_after) return TableScanCursor();
  common::index::IndexKey key({}, start_after->developer_id);
  return TableScanCursor(
      CursorPosition::after(common::interval::BinaryKey(std::move(key).to_bytes().into_bytes())));
}

// The documents of a keyed scan without their keys.
class DocumentsOnly final : public FusedStream<LatestDocument> {
 public:
  explicit DocumentsOnly(BoxStream<KeyedDocument> inner) : inner_(std::move(inner)) {}

 protected:
  Future<std::optional<LatestDocument>> step() override {
    std::optional<KeyedDocument> item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    co_return std::move(item->second);
  }

 private:
  BoxStream<KeyedDocument> inner_;
};

// A scan over an iterator the stream owns; hands the iterator back at the end when asked to.
class OwningScan final : public FusedStream<MultiTableIterator::DocumentOrIterator> {
 public:
  OwningScan(MultiTableIterator iterator, TabletId tablet_id, IndexId by_id,
             std::optional<value::ResolvedDocumentId> start_after)
      : iterator_(std::make_unique<MultiTableIterator>(std::move(iterator))),
        scan_(iterator_->stream_documents_in_table(tablet_id, by_id, std::move(start_after))) {}

 protected:
  Future<std::optional<MultiTableIterator::DocumentOrIterator>> step() override {
    if (!scan_) co_return std::nullopt;
    std::optional<LatestDocument> doc = co_await scan_->next();
    if (doc) co_return MultiTableIterator::DocumentOrIterator(std::move(*doc));
    scan_.reset();  // the scan lets go of the iterator before it is handed back
    co_return MultiTableIterator::DocumentOrIterator(std::move(*iterator_));
  }

 private:
  // Declared first: the scan refers to it and goes first.
  std::unique_ptr<MultiTableIterator> iterator_;
  BoxStream<LatestDocument> scan_;
};

// `TableIterator::stream_documents_in_table`: the documents of an owned one-table iterator.
class SingleTableScan final : public FusedStream<LatestDocument> {
 public:
  SingleTableScan(MultiTableIterator iterator, TabletId tablet_id, IndexId by_id,
                  std::optional<value::ResolvedDocumentId> start_after)
      : iterator_(std::make_unique<MultiTableIterator>(std::move(iterator))),
        scan_(iterator_->stream_documents_in_table(tablet_id, by_id, std::move(start_after))) {}

 protected:
  Future<std::optional<LatestDocument>> step() override { co_return co_await scan_->next(); }

 private:
  std::unique_ptr<MultiTableIterator> iterator_;
  BoxStream<LatestDocument> scan_;
};

}  // namespace

MultiTableIterator::MultiTableIterator(TableIteratorInner inner,
                                       const std::vector<TabletId>& tables)
    : inner_(std::move(inner)), end_ts_(inner_.snapshot_ts) {
  for (const TabletId& t : tables) buffered_documents_.try_emplace(t);
}

BoxStream<LatestDocument> MultiTableIterator::stream_documents_in_table(
    TabletId tablet_id, IndexId by_id, std::optional<value::ResolvedDocumentId> start_after) {
  return std::make_unique<DocumentsOnly>(stream_documents_in_table_by_index(
      tablet_id, by_id, IndexedFields::by_id(), by_id_cursor(start_after)));
}

BoxStream<KeyedDocument> MultiTableIterator::stream_documents_in_table_by_index(
    TabletId tablet_id, IndexId index_id, IndexedFields indexed_fields, TableScanCursor cursor) {
  return std::make_unique<TableScan>(*this, tablet_id, index_id, std::move(indexed_fields),
                                     std::move(cursor));
}

BoxStream<MultiTableIterator::DocumentOrIterator>
MultiTableIterator::into_stream_documents_in_table(
    MultiTableIterator iterator, TabletId tablet_id, IndexId by_id,
    std::optional<value::ResolvedDocumentId> start_after) {
  return std::make_unique<OwningScan>(std::move(iterator), tablet_id, by_id,
                                      std::move(start_after));
}

void MultiTableIterator::unregister_table(TabletId tablet_id) {
  if (buffered_documents_.erase(tablet_id) == 0) {
    throw errors::Error("unregister_table on an unknown table");
  }
}

TableIterator::TableIterator(runtime::RuntimePtr runtime, cp::PersistenceReaderPtr persistence,
                             cp::RetentionValidatorPtr retention_validator, size_t page_size,
                             RepeatableTimestamp snapshot_ts)
    : inner_{std::move(runtime), std::move(persistence), std::move(retention_validator), page_size,
             snapshot_ts} {
  if (page_size == 0) throw errors::Error("Condition failed: `page_size > 0`");
}

MultiTableIterator TableIterator::multi(const std::vector<TabletId>& tables) const {
  return MultiTableIterator(inner_, tables);
}

BoxStream<LatestDocument> TableIterator::stream_documents_in_table(
    TabletId tablet_id, IndexId by_id, std::optional<value::ResolvedDocumentId> start_after) const {
  return std::make_unique<SingleTableScan>(multi({tablet_id}), tablet_id, by_id,
                                           std::move(start_after));
}

}  // namespace quorva::table_iteration
