#pragma once
// Classification of an error value by the `ErrorMetadata` it carries.
//
// Lookup rule: the layers are searched from the outermost inwards and the first `ErrorMetadata`
// met wins, so metadata added later as context overrides what the root says. The causes that a
// plain typed layer reports about itself are only texts and are never searched: a typed error
// whose own cause is a metadata makes an internal error.
//
// An error value without metadata is an internal error: status 500, tag "InternalServerError",
// the generic message, status label "error", server-error label type "internal", reported at
// level error, close frame 1011.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error/error.h"
#include "errors/close_frame.h"
#include "errors/error_metadata.h"
#include "errors/occ_info.h"
#include "metrics/label.h"

namespace quorva::errors {

// The metadata that classifies `e`, or null.
inline const ErrorMetadata* find_metadata(const Error& e) { return e.find<ErrorMetadata>(); }
inline ErrorMetadata* find_metadata(Error& e) { return e.find<ErrorMetadata>(); }

uint16_t http_status(const Error& e);
// Borrowed from `e` (or static for an internal error).
std::string_view short_msg(const Error& e);
std::string_view msg(const Error& e);
std::string user_facing_message(const Error& e);

bool is_bad_request(const Error& e);
bool is_unauthenticated(const Error& e);
bool is_forbidden(const Error& e);
bool is_occ(const Error& e);
bool is_overloaded(const Error& e);
bool is_rate_limited(const Error& e);
bool is_out_of_retention(const Error& e);
bool is_pagination_limit(const Error& e);
bool is_client_disconnect(const Error& e);
bool is_misdirected_request(const Error& e);
bool is_rejected_before_execution(const Error& e);
bool is_feature_temporarily_unavailable(const Error& e);
bool is_operational_internal_server_error(const Error& e);

// For an `OCC` code its details, with `retry_count` absent; none otherwise.
std::optional<OccInfo> occ_info(const Error& e);
// For an `OCC` code its `write_ts` (itself optional); none otherwise.
std::optional<std::optional<WriteTimestamp>> occ_write_ts(const Error& e);

// The "type" label of a server error; none for client errors.
std::optional<::quorva::metrics::MetricLabel> metric_server_error_label(const Error& e);
// Static text.
std::string_view metric_status_label_value(const Error& e);
bool is_deterministic_user_error(const Error& e);
std::optional<TrackerReport> should_report_to_error_tracker(const Error& e);
std::optional<CloseFrame> close_frame(const Error& e);

// A new error value: a deep copy of the metadata alone, or without metadata a plain message
// holding the whole cause chain of `e`.
Error clone_error(const Error& e);

// Rewrites the error's message with `f`. With metadata, its `msg` is replaced in place (code, tag
// and source untouched, no layer added); without, `f` of the display becomes a new outer layer.
template <typename F>
Error wrap_error_message(Error e, F&& f) {
  static_assert(std::is_invocable_r_v<std::string, F, std::string>);
  if (ErrorMetadata* md = find_metadata(e)) {
    md->msg = ErrorText(std::string(std::forward<F>(f)(md->msg.str())));
    return e;
  }
  std::string next = std::forward<F>(f)(e.display());
  e.context(std::move(next));
  return e;
}

// An error value whose root is `md`.
inline Error into_error(ErrorMetadata md) { return Error(std::move(md)); }
// An error value whose root is `md` with `context` over it: it displays the context while the
// lookup still finds the metadata.
inline Error into_error_with_context(ErrorMetadata md, std::string context) {
  return Error(std::move(md)).context(std::move(context));
}
template <typename T, typename = std::enable_if_t<std::is_base_of_v<ErrorObject, std::decay_t<T>>>>
Error into_error_with_context(ErrorMetadata md, T&& context) {
  return Error(std::move(md)).context(std::forward<T>(context));
}

}  // namespace quorva::errors
