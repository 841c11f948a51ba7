#pragma once
// The document streams that feed a segment build or a delete merge. A build polls its stream on
// the build thread one item at a time, so that no more of the document log is in memory at once
// than the store's read holds (a page of `DEFAULT_DOCUMENTS_PAGE_SIZE` rows, and for revision
// pairs a chunk of `DOCUMENTS_IN_MEMORY` entries with their previous revisions), however many
// changes the build covers.
//
// A backfill piece's stream is the paged scan of the table's `by_id` index after the piece's
// cursor, up to its byte budget, followed by the changes since the previous piece to documents
// at or before that cursor (which earlier pieces hold), newest first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/document/resolved_document.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/stream.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "value/document_id.h"
#include "value/internal_id.h"
#include "value/table_name.h"

namespace quorva::search_index_workers {

// Where a backfill piece's table scan stopped, written when the scan ends (not when it fails):
// the `by_id` key after which the next piece resumes, or none at the end of the table.
struct TableScanCursorSlot {
  bool written = false;
  std::optional<std::vector<uint8_t>> cursor;
};

// Tests: runs after each page of a backfill's table scan is read (its number, from 1).
using PageHook = std::function<runtime::Future<void>(size_t)>;

// The `by_id` key of a document of the table numbered `table`, as the table scan orders it.
std::vector<uint8_t> by_id_key(value::TableNumber table, const value::InternalId& id);

// The documents of the table after `cursor` (from its start without one), in `by_id` order, each
// as a document log entry at the snapshot, read in pages of `VECTOR_INDEX_WORKER_PAGE_SIZE`
// documents. The stream ends after a short (or empty) page, or after the document whose
// `estimate` brings the bytes counted to `budget`; it then writes the slot: the key of the last
// document when it stopped inside a page, the last key of the page (none after a short one)
// otherwise.
common::persistence::BoxStream<common::persistence::DocumentLogEntry> incremental_table_scan_stream(
    common::persistence::PersistenceSnapshot snapshot, common::types::IndexId by_id,
    value::TabletId tablet,
    std::function<uint64_t(const common::document::ResolvedDocument&)> estimate, uint64_t budget,
    std::optional<std::vector<uint8_t>> cursor, std::shared_ptr<TableScanCursorSlot> slot,
    PageHook page_hook = nullptr);

namespace detail {

template <typename T>
class ThrottledStream final : public common::persistence::Stream<T> {
 public:
  ThrottledStream(common::persistence::BoxStream<T> inner,
                  std::shared_ptr<runtime::RateLimiter> limiter, uint32_t page)
      : inner_(std::move(inner)), limiter_(std::move(limiter)), page_(page) {}
  runtime::Future<std::optional<T>> next() override {
    if (pending_ == page_) co_await take();
    std::optional<T> item = co_await inner_->next();
    if (item) {
      ++pending_;
    } else if (pending_ > 0) {
      co_await take();
    }
    co_return item;
  }

 private:
  runtime::Future<void> take() {
    const uint32_t n = pending_;
    pending_ = 0;
    co_await runtime::until_n_ready(*limiter_, n, false);
  }
  common::persistence::BoxStream<T> inner_;
  std::shared_ptr<runtime::RateLimiter> limiter_;
  uint32_t page_;
  uint32_t pending_ = 0;
};

template <typename T>
class ChainedStream final : public common::persistence::Stream<T> {
 public:
  ChainedStream(common::persistence::BoxStream<T> first, common::persistence::BoxStream<T> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  runtime::Future<std::optional<T>> next() override {
    if (first_) {
      std::optional<T> item = co_await first_->next();
      if (item) co_return item;
      first_.reset();
    }
    co_return co_await second_->next();
  }

 private:
  common::persistence::BoxStream<T> first_;
  common::persistence::BoxStream<T> second_;
};

template <typename T, typename U>
class MappedStream final : public common::persistence::Stream<U> {
 public:
  MappedStream(common::persistence::BoxStream<T> inner, std::function<U(T)> f)
      : inner_(std::move(inner)), f_(std::move(f)) {}
  runtime::Future<std::optional<U>> next() override {
    std::optional<T> item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    co_return f_(std::move(*item));
  }

 private:
  common::persistence::BoxStream<T> inner_;
  std::function<U(T)> f_;
};

template <typename T>
class FilteredStream final : public common::persistence::Stream<T> {
 public:
  FilteredStream(common::persistence::BoxStream<T> inner, std::function<bool(const T&)> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}
  runtime::Future<std::optional<T>> next() override {
    while (true) {
      std::optional<T> item = co_await inner_->next();
      if (!item || keep_(*item)) co_return item;
    }
  }

 private:
  common::persistence::BoxStream<T> inner_;
  std::function<bool(const T&)> keep_;
};

}  // namespace detail

// `stream` read no faster than `limiter` allows: every `page` rows (and the rows left at the
// end) take as many cells, waiting for them before the next row is read. `page` is capped to
// the limiter's burst.
template <typename T>
common::persistence::BoxStream<T> throttled(common::persistence::BoxStream<T> stream,
                                            std::shared_ptr<runtime::RateLimiter> limiter,
                                            uint32_t page) {
  if (!limiter) return stream;
  const uint32_t cells = std::max<uint32_t>(1, std::min(page, limiter->burst_size()));
  return std::make_unique<detail::ThrottledStream<T>>(std::move(stream), std::move(limiter), cells);
}

// The items of `first`, then those of `second` (which is not read before `first` ends).
template <typename T>
common::persistence::BoxStream<T> chained(common::persistence::BoxStream<T> first,
                                          common::persistence::BoxStream<T> second) {
  return std::make_unique<detail::ChainedStream<T>>(std::move(first), std::move(second));
}

template <typename T, typename U>
common::persistence::BoxStream<U> mapped(common::persistence::BoxStream<T> stream,
                                         std::function<U(T)> f) {
  return std::make_unique<detail::MappedStream<T, U>>(std::move(stream), std::move(f));
}

template <typename T>
common::persistence::BoxStream<T> filtered(common::persistence::BoxStream<T> stream,
                                           std::function<bool(const T&)> keep) {
  return std::make_unique<detail::FilteredStream<T>>(std::move(stream), std::move(keep));
}

// The changes of `log` (a walk of the table's document log, newest first) to documents whose
// `by_id` key is at or before `cursor` in byte order (a key that is a prefix of the other counts
// as before); with `newest_only`, only the first change met of each document.
template <typename Change>
common::persistence::BoxStream<Change> changes_at_or_before(
    common::persistence::BoxStream<Change> log, value::TableNumber table,
    std::vector<uint8_t> cursor, bool newest_only,
    std::function<const value::InternalDocumentId&(const Change&)> id_of) {
  auto seen = std::make_shared<std::set<value::InternalId>>();
  return filtered<Change>(std::move(log), [table, cursor = std::move(cursor), newest_only, seen,
                                           id_of = std::move(id_of)](const Change& c) {
    const value::InternalId& id = id_of(c).internal_id();
    if (by_id_key(table, id) > cursor) return false;
    return !newest_only || seen->insert(id).second;
  });
}

}  // namespace quorva::search_index_workers
