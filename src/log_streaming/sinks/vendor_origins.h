#pragma once
// Where the outside services' default endpoints are. In production each service's own; a
// loopback setup (tests, a local receiver) names one origin, the knob LOG_SINK_VENDOR_ORIGIN
// (unset in production), that stands in for every one of them, paths kept.
#include <optional>
#include <string>

#include "base/url/url.h"
#include "common/knobs/knob.h"
#include "model/log_sinks/types/datadog.h"

namespace quorva::log_streaming {

inline constinit common::knobs::Knob<common::knobs::readers::Text> LOG_SINK_VENDOR_ORIGIN{
    "LOG_SINK_VENDOR_ORIGIN", ""};

struct VendorOrigins {
  // "scheme://host[:port]" without a trailing "/"; none: the services' own.
  std::optional<std::string> stand_in = std::nullopt;

  // The knob's origin, when set.
  static VendorOrigins from_knob();

  // The Axiom default ingest base.
  std::string axiom() const;
  // PostHog's default host.
  std::string posthog() const;
  // The Datadog site's log intake.
  url::Url datadog(model::log_sinks::DatadogSiteLocation site) const;
};

}  // namespace quorva::log_streaming
