#pragma once
// A multipart/form-data body parser that takes the body in chunks as they arrive and hands out
// its entries one event at a time: an entry's head, pieces of its content, its end. The whole
// body and each entry's content can be bounded.
//
// A body is a preamble (ignored), entries each opened by a delimiter line "--{boundary}" and
// carrying header lines, an empty line and the content, then the closing "--{boundary}--" and an
// epilogue (ignored). Header values may not hold control characters other than tab; header names
// must be HTTP tokens.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorva::multipart {

enum class ErrorKind {
  UnknownField,
  IncompleteFieldData,
  IncompleteHeaders,
  ReadHeaderFailed,
  DecodeHeaderName,
  DecodeHeaderValue,
  IncompleteStream,
  FieldSizeExceeded,
  StreamSizeExceeded,
  StreamReadFailed,
  LockFailure,
  NoMultipart,
  DecodeContentType,
  NoBoundary,
};

struct Error {
  ErrorKind kind;
  std::string message;

  // Whether the error lies in the body or content type the sender gave (and not in this
  // server): every kind but UnknownField, StreamReadFailed and LockFailure.
  bool is_user_error() const;
};

// The messages of each kind, as `Error::message` holds them.
Error unknown_field_error(std::optional<std::string_view> name);
Error stream_read_error();

// The boundary of a "multipart/form-data" content type. Errors: DecodeContentType (no media
// type), NoMultipart (another type), NoBoundary (no or an empty boundary parameter).
std::variant<std::string, Error> parse_boundary(std::string_view content_type);

struct Limits {
  // Bytes of the whole body, preamble and epilogue included; none for no limit.
  std::optional<uint64_t> whole_stream;
  // Content bytes of one entry; none for no limit.
  std::optional<uint64_t> per_field;
};

// One entry's head.
struct Part {
  // From the Content-Disposition "form-data" parameters "name" and "filename" (their "name*" and
  // "filename*" forms of RFC 5987, in UTF-8 or ISO-8859-1, take precedence); none when absent or
  // when the disposition is not "form-data".
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  // The Content-Type header's value, trimmed; none without the header.
  std::optional<std::string> content_type;
  // Every header line in order: names lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct NeedMore {};
struct Chunk {
  std::string bytes;  // never empty
};
struct PartEnd {};
struct End {};
using Event = std::variant<NeedMore, Part, Chunk, PartEnd, End, Error>;

class Parser {
 public:
  Parser(std::string boundary, Limits limits);

  // More of the body. Input after the closing delimiter is ignored.
  void feed(std::string_view bytes);
  // The body has ended.
  void finish();

  // The next event. `NeedMore` asks for `feed` (or `finish`); after `End` or an `Error` every
  // call gives the same again. Content comes in `Chunk`s between an entry's `Part` and its
  // `PartEnd`.
  Event next();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  Event fail(Error error);
  Event parse_headers(std::string_view block);
  std::string_view pending() const { return std::string_view(buffer_).substr(pos_); }
  void consume(size_t n);

  std::string delimiter_;  // "\r\n--" + boundary
  Limits limits_;
  State state_ = State::Preamble;
  std::string buffer_;
  size_t pos_ = 0;
  uint64_t received_ = 0;
  uint64_t field_bytes_ = 0;
  bool finished_ = false;
  std::optional<std::string> field_name_;
  std::optional<Error> error_;
};

}  // namespace quorva::multipart
