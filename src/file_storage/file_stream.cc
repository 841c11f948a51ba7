#include "file_storage/file_stream.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/mime/mime.h"

namespace quorva::file_storage {

ContentType ContentType::parse(std::string_view text) {
  if (!mime::parse_media_type(text).has_value()) {
    throw errors::Error(fmt::format("invalid media type: {}", text));
  }
  return ContentType(std::string(text));
}

std::optional<ContentRange> ContentRange::of(storage::RangeBound start, storage::RangeBound end,
                                             uint64_t size) {
  using Kind = storage::RangeBound::Kind;
  if (size == 0) return std::nullopt;
  uint64_t first = 0;
  switch (start.kind) {
    case Kind::Included:
      first = start.offset;
      break;
    case Kind::Excluded:
      if (start.offset == UINT64_MAX) throw errors::Error("invalid content range");
      first = start.offset + 1;
      break;
    case Kind::Unbounded:
      first = 0;
      break;
  }
  uint64_t last = size - 1;
  switch (end.kind) {
    case Kind::Included:
      last = end.offset;
      break;
    case Kind::Excluded:
      // An exclusive end of 0 selects nothing.
      if (end.offset == 0) throw errors::Error("invalid content range");
      last = end.offset - 1;
      break;
    case Kind::Unbounded:
      last = size - 1;
      break;
  }
  if (first > last || last >= size) throw errors::Error("invalid content range");
  return ContentRange{first, last, size};
}

std::string ContentRange::header_value() const {
  return fmt::format("bytes {}-{}/{}", first, last, complete_length);
}

namespace {

// Counts the bytes of the chunks it passes on; at the end of the inner stream, hands the count to
// every callback once.
class CompletionStream final : public storage::ByteStream {
 public:
  CompletionStream(storage::ByteStreamPtr inner, std::function<std::vector<OnComplete>()> take)
      : inner_(std::move(inner)), take_(std::move(take)) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<storage::StreamItem> item = co_await inner_->next();
    if (!item.has_value()) {
      done_ = true;
      for (auto& callback : take_()) callback(delivered_);
      co_return std::nullopt;
    }
    if (const auto* bytes = std::get_if<storage::Bytes>(&*item)) delivered_ += bytes->size();
    co_return item;
  }

 private:
  storage::ByteStreamPtr inner_;
  std::function<std::vector<OnComplete>()> take_;
  uint64_t delivered_ = 0;
  bool done_ = false;
};

}  // namespace

FileStream::FileStream(int64_t content_length, std::optional<ContentRange> content_range,
                       std::optional<ContentType> content_type, storage::ByteStreamPtr stream)
    : content_length_(content_length),
      content_range_(std::move(content_range)),
      content_type_(std::move(content_type)),
      completion_(std::make_shared<Completion>()) {
  // The stream may outlive this record (the HTTP layer takes it): it keeps the callbacks alive.
  auto held = completion_;
  stream_ = std::make_unique<CompletionStream>(
      std::move(stream), [held] { return std::exchange(held->callbacks, {}); });
}

void FileStream::add_on_complete(OnComplete callback) {
  completion_->callbacks.push_back(std::move(callback));
}

}  // namespace quorva::file_storage
