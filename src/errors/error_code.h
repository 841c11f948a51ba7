#pragma once
// The code of an error meant for a client. The code alone fixes the HTTP status, the status label
// of an operation's metrics, the server-error label, whether the error is a deterministic user
// error and the WebSocket close code; the per-code tables below hold those properties.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorva::errors {

// The commit timestamp of a conflicting write: nanoseconds since the Unix epoch. The database
// timestamp type of the sync layer converts to and from it.
struct WriteTimestamp {
  uint64_t nanos = 0;
  friend bool operator==(const WriteTimestamp&, const WriteTimestamp&) = default;
};

// The details an optimistic-concurrency conflict carries in its code.
struct OccDetails {
  std::optional<std::string> table_name;
  std::optional<std::string> document_id;
  std::optional<std::string> write_source;
  std::optional<std::string> component_path;
  // True for a conflict on a system table.
  bool is_system = false;
  std::optional<WriteTimestamp> write_ts;

  friend bool operator==(const OccDetails&, const OccDetails&) = default;
};

class ErrorCode {
 public:
  // In declared order: the position is the index of every per-code table.
  enum class Kind : uint8_t {
    BadRequest,
    Conflict,
    Unauthenticated,
    AuthUpdateFailed,
    Forbidden,
    NotFound,
    ClientDisconnect,
    RateLimited,
    Overloaded,
    FeatureTemporarilyUnavailable,
    RejectedBeforeExecution,
    OCC,
    PaginationLimit,
    OutOfRetention,
    OperationalInternalServerError,
    MisdirectedRequest,
    TooEarly,
  };
  static constexpr size_t kCount = 17;

  // A code without data. `Kind::OCC` given this way carries empty details.
  ErrorCode(Kind kind)  // NOLINT(google-explicit-constructor)
      : kind_(kind) {
    if (kind == Kind::OCC) occ_.emplace();
  }
  // An `OCC` code with its details.
  ErrorCode(OccDetails occ)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::OCC), occ_(std::move(occ)) {}

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The details of an `OCC` code, null for every other code.
  const OccDetails* occ() const { return occ_ ? &*occ_ : nullptr; }

  // Same code; two `OCC` codes only when all six fields are equal.
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

  // Maps an outside HTTP error status to a code: none below 400 or from 600 up.
  static std::optional<ErrorCode> from_http_status_code(uint16_t status);

  // The code's name; an `OCC` code prints as a record with its six fields.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const ErrorCode& c) {
    return os << c.debug_string();
  }

 private:
  Kind kind_;
  std::optional<OccDetails> occ_;
};

// Fixed per-code properties.
std::string_view code_name(ErrorCode::Kind kind);
uint16_t code_http_status(ErrorCode::Kind kind);
// The status label of an operation's metrics when it fails with this code.
std::string_view code_status_label(ErrorCode::Kind kind);
// The value of the "type" server-error label; none when the code is not a server error.
std::optional<std::string_view> code_server_error_label(ErrorCode::Kind kind);
bool code_is_deterministic_user_error(ErrorCode::Kind kind);
// The WebSocket close code (RFC 6455); none when a session closes without a frame.
std::optional<uint16_t> code_close_code(ErrorCode::Kind kind);

namespace detail {
// A text between double quotes with `"` and `\` escaped, for the debug forms.
std::string debug_quoted(std::string_view text);
}  // namespace detail

}  // namespace quorva::errors
