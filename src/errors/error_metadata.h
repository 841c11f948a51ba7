#pragma once
// The tag an error meant for a client carries in its error value: a code, a stable CamelCase tag
// (`short_msg`), a user-facing message (`msg`) and the name of the service that has already
// reported it to the error tracker (`source`). An error value without one is an internal error.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "errors/close_frame.h"
#include "errors/error_code.h"
#include "errors/error_text.h"
#include "errors/occ_info.h"

namespace quorva::metrics {
// The counter type of the metrics library (metrics/registry.h), declared here so that users of
// the metadata need not include the registry.
template <typename V>
class SingleMetric;
class CounterValue;
}  // namespace quorva::metrics

namespace quorva::errors {

// The tag and message of an internal error, shared with errors that carry no metadata.
inline constexpr std::string_view kInternalServerErrorTag = "InternalServerError";
inline constexpr std::string_view kInternalServerErrorMsg =
    "Your request couldn't be completed. Try again later.";
inline constexpr std::string_view kOccTag = "OptimisticConcurrencyControlFailure";

// Levels of the error tracker. `error` is only used for errors without metadata.
enum class TrackerLevel { info, warning, error };
std::string_view tracker_level_name(TrackerLevel level);

// Whether and how to report an error to the error tracker. No sample rate: report every occurrence;
// otherwise the fraction of occurrences to report, in (0, 1].
struct TrackerReport {
  TrackerLevel level;
  std::optional<double> sample_rate;
  friend bool operator==(const TrackerReport&, const TrackerReport&) = default;
};

class ErrorMetadata final : public ErrorObjectBase<ErrorMetadata> {
 public:
  ErrorMetadata(ErrorCode code, ErrorText short_msg, ErrorText msg)
      : code(std::move(code)), short_msg(std::move(short_msg)), msg(std::move(msg)) {}

  ErrorCode code;
  ErrorText short_msg;
  ErrorText msg;
  // Set by the reporter once it has reported this error.
  std::optional<std::string> source;

  static ErrorMetadata bad_request(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::BadRequest, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata conflict(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::Conflict, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata unauthenticated(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::Unauthenticated, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata auth_update_failed(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::AuthUpdateFailed, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata forbidden(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::Forbidden, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata not_found(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::NotFound, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata client_disconnect(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::ClientDisconnect, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata rate_limited(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::RateLimited, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata overloaded(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::Overloaded, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata feature_temporarily_unavailable(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::FeatureTemporarilyUnavailable, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata rejected_before_execution(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::RejectedBeforeExecution, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata pagination_limit(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::PaginationLimit, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata out_of_retention() {
    return {ErrorCode::Kind::OutOfRetention, ErrorText::from_static(kInternalServerErrorTag),
            ErrorText::from_static(kInternalServerErrorMsg)};
  }
  static ErrorMetadata operational_internal_server_error() {
    return {ErrorCode::Kind::OperationalInternalServerError,
            ErrorText::from_static(kInternalServerErrorTag),
            ErrorText::from_static(kInternalServerErrorMsg)};
  }
  static ErrorMetadata misdirected_request(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::MisdirectedRequest, std::move(tag), std::move(msg)};
  }
  static ErrorMetadata too_early(ErrorText tag, ErrorText msg) {
    return {ErrorCode::Kind::TooEarly, std::move(tag), std::move(msg)};
  }
  // A conflict on user tables. `note` is a sentence from the database layer on who changed which
  // document. The `retry_count` of `occ_info` is not kept.
  static ErrorMetadata user_occ(const std::optional<OccInfo>& occ_info,
                                const std::optional<std::string>& note,
                                std::optional<WriteTimestamp> write_ts);
  // A conflict on system tables.
  static ErrorMetadata system_occ(std::optional<std::string> write_source,
                                  std::optional<WriteTimestamp> write_ts, ErrorText msg);

  // The metadata of an outside HTTP service's error status; none when the status maps to no code.
  static std::optional<ErrorMetadata> from_http_status_code(uint16_t status, ErrorText tag,
                                                            ErrorText msg);

  bool is_unauthenticated() const { return code.is(ErrorCode::Kind::Unauthenticated); }
  bool is_auth_update_failed() const { return code.is(ErrorCode::Kind::AuthUpdateFailed); }

  // None for the codes whose sessions close without a frame.
  std::optional<CloseFrame> close_frame() const;
  // None: do not report.
  std::optional<TrackerReport> should_report_to_error_tracker() const;

  // The error counter of this code (error_metrics.h), created on first use; null for the codes
  // without one.
  ::quorva::metrics::SingleMetric<::quorva::metrics::CounterValue>* custom_metric() const;
  // Adds one to the sampled-client-error counter for `Forbidden` errors tagged
  // "OperationNotPermitted" or "Unauthorized"; does nothing for any other metadata.
  void log_sampled_client_error() const;

  // The message alone.
  std::string display() const override { return msg.str(); }
  // A record named ErrorMetadata with its four fields.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const ErrorMetadata& m) {
    return os << m.debug_string();
  }
};

}  // namespace quorva::errors
