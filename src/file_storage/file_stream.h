#pragma once
// What a download of a stored file hands the HTTP layer: the byte stream with its length, its
// media type and, for a range read, the content range; and the callbacks told how many bytes the
// stream delivered once it has yielded its last chunk (a stream dropped before its end calls
// none).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "storage/storage_ext.h"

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

  // The range `start`..`end` of an object of `size` bytes; none for an empty object. A range
  // that selects no byte of the object fails with the plain error "invalid content range".
  static std::optional<ContentRange> of(storage::RangeBound start, storage::RangeBound end,
                                        uint64_t size);
  // "bytes {first}-{last}/{complete_length}".
  std::string header_value() const;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The bytes a range download asks for.
struct FileRange {
  storage::RangeBound start;
  storage::RangeBound end;
};

using OnComplete = std::function<void(uint64_t delivered)>;

class FileStream {
 public:
  FileStream(int64_t content_length, std::optional<ContentRange> content_range,
             std::optional<ContentType> content_type, storage::ByteStreamPtr stream);
  FileStream(FileStream&&) noexcept = default;
  FileStream& operator=(FileStream&&) noexcept = default;

  int64_t content_length() const noexcept { return content_length_; }
  const std::optional<ContentRange>& content_range() const noexcept { return content_range_; }
  const std::optional<ContentType>& content_type() const noexcept { return content_type_; }

  // Registered callbacks run, in order, on the task that reads the stream's end.
  void add_on_complete(OnComplete callback);
  // The bytes. Taking it leaves the file stream without one; the callbacks stay attached.
  storage::ByteStream& stream() { return *stream_; }
  storage::ByteStreamPtr take_stream() { return std::move(stream_); }

 private:
  struct Completion {
    std::vector<OnComplete> callbacks;
  };
  int64_t content_length_;
  std::optional<ContentRange> content_range_;
  std::optional<ContentType> content_type_;
  std::shared_ptr<Completion> completion_;
  storage::ByteStreamPtr stream_;
};

}  // namespace quorva::file_storage
