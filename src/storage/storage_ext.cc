#include "storage/storage_ext.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <limits>
#include <memory>

#include "common/errors/report.h"
#include "common/runtime/sync.h"
#include "common/tracing/span.h"

namespace quorva::storage {

namespace asio = boost::asio;
using common::tracing::LocalParentGuard;
using common::tracing::Span;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t start_of(RangeBound b) {
  switch (b.kind) {
    case RangeBound::Kind::Included:
      return b.offset;
    case RangeBound::Kind::Excluded:
      return saturating_add(b.offset, 1);
    case RangeBound::Kind::Unbounded:
      break;
  }
  return 0;
}

uint64_t end_of(RangeBound b) {
  switch (b.kind) {
    case RangeBound::Kind::Included:
      return saturating_add(b.offset, 1);
    case RangeBound::Kind::Excluded:
      return b.offset;
    case RangeBound::Kind::Unbounded:
      break;
  }
  return kMax;
}

int64_t as_length(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(n);
}

// The stream that resumes a range after its backend stream breaks.
class RetryingStream final : public ByteStream {
 public:
  RetryingStream(StoragePtr storage, FullyQualifiedObjectKey key, ByteStreamPtr stream,
                 uint64_t start, uint64_t end, int retries)
      : span_(Span::enter_with_local_parent("storage::stream_object_with_retries")),
        storage_(std::move(storage)),
        key_(std::move(key)),
        current_(std::move(stream)),
        start_(start),
        end_(end),
        left_(retries) {}

  runtime::Future<std::optional<StreamItem>> next() override {
    for (;;) {
      if (done_ || start_ + offset_ >= end_) co_return std::nullopt;
      std::optional<StreamItem> item = co_await current_->next();
      if (!item.has_value()) {
        done_ = true;
        co_return std::nullopt;
      }
      if (Bytes* bytes = std::get_if<Bytes>(&*item)) {
        offset_ += bytes->size();
        co_return item;
      }
      errors::Error error = std::get<errors::Error>(std::move(*item));
      if (left_ == 0) {
        done_ = true;
        co_return StreamItem(std::move(error));
      }
      error.context(fmt::format("failed while reading stream for {}. {} attempts remaining",
                                debug_string(key_), left_));
      (void)co_await errors::report_error(error);
      Span resume = Span::enter_with_parent(span_, "storage::resume_read");
      resume.add_property("attempts_remaining", std::to_string(left_));
      try {
        StorageGetStream resumed = co_await storage_->get_small_range(key_, start_ + offset_, end_);
        current_ = std::move(resumed.stream);
      } catch (errors::Error& e) {
        done_ = true;
        co_return StreamItem(std::move(e));
      }
      --left_;
    }
  }

 private:
  Span span_;
  StoragePtr storage_;
  FullyQualifiedObjectKey key_;
  ByteStreamPtr current_;
  uint64_t start_;
  uint64_t end_;
  int left_;
  uint64_t offset_ = 0;
  bool done_ = false;
};

// One piece of an exact range, read whole by its own task; the stream takes the chunks when the
// piece's turn comes.
struct Piece {
  std::vector<StreamItem> items;
  std::shared_ptr<runtime::AsyncEvent> ready = runtime::AsyncEvent::make();
};

runtime::Future<void> read_piece(StoragePtr storage, FullyQualifiedObjectKey key, uint64_t start,
                                 uint64_t end, std::shared_ptr<Piece> piece, Span span) {
  try {
    StorageGetStream s = co_await storage->get_small_range(key, start, end);
    {
      LocalParentGuard guard(span);
      s.stream =
          stream_object_with_retries(storage, key, std::move(s.stream), start, end, kReadRetries);
    }
    while (std::optional<StreamItem> item = co_await s.stream->next()) {
      const bool failed = std::holds_alternative<errors::Error>(*item);
      piece->items.push_back(std::move(*item));
      if (failed) break;
    }
  } catch (errors::Error& e) {
    piece->items.emplace_back(std::move(e));
  } catch (const std::exception& e) {
    piece->items.emplace_back(errors::Error(e.what()));
  }
  // The piece's spans end before the reader can take its bytes, so that they end within the
  // read's own span.
  span.end();
  piece->ready->set();
}

class ExactRangeStream final : public ByteStream {
 public:
  ExactRangeStream(StoragePtr storage, FullyQualifiedObjectKey key, uint64_t start, uint64_t end)
      : span_(Span::enter_with_local_parent("storage::get_fq_object_exact_range")),
        storage_(std::move(storage)),
        key_(std::move(key)),
        next_start_(start),
        end_(end) {}

