#include "log_streaming/sinks/failure.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "common/errors/report.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/utils.h"

namespace quorva::log_streaming {

namespace {
constexpr std::string_view kTarget = "log_streaming::sinks";
}

SinkEgressFailure SinkEgressFailure::retries_exhausted(
    uint64_t attempts, const std::optional<SinkEgressFailure>& last) {
  if (!last) return transient(fmt::format("gave up after {} attempts", attempts));
  return transient(
      fmt::format("gave up after {} attempts, last failure: {}", attempts, last->display()));
}

std::string SinkEgressFailure::display() const {
  if (const auto* r = std::get_if<Rejected>(&kind_)) {
    return fmt::format("endpoint rejected the request with {}", status_text(r->status));
  }
  return std::get<Transient>(kind_).description;
}

std::string SinkEgressFailure::debug_string() const {
  if (const auto* r = std::get_if<Rejected>(&kind_)) {
    return fmt::format("Rejected {{ status: {} }}", r->status);
  }
  return fmt::format("Transient {{ description: {} }}",
                     text::debug_quote(std::get<Transient>(kind_).description));
}

runtime::Future<void> SinkFailureReporter::record_failure(errors::Error error) {
  const std::string_view kind = model::log_sinks::as_str(kind_);
  if (const SinkEgressFailure* failure = error.find<SinkEgressFailure>()) {
    metrics::log_sink_egress_failure(
        kind, failure->is_rejected() ? metrics::kOutcomeRejected : metrics::kOutcomeTransient);
    if (warned_) co_return;
    warned_ = true;
    log::warn(kTarget, "{} sink failed to emit a log event batch: {}", kind, failure->display());
    co_return;
  }
  log::error(kTarget, "Error emitting log event batch in {} sink: {}", kind, error.chain());
  co_await errors::report_error(error);
}

}  // namespace quorva::log_streaming
