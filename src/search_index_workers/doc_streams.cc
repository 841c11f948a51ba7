#include "search_index_workers/doc_streams.h"

#include "common/index/index_key.h"
#include "common/knobs/knobs.h"
#include "table_iteration/table_scan_cursor.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
namespace cp = common::persistence;
namespace ci = common::interval;

class TableScanStream final : public cp::Stream<cp::DocumentLogEntry> {
 public:
  TableScanStream(cp::PersistenceSnapshot snapshot, common::types::IndexId by_id,
                  value::TabletId tablet,
                  std::function<uint64_t(const common::document::ResolvedDocument&)> estimate,
                  uint64_t budget, std::optional<std::vector<uint8_t>> cursor,
                  std::shared_ptr<TableScanCursorSlot> slot, PageHook page_hook)
      : snapshot_(std::move(snapshot)),
        by_id_(by_id),
        tablet_(tablet),
        estimate_(std::move(estimate)),
        budget_(budget),
        start_(std::move(cursor)),
        slot_(std::move(slot)),
        page_hook_(std::move(page_hook)) {}

  runtime::Future<std::optional<cp::DocumentLogEntry>> next() override {
    if (done_) co_return std::nullopt;
    if (!started_) {
      started_ = true;
      page_size_ = std::max<size_t>(1, common::knobs::VECTOR_INDEX_WORKER_PAGE_SIZE.get());
      std::optional<ci::CursorPosition> start;
      if (start_) start = ci::CursorPosition::after(ci::BinaryKey(*start_));
      cursor_ = table_iteration::TableScanCursor(std::move(start));
    }
    if (full_) co_return finish();
    while (pos_ >= page_.size()) {
      if (at_end_) co_return finish();
      co_await read_page();
    }
    cp::IndexScanItem& item = page_[pos_++];
    bytes_ += estimate_(item.second.value);
    if (bytes_ >= budget_) {
      full_ = true;
      if (pos_ < page_.size()) stopped_at_ = item.first.bytes();
    }
    co_return cp::DocumentLogEntry{item.second.ts, item.second.value.id().internal_document_id(),
                                   std::move(item.second.value), item.second.prev_ts};
  }

 private:
  // The next page: the cursor's remaining interval, at most one page of documents, all at the
  // snapshot. A short page ends the table.
  runtime::Future<void> read_page() {
    page_.clear();
    pos_ = 0;
    {
      cp::BoxStream<cp::IndexScanItem> stream =
          snapshot_.index_scan(by_id_, tablet_, cursor_.interval(), cp::Order::Asc, page_size_);
      while (page_.size() < page_size_) {
        std::optional<cp::IndexScanItem> item = co_await stream->next();
        if (!item) break;
        page_.push_back(std::move(*item));
      }
    }
    at_end_ = page_.size() < page_size_;
    if (at_end_) {
      cursor_.advance(ci::CursorPosition::end());
    } else {
      cursor_.advance(ci::CursorPosition::after(ci::BinaryKey(page_.back().first.bytes())));
    }
    ++pages_;
    if (page_hook_) co_await page_hook_(pages_);
  }

  std::optional<cp::DocumentLogEntry> finish() {
    done_ = true;
    page_.clear();
    std::optional<std::vector<uint8_t>> cursor = std::move(stopped_at_);
    if (!cursor) {
      const ci::CursorPosition& position = *cursor_.index_key();
      if (!position.is_end()) cursor = position.after_key()->key;
    }
    slot_->cursor = std::move(cursor);
    slot_->written = true;
    return std::nullopt;
  }

  cp::PersistenceSnapshot snapshot_;
  common::types::IndexId by_id_;
  value::TabletId tablet_;
  std::function<uint64_t(const common::document::ResolvedDocument&)> estimate_;
  uint64_t budget_;
  std::optional<std::vector<uint8_t>> start_;
  std::shared_ptr<TableScanCursorSlot> slot_;
  PageHook page_hook_;

  bool started_ = false;
  bool done_ = false;
  bool at_end_ = false;
  bool full_ = false;
  size_t page_size_ = 1;
  size_t pages_ = 0;
  uint64_t bytes_ = 0;
  table_iteration::TableScanCursor cursor_;
  std::vector<cp::IndexScanItem> page_;
  size_t pos_ = 0;
  std::optional<std::vector<uint8_t>> stopped_at_;
};

}  // namespace

std::vector<uint8_t> by_id_key(value::TableNumber table, const value::InternalId& id) {
  return common::index::IndexKey({}, value::DeveloperDocumentId(table, id)).to_bytes().bytes();
}

cp::BoxStream<cp::DocumentLogEntry> incremental_table_scan_stream(
    cp::PersistenceSnapshot snapshot, common::types::IndexId by_id, value::TabletId tablet,
    std::function<uint64_t(const common::document::ResolvedDocument&)> estimate, uint64_t budget,
    std::optional<std::vector<uint8_t>> cursor, std::shared_ptr<TableScanCursorSlot> slot,
    PageHook page_hook) {
  return std::make_unique<TableScanStream>(std::move(snapshot), by_id, tablet, std::move(estimate),
                                           budget, std::move(cursor), std::move(slot),
                                           std::move(page_hook));
}

}  // namespace quorva::search_index_workers