  runtime::Future<std::optional<StreamItem>> next() override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // Keep up to 16 pieces started and not yet taken, in order.
      while (pieces_.size() < kReadConcurrency && next_start_ < end_) {
        const uint64_t piece_end = std::min(end_, saturating_add(next_start_, kReadPieceSize));
        auto piece = std::make_shared<Piece>();
        Span piece_span = Span::enter_with_parent(span_, "storage::read_piece");
        asio::co_spawn(
            ex, read_piece(storage_, key_, next_start_, piece_end, piece, std::move(piece_span)),
            asio::detached);
        pieces_.push_back(std::move(piece));
        next_start_ = piece_end;
      }
      if (pieces_.empty()) co_return std::nullopt;
      std::shared_ptr<Piece>& front = pieces_.front();
      co_await front->ready->wait();
      if (taken_ < front->items.size()) co_return std::move(front->items[taken_++]);
      pieces_.pop_front();
      taken_ = 0;
    }
  }

 private:
  Span span_;
  StoragePtr storage_;
  FullyQualifiedObjectKey key_;
  uint64_t next_start_;
  uint64_t end_;
  std::deque<std::shared_ptr<Piece>> pieces_;
  size_t taken_ = 0;
};

}  // namespace

ByteStreamPtr stream_object_with_retries(StoragePtr storage, FullyQualifiedObjectKey key,
                                         ByteStreamPtr stream, uint64_t start, uint64_t end,
                                         int retries) {
  return std::make_unique<RetryingStream>(std::move(storage), std::move(key), std::move(stream),
                                          start, end, retries);
}

runtime::Future<StorageGetStream> get_small_range_with_retries(const StoragePtr& storage,
                                                               const FullyQualifiedObjectKey& key,
                                                               uint64_t start, uint64_t end) {
  Span span = Span::enter_with_local_parent("storage::get_small_range_with_retries");
  StorageGetStream s = co_await storage->get_small_range(key, start, end);
  {
    LocalParentGuard guard(span);
    s.stream =
        stream_object_with_retries(storage, key, std::move(s.stream), start, end, kReadRetries);
  }
  co_return s;
}

StorageGetStream get_fq_object_exact_range(const StoragePtr& storage,
                                           const FullyQualifiedObjectKey& key, uint64_t start,
                                           uint64_t end) {
  if (start >= end) return StorageGetStream{0, stream_of({})};
  return StorageGetStream{as_length(end - start),
                          std::make_unique<ExactRangeStream>(storage, key, start, end)};
}

runtime::Future<std::optional<StorageGetStream>> get_fq_object_range(
    const StoragePtr& storage, const FullyQualifiedObjectKey& key, RangeBound start_bound,
    RangeBound end_bound) {
  Span span = Span::enter_with_local_parent("storage::get_fq_object_range");
  const uint64_t start = start_of(start_bound);
  const uint64_t end = end_of(end_bound);
  const uint64_t first_end = std::min(end, saturating_add(start, kReadPieceSize));
  if (start < first_end && storage->offers_small_range_and_total_size()) {
    std::optional<std::pair<StorageGetStream, uint64_t>> first;
    try {
      first = co_await storage->get_small_range_and_total_size(key, start, first_end);
    } catch (errors::Error& e) {
      if (e.find<InvalidGetRangeError>() != nullptr) co_return StorageGetStream{0, stream_of({})};
      throw;
    }
    if (!first.has_value()) co_return std::nullopt;
    auto& [s, total] = *first;
    const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(0, s.content_length));
    // The streams' spans belong to this read, on whatever thread it resumed.
    LocalParentGuard guard(span);
    ByteStreamPtr head = stream_object_with_retries(storage, key, std::move(s.stream), start,
                                                    start + n, kReadRetries);
    StorageGetStream rest =
        get_fq_object_exact_range(storage, key, std::min(total, start + n), std::min(total, end));
    co_return StorageGetStream{as_length(n) + rest.content_length,
                               chain_streams(std::move(head), std::move(rest.stream))};
  }
  std::optional<ObjectAttributes> attributes = co_await storage->get_fq_object_attributes(key);
  if (!attributes.has_value()) co_return std::nullopt;
  const uint64_t total = attributes->size;
  LocalParentGuard guard(span);
  co_return get_fq_object_exact_range(storage, key, std::min(total, start), std::min(total, end));
}

runtime::Future<std::optional<StorageGetStream>> get_fq_object(const StoragePtr& storage,
                                                               const FullyQualifiedObjectKey& key) {
  co_return co_await get_fq_object_range(storage, key, RangeBound::unbounded(),
                                         RangeBound::unbounded());
}

runtime::Future<std::optional<StorageGetStream>> get_range(const StoragePtr& storage,
                                                           const ObjectKey& key, RangeBound start,
                                                           RangeBound end) {
  FullyQualifiedObjectKey fq = storage->fully_qualified_key(key);
  co_return co_await get_fq_object_range(storage, fq, start, end);
}

runtime::Future<std::optional<StorageGetStream>> get(const StoragePtr& storage,
                                                     const ObjectKey& key) {
  co_return co_await get_range(storage, key, RangeBound::unbounded(), RangeBound::unbounded());
}

}  // namespace quorva::storage
