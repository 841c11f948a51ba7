#pragma once
// What a download of a stored file hands the HTTP layer: the byte stream with its length, its
// media type, the file's SHA-256 (whole-file streams only) and, for a range read, the content
// range; and the callbacks told how many bytes the stream delivered, each called exactly once:
// when the stream has yielded its last chunk, or when it is dropped before that (with the bytes
// delivered until then).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "storage/storage_ext.h"
#include "value/sha256.h"

namespace quorva::file_storage {

// A media type as a client sent it ("text/plain; charset=utf-8"), checked when made.
class ContentType {
 public:
  // Plain error "invalid media type: {text}" when the text is no media type.
  static ContentType parse(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const ContentType&, const ContentType&) = default;

 private:
  explicit ContentType(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The Content-Range of a byte range: first and last position (both inclusive) and the length of
// the whole object.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t complete_length = 0;

  // The range `start`..`end` of an object of `size` bytes, its end cut at the object's end; none
  // for an empty object. A range that selects no byte of the object fails with "invalid content range"
  // (`InvalidContentRangeError`).
  static std::optional<ContentRange> of(storage::RangeBound start, storage::RangeBound end,
                                        uint64_t size);
  // "bytes {first}-{last}/{complete_length}".
  std::string header_value() const;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The refusal of a range that selects no byte of a non-empty file ("invalid content range");
// the HTTP layer answers it 416.
class InvalidContentRangeError final : public errors::ErrorObjectBase<InvalidContentRangeError> {
 public:
  std::string display() const override { return "invalid content range"; }
};

// The bytes a range download asks for: from `start` to `end`, or, with `suffix_length`, the last
// that many bytes of the file (all of it when it is shorter; none selected for 0).
struct FileRange {
  storage::RangeBound start;
  storage::RangeBound end;
  std::optional<uint64_t> suffix_length;

  FileRange() = default;
  FileRange(storage::RangeBound s, storage::RangeBound e) : start(s), end(e) {}
  static FileRange last(uint64_t n) {
    FileRange r;
    r.suffix_length = n;
    return r;
  }
  // The range as bounds over a file of `size` bytes; a suffix of 0 fails "invalid content
  // range" (when the file is not empty).
  FileRange resolved(uint64_t size) const;
};

using OnComplete = std::function<void(uint64_t delivered)>;

// The callbacks of a file stream and the bytes it has delivered, shared with its byte stream.
struct FileStreamCompletion {
  std::vector<OnComplete> callbacks;
  uint64_t bytes_sent = 0;
};

class FileStream {
 public:
  FileStream(int64_t content_length, std::optional<ContentRange> content_range,
             std::optional<ContentType> content_type, storage::ByteStreamPtr stream,
             std::optional<value::Sha256Digest> sha256 = std::nullopt);
  FileStream(FileStream&&) noexcept = default;
  FileStream& operator=(FileStream&&) noexcept = default;

  int64_t content_length() const noexcept { return content_length_; }
  const std::optional<ContentRange>& content_range() const noexcept { return content_range_; }
  const std::optional<ContentType>& content_type() const noexcept { return content_type_; }
  const std::optional<value::Sha256Digest>& sha256() const noexcept { return sha256_; }
  // The bytes the stream has yielded so far.
  uint64_t bytes_sent() const noexcept { return completion_->bytes_sent; }

  // Registered callbacks run, in order, on the task that reads the stream's end or drops it.
  void add_on_complete(OnComplete callback);
  // The bytes. Taking it leaves the file stream without one; the callbacks stay attached.
  storage::ByteStream& stream() { return *stream_; }
  storage::ByteStreamPtr take_stream() { return std::move(stream_); }

 private:
  int64_t content_length_;
  std::optional<ContentRange> content_range_;
  std::optional<ContentType> content_type_;
  std::optional<value::Sha256Digest> sha256_;
  std::shared_ptr<FileStreamCompletion> completion_;
  storage::ByteStreamPtr stream_;
};

}  // namespace quorva::file_storage
