#include "indexing/cache/index_reader.h"

#include <optional>
#include <utility>
#include <vector>

namespace quorva::indexing {

bool index_entry_eq(const IndexEntry& a, const IndexEntry& b) noexcept {
  return a.key == b.key && a.ts == b.ts && a.value == b.value;
}

bool index_page_eq(const IndexPage& a, const IndexPage& b) noexcept {
  if (a.first.size() != b.first.size() || !(a.second == b.second)) return false;
  for (size_t i = 0; i < a.first.size(); ++i) {
    if (!index_entry_eq(*a.first[i], *b.first[i])) return false;
  }
  return true;
}

namespace {

class IndexScanStream final : public common::persistence::Stream<ScannedEntry> {
 public:
  IndexScanStream(std::shared_ptr<IndexReader> reader, types::IndexId index_id,
                  value::TabletId tablet_id, Interval interval, Order order, size_t page_size)
      : reader_(std::move(reader)),
        index_id_(index_id),
        tablet_id_(tablet_id),
        remaining_(std::move(interval)),
        order_(order),
        page_size_(page_size) {}

  runtime::Future<std::optional<ScannedEntry>> next() override {
    while (true) {
      if (failed_) co_return std::nullopt;
      if (pos_ < page_.size()) {
        const IndexEntry& e = *page_[pos_];
        ScannedEntry out{e.key, e.ts, e.value};
        page_[pos_++].reset();
        co_return out;
      }
      if (remaining_.is_empty()) co_return std::nullopt;
      page_.clear();
      pos_ = 0;
      failed_ = true;  // stays set when the read throws: the error ends the stream
      IndexPage page =
          co_await reader_->index_page(index_id_, tablet_id_, remaining_, order_, page_size_);
      failed_ = false;
      // What lies beyond the last key read; nothing once the cursor is the end.
      remaining_ = remaining_.split(page.second, order_).second;
      page_ = std::move(page.first);
    }
  }

 private:
  std::shared_ptr<IndexReader> reader_;
  types::IndexId index_id_;
  value::TabletId tablet_id_;
  Interval remaining_;
  Order order_;
  size_t page_size_;
  std::vector<IndexEntryPtr> page_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

common::persistence::BoxStream<ScannedEntry> index_scan(std::shared_ptr<IndexReader> reader,
                                                        types::IndexId index_id,
                                                        value::TabletId tablet_id,
                                                        Interval interval, Order order,
                                                        size_t page_size) {
  return std::make_unique<IndexScanStream>(std::move(reader), index_id, tablet_id,
                                           std::move(interval), order, page_size);
}

}  // namespace quorva::indexing
