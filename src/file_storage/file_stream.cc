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
      if (start.offset == UINT64_MAX) throw errors::Error(InvalidContentRangeError());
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
      if (end.offset == 0) throw errors::Error(InvalidContentRangeError());
      last = end.offset - 1;
      break;
    case Kind::Unbounded:
      last = size - 1;
      break;
  }
  // A last byte past the end is served to the end, as HTTP ranges are.
  last = std::min(last, size - 1);
  if (first > last) throw errors::Error(InvalidContentRangeError());
  return ContentRange{first, last, size};
}

FileRange FileRange::resolved(uint64_t size) const {
  if (!suffix_length.has_value()) return *this;
  if (*suffix_length == 0 && size != 0) throw errors::Error(InvalidContentRangeError());
  return FileRange(storage::RangeBound::included(size - std::min(*suffix_length, size)),
                   storage::RangeBound::unbounded());
}

std::string ContentRange::header_value() const {
  return fmt::format("bytes {}-{}/{}", first, last, complete_length);
}

namespace {

// Counts the bytes of the chunks it passes on; at the end of the inner stream, or when dropped
// before it, hands the count to every callback once.
class CompletionStream final : public storage::ByteStream {
 public:
  CompletionStream(storage::ByteStreamPtr inner, std::shared_ptr<FileStreamCompletion> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  ~CompletionStream() override {
    // A callback's failure must not escape a destructor.
    try {
      finish();
    } catch (...) {
    }
  }

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<storage::StreamItem> item = co_await inner_->next();
    if (!item.has_value()) {
      finish();
      co_return std::nullopt;
    }
    if (const auto* bytes = std::get_if<storage::Bytes>(&*item))
      state_->bytes_sent += bytes->size();
    co_return item;
  }

 private:
  void finish() {
    if (std::exchange(done_, true)) return;
    for (auto& callback : std::exchange(state_->callbacks, {})) callback(state_->bytes_sent);
  }

  storage::ByteStreamPtr inner_;
  std::shared_ptr<FileStreamCompletion> state_;
  bool done_ = false;
};

}  // namespace

FileStream::FileStream(int64_t content_length, std::optional<ContentRange> content_range,
                       std::optional<ContentType> content_type, storage::ByteStreamPtr stream,
                       std::optional<value::Sha256Digest> sha256)
    : content_length_(content_length),
      content_range_(std::move(content_range)),
      content_type_(std::move(content_type)),
      sha256_(sha256),
      completion_(std::make_shared<FileStreamCompletion>()) {
  // The stream may outlive this record (the HTTP layer takes it): it keeps the callbacks alive.
  stream_ = std::make_unique<CompletionStream>(std::move(stream), completion_);
}

void FileStream::add_on_complete(OnComplete callback) {
  completion_->callbacks.push_back(std::move(callback));
}

}  // namespace quorva::file_storage
