#include "errors/error_metrics.h"

#include <string_view>

#include "errors/error_metadata.h"

namespace quorva::errors {

using Kind = ErrorCode::Kind;

::quorva::metrics::Counter* ErrorMetadata::custom_metric() const {
  switch (code.kind()) {
    case Kind::OCC:
      return &*metrics::COMMIT_RACE_TOTAL;
    case Kind::Forbidden:
      return &*metrics::FORBIDDEN_ERROR_TOTAL;
    case Kind::Unauthenticated:
    case Kind::AuthUpdateFailed:
      return &*metrics::SYNC_AUTH_ERROR_TOTAL;
    case Kind::BadRequest:
      return &*metrics::BAD_REQUEST_ERROR_TOTAL;
    case Kind::RateLimited:
      return &*metrics::RATE_LIMITED_ERROR_TOTAL;
    case Kind::ClientDisconnect:
      return &*metrics::CLIENT_DISCONNECT_ERROR_TOTAL;
    default:
      return nullptr;
  }
}

void ErrorMetadata::log_sampled_client_error() const {
  if (!code.is(Kind::Forbidden)) return;
  std::string_view family;
  if (short_msg == "OperationNotPermitted") {
    family = "operation_not_permitted";
  } else if (short_msg == "Unauthorized") {
    family = "forbidden_unauthorized";
  } else {
    return;
  }
  ::quorva::metrics::log_counter_with_labels(*metrics::SAMPLED_CLIENT_ERROR_TOTAL, 1,
                                             {::quorva::metrics::MetricLabel("family", family)});
}

}  // namespace quorva::errors
