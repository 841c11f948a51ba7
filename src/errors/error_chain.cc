#include "errors/error_chain.h"

namespace quorva::errors {

using Kind = ErrorCode::Kind;

namespace {

bool code_is(const Error& e, Kind kind) {
  const ErrorMetadata* md = find_metadata(e);
  return md != nullptr && md->code.is(kind);
}

}  // namespace

uint16_t http_status(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  return md ? code_http_status(md->code.kind()) : 500;
}

std::string_view short_msg(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  return md ? md->short_msg.view() : kInternalServerErrorTag;
}

std::string_view msg(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  return md ? md->msg.view() : kInternalServerErrorMsg;
}

std::string user_facing_message(const Error& e) { return std::string(msg(e)); }

bool is_bad_request(const Error& e) { return code_is(e, Kind::BadRequest); }
bool is_unauthenticated(const Error& e) { return code_is(e, Kind::Unauthenticated); }
bool is_forbidden(const Error& e) { return code_is(e, Kind::Forbidden); }
bool is_occ(const Error& e) { return code_is(e, Kind::OCC); }
bool is_overloaded(const Error& e) { return code_is(e, Kind::Overloaded); }
bool is_rate_limited(const Error& e) { return code_is(e, Kind::RateLimited); }
bool is_out_of_retention(const Error& e) { return code_is(e, Kind::OutOfRetention); }
bool is_pagination_limit(const Error& e) { return code_is(e, Kind::PaginationLimit); }
bool is_client_disconnect(const Error& e) { return code_is(e, Kind::ClientDisconnect); }
bool is_misdirected_request(const Error& e) { return code_is(e, Kind::MisdirectedRequest); }
bool is_rejected_before_execution(const Error& e) {
  return code_is(e, Kind::RejectedBeforeExecution);
}
bool is_feature_temporarily_unavailable(const Error& e) {
  return code_is(e, Kind::FeatureTemporarilyUnavailable);
}
bool is_operational_internal_server_error(const Error& e) {
  return code_is(e, Kind::OperationalInternalServerError);
}

std::optional<OccInfo> occ_info(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  if (md == nullptr || md->code.occ() == nullptr) return std::nullopt;
  const OccDetails& d = *md->code.occ();
  return OccInfo{d.table_name, d.document_id, d.write_source, d.component_path, std::nullopt};
}

std::optional<std::optional<WriteTimestamp>> occ_write_ts(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  if (md == nullptr || md->code.occ() == nullptr) return std::nullopt;
  return md->code.occ()->write_ts;
}

std::optional<::quorva::metrics::MetricLabel> metric_server_error_label(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  std::optional<std::string_view> value =
      md ? code_server_error_label(md->code.kind()) : std::optional<std::string_view>("internal");
  if (!value) return std::nullopt;
  return ::quorva::metrics::MetricLabel("type", *value);
}

std::string_view metric_status_label_value(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  return md ? code_status_label(md->code.kind()) : "error";
}

bool is_deterministic_user_error(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  return md != nullptr && code_is_deterministic_user_error(md->code.kind());
}

std::optional<TrackerReport> should_report_to_error_tracker(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  if (md == nullptr) return TrackerReport{TrackerLevel::error, std::nullopt};
  return md->should_report_to_error_tracker();
}

std::optional<CloseFrame> close_frame(const Error& e) {
  const ErrorMetadata* md = find_metadata(e);
  if (md == nullptr) {
    return CloseFrame{CloseFrame::kInternalError, std::string(kInternalServerErrorTag)};
  }
  return md->close_frame();
}

Error clone_error(const Error& e) {
  if (const ErrorMetadata* md = find_metadata(e)) return Error(ErrorMetadata(*md));
  return Error(e.chain());
}

}  // namespace quorva::errors
