#include "errors/error_metadata.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace quorva::errors {

using Kind = ErrorCode::Kind;

std::string_view tracker_level_name(TrackerLevel level) {
  switch (level) {
    case TrackerLevel::info:
      return "info";
    case TrackerLevel::warning:
      return "warning";
    case TrackerLevel::error:
      return "error";
  }
  return "error";
}

ErrorMetadata ErrorMetadata::user_occ(const std::optional<OccInfo>& occ_info,
                                      const std::optional<std::string>& note,
                                      std::optional<WriteTimestamp> write_ts) {
  std::string table_phrase = "some table";
  if (occ_info && occ_info->table_name) {
    table_phrase = fmt::format("the \"{}\" table", *occ_info->table_name);
  }
  std::string note_phrase = note ? fmt::format("{}. ", *note) : std::string();
  std::string message = fmt::format(
      "Documents read from or written to {} changed while this mutation was being run and on "
      "every subsequent retry. {}",
      table_phrase, note_phrase);
  OccDetails details;
  if (occ_info) {
    details.table_name = occ_info->table_name;
    details.document_id = occ_info->document_id;
    details.write_source = occ_info->write_source;
    details.component_path = occ_info->component_path;
  }
  details.is_system = false;
  details.write_ts = write_ts;
  return {std::move(details), ErrorText::from_static(kOccTag), std::move(message)};
}

ErrorMetadata ErrorMetadata::system_occ(std::optional<std::string> write_source,
                                        std::optional<WriteTimestamp> write_ts, ErrorText msg) {
  OccDetails details;
  details.write_source = std::move(write_source);
  details.is_system = true;
  details.write_ts = write_ts;
  return {std::move(details), ErrorText::from_static(kOccTag), std::move(msg)};
}

std::optional<ErrorMetadata> ErrorMetadata::from_http_status_code(uint16_t status, ErrorText tag,
                                                                  ErrorText msg) {
  auto code = ErrorCode::from_http_status_code(status);
  if (!code) return std::nullopt;
  return ErrorMetadata(std::move(*code), std::move(tag), std::move(msg));
}

std::optional<CloseFrame> ErrorMetadata::close_frame() const {
  auto close_code = code_close_code(code.kind());
  if (!close_code) return std::nullopt;
  std::string_view reason = short_msg.view();
  // A close reason must stay valid UTF-8: never end it inside a multi-byte character.
  reason = text::utf8_prefix(reason, CloseFrame::kMaxReasonBytes);
  return CloseFrame{*close_code, std::string(reason)};
}

std::optional<TrackerReport> ErrorMetadata::should_report_to_error_tracker() const {
  const std::string_view tag = short_msg.view();
  if (tag.empty()) return std::nullopt;
  const auto info = [](std::optional<double> rate) {
    return TrackerReport{TrackerLevel::info, rate};
  };
  const auto warning = [](std::optional<double> rate) {
    return TrackerReport{TrackerLevel::warning, rate};
  };
  switch (code.kind()) {
    case Kind::BadRequest:
      if (tag == "InvalidConnectionHeader" || tag == "WSMessageInvalidJson") return info(0.001);
      if (tag == "BackendIsNotRunning") return std::nullopt;
      return info(std::nullopt);
    case Kind::Conflict:
      return info(std::nullopt);
    case Kind::Unauthenticated:
      return info(0.001);
    case Kind::AuthUpdateFailed:
      return info(0.001);
    case Kind::Forbidden:
      if (tag == "OperationNotPermitted") return info(0.01);
      if (tag == "Unauthorized") return info(0.001);
      return info(std::nullopt);
    case Kind::NotFound:
      return info(0.001);
    case Kind::ClientDisconnect:
      return std::nullopt;
    case Kind::RateLimited:
      return info(0.001);
    case Kind::Overloaded:
      if (tag == "CommitterFullError") return warning(0.001);
      return warning(0.1);
    case Kind::FeatureTemporarilyUnavailable:
      return warning(0.1);
    case Kind::RejectedBeforeExecution:
      return warning(0.01);
    case Kind::OCC:
      return warning(code.occ()->is_system ? 0.01 : 0.001);
    case Kind::PaginationLimit:
      return info(0.001);
    case Kind::OutOfRetention:
      return warning(0.1);
    case Kind::OperationalInternalServerError:
      return warning(0.1);
    case Kind::MisdirectedRequest:
      return info(std::nullopt);
    case Kind::TooEarly:
      return info(std::nullopt);
  }
  return std::nullopt;
}

std::string ErrorMetadata::debug_string() const {
  return fmt::format("ErrorMetadata {{ code: {}, short_msg: {}, msg: {}, source: {} }}",
                     code.debug_string(), detail::debug_quoted(short_msg.view()),
                     detail::debug_quoted(msg.view()),
                     source ? detail::debug_quoted(*source) : std::string("null"));
}

}  // namespace quorva::errors
