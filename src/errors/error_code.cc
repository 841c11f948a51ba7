#include "errors/error_code.h"

#include <fmt/format.h>

#include <array>

namespace quorva::errors {
namespace {

struct CodeProperties {
  std::string_view name;
  uint16_t http_status;
  std::string_view status_label;
  std::string_view server_error_label;  // empty: none
  bool deterministic_user_error;
  uint16_t close_code;  // 0: no frame
};

constexpr std::array<CodeProperties, ErrorCode::kCount> kProperties = {{
    {"BadRequest", 400, "developer_error", "", true, 0},
    {"Conflict", 409, "developer_error", "", true, 0},
    {"Unauthenticated", 401, "unauthenticated_error", "", true, 0},
    {"AuthUpdateFailed", 401, "auth_update_failed_error", "", true, 0},
    {"Forbidden", 403, "developer_error", "", true, 1000},
    {"NotFound", 404, "developer_error", "", false, 1000},
    {"ClientDisconnect", 408, "developer_error", "", false, 1000},
    {"RateLimited", 429, "developer_error", "", false, 1013},
    {"Overloaded", 503, "overloaded", "overloaded", false, 1013},
    {"FeatureTemporarilyUnavailable", 503, "feature_unavailable", "feature_unavailable", false,
     1013},
    {"RejectedBeforeExecution", 503, "rejected_before_execution", "rejected_before_execution",
     false, 1013},
    {"OCC", 503, "occ", "occ", false, 1013},
    {"PaginationLimit", 400, "developer_error", "", true, 1000},
    {"OutOfRetention", 503, "out_of_retention", "out_of_retention", false, 1013},
    {"OperationalInternalServerError", 500, "operational", "operational", false, 1011},
    {"MisdirectedRequest", 421, "developer_error", "", false, 1013},
    {"TooEarly", 425, "developer_error", "", false, 1013},
}};

const CodeProperties& props(ErrorCode::Kind kind) { return kProperties[static_cast<size_t>(kind)]; }

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? detail::debug_quoted(*s) : std::string("null");
}

}  // namespace

std::string detail::debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view code_name(ErrorCode::Kind kind) { return props(kind).name; }
uint16_t code_http_status(ErrorCode::Kind kind) { return props(kind).http_status; }
std::string_view code_status_label(ErrorCode::Kind kind) { return props(kind).status_label; }
std::optional<std::string_view> code_server_error_label(ErrorCode::Kind kind) {
  auto label = props(kind).server_error_label;
  if (label.empty()) return std::nullopt;
  return label;
}
bool code_is_deterministic_user_error(ErrorCode::Kind kind) {
  return props(kind).deterministic_user_error;
}
std::optional<uint16_t> code_close_code(ErrorCode::Kind kind) {
  uint16_t code = props(kind).close_code;
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<ErrorCode> ErrorCode::from_http_status_code(uint16_t status) {
  switch (status) {
    case 401:
      return ErrorCode(Kind::Unauthenticated);
    case 403:
      return ErrorCode(Kind::Forbidden);
    case 404:
      return ErrorCode(Kind::NotFound);
    case 421:
      return ErrorCode(Kind::MisdirectedRequest);
    case 425:
      return ErrorCode(Kind::TooEarly);
    case 429:
      return ErrorCode(Kind::RateLimited);
    default:
      break;
  }
  if (status >= 400 && status <= 499) return ErrorCode(Kind::BadRequest);
  if (status >= 500 && status <= 599) return ErrorCode(Kind::Overloaded);
  return std::nullopt;
}

std::string ErrorCode::debug_string() const {
  if (!occ_) return std::string(code_name(kind_));
  const OccDetails& o = *occ_;
  return fmt::format(
      "OCC {{ table_name: {}, document_id: {}, write_source: {}, component_path: {}, is_system: "
      "{}, "
      "write_ts: {} }}",
      debug_opt(o.table_name), debug_opt(o.document_id), debug_opt(o.write_source),
      debug_opt(o.component_path), o.is_system,
      o.write_ts ? std::to_string(o.write_ts->nanos) : std::string("null"));
}

}  // namespace quorva::errors
