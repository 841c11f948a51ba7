#include "log_streaming/sinks/vendor_origins.h"

#include "base/error/error.h"
#include "log_streaming/sinks/axiom.h"
#include "model/log_sinks/types/posthog.h"

namespace quorva::log_streaming {

VendorOrigins VendorOrigins::from_knob() {
  std::string origin = LOG_SINK_VENDOR_ORIGIN.get();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return VendorOrigins{};
  return VendorOrigins{.stand_in = std::move(origin)};
}

std::string VendorOrigins::axiom() const {
  return stand_in.value_or(std::string(kAxiomDefaultIngestHost));
}

std::string VendorOrigins::posthog() const {
  return stand_in.value_or(std::string(model::log_sinks::kPostHogDefaultHost));
}

url::Url VendorOrigins::datadog(model::log_sinks::DatadogSiteLocation site) const {
  url::Url own = model::log_sinks::get_logging_endpoint(site);
  if (!stand_in) return own;
  std::optional<url::Url> moved = url::Url::parse(*stand_in + std::string(own.path()));
  if (!moved) throw errors::Error("LOG_SINK_VENDOR_ORIGIN is not an absolute URL");
  return std::move(*moved);
}

}  // namespace quorva::log_streaming
